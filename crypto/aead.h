#pragma once
// AES-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
// The key length picks the variant: 16 bytes AES-128-GCM, 32 bytes AES-256-GCM.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"
#include "base/result.h"
#include "crypto/error.h"

namespace talvir::crypto {

inline constexpr size_t kAeadNonceSize = 12;
inline constexpr size_t kAeadTagSize = 16;
inline constexpr size_t kAes128KeySize = 16;
inline constexpr size_t kAes256KeySize = 32;

// One-shot forms. Output of seal: ciphertext || tag.
Result<Bytes, CryptoError> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext);
Result<Bytes, CryptoError> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext_and_tag);

// A keyed context that keeps the expanded key between calls. Not safe for
// concurrent use; give each thread its own.
class AeadContext {
 public:
  static Result<AeadContext, CryptoError> create(ByteView key);
  AeadContext(AeadContext&&) noexcept;
  AeadContext& operator=(AeadContext&&) noexcept;
  ~AeadContext();

  Result<Bytes, CryptoError> seal(ByteView nonce, ByteView aad, ByteView plaintext);
  Result<Bytes, CryptoError> open(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag);

  // Allocation-free forms: out must be exactly plaintext.size() + kAeadTagSize
  // (seal) or ciphertext_and_tag.size() - kAeadTagSize (open). On a failed open
  // out is zeroed. In place works: the input may start at out.data(); for large
  // blobs that is markedly faster than separate buffers.
  Result<void, CryptoError> seal_into(ByteView nonce, ByteView aad, ByteView plaintext, std::span<uint8_t> out);
  Result<void, CryptoError> open_into(ByteView nonce, ByteView aad, ByteView ciphertext_and_tag,
                                      std::span<uint8_t> out);

  size_t key_size() const { return key_size_; }

 private:
  struct Impl;
  explicit AeadContext(std::unique_ptr<Impl> impl, size_t key_size);
  std::unique_ptr<Impl> impl_;
  size_t key_size_ = 0;
};

}  // namespace talvir::crypto
