/*
 * Seals and opens messages with AES-GCM through OpenSSL's EVP interface. Creating a context stores
 * the key and its cipher; the first seal or open then builds the EVP state for its direction, and
 * later calls change just the nonce. The allocating calls size a buffer and hand it to the span
 * forms, and the one-shot calls wrap those in a short-lived context. Sealing reads the tag out
 * after the final step, while opening hands it in before the data.
 */
#include "crypto/aead.h"

#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "base/secret_bytes.h"

namespace talvir::crypto {
namespace {

// Fetched once: implicit fetching on every init costs more than a small seal.
const EVP_CIPHER* cipher_for(size_t key_size) {
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (key_size == kAes128KeySize) return aes128;
  if (key_size == kAes256KeySize) return aes256;
  return nullptr;
}

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// EVP lengths are int; feed large buffers in pieces.
constexpr size_t kChunk = size_t{1} << 30;

// A null output pointer tells EVP that the bytes are AAD, authenticated but not encrypted. Empty
// AAD skips the loop and succeeds.
bool update_aad(EVP_CIPHER_CTX* c, ByteView aad, bool enc) {
  for (size_t off = 0; off < aad.size(); off += kChunk) {
    int n = static_cast<int>(std::min(kChunk, aad.size() - off));
    int outl = 0;
    int ok = enc ? EVP_EncryptUpdate(c, nullptr, &outl, aad.data() + off, n)
                 : EVP_DecryptUpdate(c, nullptr, &outl, aad.data() + off, n);
    if (ok != 1) return false;
  }
  return true;
}

bool update_data(EVP_CIPHER_CTX* c, ByteView in, uint8_t* out, bool enc) {
  for (size_t off = 0; off < in.size(); off += kChunk) {
    // The cast holds because a piece is at most 2^30 bytes and int reaches 2^31 - 1. For example,
    // 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    int n = static_cast<int>(std::min(kChunk, in.size() - off));
    int outl = 0;
    int ok = enc ? EVP_EncryptUpdate(c, out + off, &outl, in.data() + off, n)
                 : EVP_DecryptUpdate(c, out + off, &outl, in.data() + off, n);
    // GCM works as a stream cipher, so an update yields as many bytes as it took. This is what
    // lets off index both in and out.
    if (ok != 1 || outl != n) return false;
  }
  return true;
}

}  // namespace

// Each direction is keyed on first use, so a one-shot seal expands the key once.
struct AeadContext::Impl {
  // Borrowed from the statics in cipher_for, so Impl does not free it.
  const EVP_CIPHER* cipher = nullptr;
  // Kept after the first keying because the other direction may still have to be keyed from it.
  SecretBytes key;
  CtxPtr enc;
  CtxPtr dec;

  EVP_CIPHER_CTX* get(bool encrypt) {
    CtxPtr& slot = encrypt ? enc : dec;
    if (slot) return slot.get();
    CtxPtr c(EVP_CIPHER_CTX_new());
    if (!c) return nullptr;
    int ok = encrypt ? EVP_EncryptInit_ex2(c.get(), cipher, key.data(), nullptr, nullptr)
                     : EVP_DecryptInit_ex2(c.get(), cipher, key.data(), nullptr, nullptr);
    if (ok != 1) return nullptr;
    // The slot is filled after the init has succeeded, so a failed attempt leaves it empty and the
    // next call starts over.
    slot = std::move(c);
    return slot.get();
  }
};

AeadContext::AeadContext(std::unique_ptr<Impl> impl, size_t key_size) : impl_(std::move(impl)), key_size_(key_size) {}
// The moves and the destructor are defined here, where Impl is a complete type, as unique_ptr
// needs in order to delete it.
AeadContext::AeadContext(AeadContext&&) noexcept = default;
AeadContext& AeadContext::operator=(AeadContext&&) noexcept = default;
AeadContext::~AeadContext() = default;

Result<AeadContext, CryptoError> AeadContext::create(ByteView key) {
  const EVP_CIPHER* cipher = cipher_for(key.size());
  if (!cipher) return err(CryptoError::BadKeyLength);
  auto impl = std::make_unique<Impl>();
  impl->cipher = cipher;
  impl->key = SecretBytes(key);
  return AeadContext(std::move(impl), key.size());
}

Result<void, CryptoError> AeadContext::seal_into(ByteView nonce, ByteView aad, ByteView plaintext,
                                                 std::span<uint8_t> out) {
  // EVP receives the nonce as a bare pointer and reads 12 bytes by default, so the length has to
  // be checked here.
  if (nonce.size() != kAeadNonceSize) return err(CryptoError::BadNonceLength);
  if (out.size() != plaintext.size() + kAeadTagSize) return err(CryptoError::BadInput);
  EVP_CIPHER_CTX* c = impl_->get(true);
  if (!c) return err(CryptoError::Internal);
  // Re-initialising with only an IV keeps the key schedule.
  if (EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) return err(CryptoError::Internal);
  if (!update_aad(c, aad, true) || !update_data(c, plaintext, out.data(), true)) return err(CryptoError::Internal);
  int outl = 0;
  // In GCM the final step computes the tag and writes no data, hence the demand that outl is 0.
  if (EVP_EncryptFinal_ex(c, out.data() + plaintext.size(), &outl) != 1 || outl != 0) return err(CryptoError::Internal);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize), out.data() + plaintext.size()) != 1)
    return err(CryptoError::Internal);
  return {};
}

Result<void, CryptoError> AeadContext::open_into(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
                                                 std::span<uint8_t> out) {
  if (nonce.size() != kAeadNonceSize) return err(CryptoError::BadNonceLength);
  if (ciphertext_and_tag.size() < kAeadTagSize) return err(CryptoError::AuthenticationFailed);
  size_t n = ciphertext_and_tag.size() - kAeadTagSize;
  if (out.size() != n) return err(CryptoError::BadInput);
  EVP_CIPHER_CTX* c = impl_->get(false);
  if (!c) return err(CryptoError::Internal);
  if (EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce.data(), nullptr) != 1) return err(CryptoError::Internal);
  // The ctrl call takes a non-const pointer, so the tag is copied out of the read-only input.
  uint8_t tag[kAeadTagSize];
  std::memcpy(tag, ciphertext_and_tag.data() + n, kAeadTagSize);
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize), tag) != 1)
    return err(CryptoError::Internal);
  bool ok = update_aad(c, aad, false) && update_data(c, ciphertext_and_tag.first(n), out.data(), false);
  int outl = 0;
  if (ok) ok = EVP_DecryptFinal_ex(c, out.data() + n, &outl) == 1;
  if (!ok) {
    // GCM decryption writes plaintext before the tag is compared in the final step, so unverified
    // bytes are already in out and must not reach the caller.
    secure_wipe(out.data(), out.size());
    return err(CryptoError::AuthenticationFailed);
  }
  return {};
}

Result<Bytes, CryptoError> AeadContext::seal(ByteView nonce, ByteView aad, ByteView plaintext) {
  Bytes out(plaintext.size() + kAeadTagSize);
  TALVIR_TRY_VOID(seal_into(nonce, aad, plaintext, out));
  return out;
}

Result<Bytes, CryptoError> AeadContext::open(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag) {
  // Checked before the subtraction below, which is unsigned: 15 - 16 would wrap to a huge
  // allocation.
  if (ciphertext_and_tag.size() < kAeadTagSize) return err(CryptoError::AuthenticationFailed);
  Bytes out(ciphertext_and_tag.size() - kAeadTagSize);
  TALVIR_TRY_VOID(open_into(nonce, aad, ciphertext_and_tag, out));
  return out;
}

// Expands the key anew on each call; for many messages under one key, keep an AeadContext.
Result<Bytes, CryptoError> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) {
  TALVIR_TRY(ctx, AeadContext::create(key));
  return ctx.seal(nonce, aad, plaintext);
}

Result<Bytes, CryptoError> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag) {
  TALVIR_TRY(ctx, AeadContext::create(key));
  return ctx.open(nonce, aad, ciphertext_and_tag);
}

}  // namespace talvir::crypto
