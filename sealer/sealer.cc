#include "sealer/sealer.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "base/fatal.h"
#include "base/thread.h"
#include "crypto/random.h"

namespace talvir::sealer {
namespace {

// One call into the generator costs as much as sealing several KiB, so each
// thread draws its nonces from a block of generator output. A nonce needs to
// be unpredictable and never repeat under a key, not to stay secret; but a
// forked child holds a copy of its parent's block, so a fork makes every
// block stale before its next nonce is taken.
class NonceBlock {
 public:
  void take(std::span<uint8_t, kNonceSize> out) {
    const uint64_t forks = forks_so_far();
    if (forks != forks_ || used_ == block_.size()) {
      crypto::random_bytes(block_);
      used_ = 0;
      forks_ = forks;
    }
    std::memcpy(out.data(), block_.data() + used_, kNonceSize);
    used_ += kNonceSize;
  }

 private:
  std::array<uint8_t, 256 * kNonceSize> block_{};
  size_t used_ = block_.size();
  uint64_t forks_ = 0;
};

thread_local NonceBlock t_nonces;

}  // namespace

void Sealer::add_key(const KeyId& id, ByteView key32) {
  if (key32.size() != 32) fatal("sealer key must be 32 bytes");
  auto ctx = crypto::AeadContext::create(key32);
  if (!ctx.ok()) fatal("sealer cannot prepare AES-256-GCM");
  ciphers_.erase(id);
  ciphers_.emplace(id, std::move(ctx).value());
}

Result<void, SealError> Sealer::seal_into(const KeyId& id, ByteView plaintext, ByteView aad, std::span<uint8_t> out) {
  auto it = ciphers_.find(id);
  if (it == ciphers_.end()) return err(SealError::kUnknownKey);
  if (out.size() != plaintext.size() + kOverhead) return err(SealError::kBufferSize);
  t_nonces.take(out.first<kNonceSize>());
  if (!it->second.seal_into(out.first(kNonceSize), aad, plaintext, out.subspan(kNonceSize)).ok())
    return err(SealError::kCrypto);
  return {};
}

Result<void, SealError> Sealer::open_into(const KeyId& id, ByteView blob, ByteView aad, std::span<uint8_t> out) {
  if (blob.size() < kNonceSize) return err(SealError::kCrypto);
  auto it = ciphers_.find(id);
  if (it == ciphers_.end()) return err(SealError::kUnknownKey);
  if (blob.size() < kOverhead) return err(SealError::kCrypto);
  if (out.size() != blob.size() - kOverhead) return err(SealError::kBufferSize);
  if (!it->second.open_into(blob.first(kNonceSize), aad, blob.subspan(kNonceSize), out).ok())
    return err(SealError::kCrypto);
  return {};
}

Result<RawBytes, SealError> Sealer::seal(const KeyId& id, ByteView plaintext, ByteView aad) {
  RawBytes out;
  out.resize(plaintext.size() + kOverhead);
  TALVIR_TRY_VOID(seal_into(id, plaintext, aad, out));
  return out;
}

Result<RawBytes, SealError> Sealer::open(const KeyId& id, ByteView blob, ByteView aad) {
  // A blob too short to hold the overhead gets its refusal from open_into.
  RawBytes out;
  out.resize(blob.size() >= kOverhead ? blob.size() - kOverhead : 0);
  TALVIR_TRY_VOID(open_into(id, blob, aad, out));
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
