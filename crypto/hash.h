#pragma once
// SHA-256, HMAC-SHA-256 and HKDF-SHA256 (RFC 5869); MD5 and HMAC-SHA1, which
// only the TURN long-term credential mechanism uses.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "crypto/error.h"

namespace talvir::crypto {

inline constexpr size_t kSha256Size = 32;
using Sha256Digest = std::array<uint8_t, kSha256Size>;

Sha256Digest sha256(ByteView data);

// Incremental SHA-256. finish() may be called once; the object is then reset
// and can hash a new message.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  Sha256& update(ByteView data);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Sha256Digest hmac_sha256(ByteView key, ByteView data);

// Incremental HMAC-SHA-256 for messages assembled from pieces.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;
  ~HmacSha256();
  HmacSha256& update(ByteView data);
  Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// HKDF-Extract: an empty salt means HashLen zero bytes.
SecretBytes hkdf_extract(ByteView salt, ByteView ikm);
// HKDF-Expand: length at most 255 * 32, else OutputTooLong.
Result<SecretBytes, CryptoError> hkdf_expand(ByteView prk, ByteView info, size_t length);
// Extract then expand.
Result<SecretBytes, CryptoError> hkdf(ByteView salt, ByteView ikm, ByteView info, size_t length);

inline constexpr size_t kMd5Size = 16;
inline constexpr size_t kSha1Size = 20;
using Md5Digest = std::array<uint8_t, kMd5Size>;
using Sha1Digest = std::array<uint8_t, kSha1Size>;

Md5Digest md5(ByteView data);
// Keys longer than the 64-byte block are hashed first, as HMAC prescribes.
Sha1Digest hmac_sha1(ByteView key, ByteView data);

// Constant-time equality of two byte strings (length is not secret).
inline bool constant_time_equal(ByteView a, ByteView b) { return equal_ct(a, b); }

}  // namespace talvir::crypto
