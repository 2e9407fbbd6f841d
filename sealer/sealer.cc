#include "sealer/sealer.h"

#include <fcntl.h>
#include <unistd.h>

#include "base/fatal.h"
#include "crypto/random.h"

namespace talvir::sealer {

std::string_view seal_error_text(SealError e) {
  return e == SealError::kCrypto ? "crypto" : "unknown key";
}

void Sealer::add_key(const KeyId& id, ByteView key32) {
  if (key32.size() != 32) fatal("sealer key must be 32 bytes");
  auto ctx = crypto::AeadContext::create(key32);
  if (!ctx.ok()) fatal("sealer cannot prepare AES-256-GCM");
  ciphers_.erase(id);
  ciphers_.emplace(id, std::move(ctx).value());
}

Result<Bytes, SealError> Sealer::seal(const KeyId& id, ByteView plaintext, ByteView aad) {
  auto it = ciphers_.find(id);
  if (it == ciphers_.end()) return err(SealError::kUnknownKey);
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  crypto::random_bytes(std::span<uint8_t>(out.data(), kNonceSize));
  auto r = it->second.seal_into(ByteView(out.data(), kNonceSize), aad, plaintext,
                                std::span<uint8_t>(out.data() + kNonceSize, out.size() - kNonceSize));
  if (!r.ok()) return err(SealError::kCrypto);
  return out;
}

Result<Bytes, SealError> Sealer::open(const KeyId& id, ByteView blob, ByteView aad) {
  if (blob.size() < kNonceSize) return err(SealError::kCrypto);
  auto it = ciphers_.find(id);
  if (it == ciphers_.end()) return err(SealError::kUnknownKey);
  if (blob.size() < kOverhead) return err(SealError::kCrypto);
  Bytes out(blob.size() - kOverhead);
  auto r = it->second.open_into(blob.first(kNonceSize), aad, blob.subspan(kNonceSize), out);
  if (!r.ok()) return err(SealError::kCrypto);
  return out;
}

void Sealer::clear() { ciphers_.clear(); }

void sync_path(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

SecretBytes random_key32() {
  SecretBytes k(32);
  crypto::random_bytes(std::span<uint8_t>(k.data(), k.size()));
  return k;
}

void zeroize_key32(std::span<uint8_t, 32> key) { secure_wipe(key.data(), key.size()); }

}  // namespace talvir::sealer
