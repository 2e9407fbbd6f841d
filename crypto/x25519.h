#pragma once
// X25519 (RFC 7748) on raw 32-byte keys.
#include <cstddef>
#include <memory>

#include "base/bytes.h"
#include "base/result.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "crypto/error.h"

namespace talvir::crypto {

inline constexpr size_t kX25519KeySize = 32;

struct X25519KeyPair {
  SecretBytes private_key;  // 32 bytes, unclamped as generated
  Bytes public_key;         // 32 bytes
};

X25519KeyPair x25519_generate(Rng& rng = OsRng::instance());
Result<X25519KeyPair, CryptoError> x25519_key_pair_from_private(ByteView private_key);
Result<Bytes, CryptoError> x25519_public_from_private(ByteView private_key);
// A parsed private key. Building one costs a scalar multiplication (OpenSSL
// derives the public key up front), so hold it when doing several operations.
class X25519PrivateKey {
 public:
  static Result<X25519PrivateKey, CryptoError> create(ByteView private_key);
  X25519PrivateKey(X25519PrivateKey&&) noexcept;
  X25519PrivateKey& operator=(X25519PrivateKey&&) noexcept;
  ~X25519PrivateKey();
  const Bytes& public_key() const { return public_key_; }
  Result<SecretBytes, CryptoError> dh(ByteView peer_public_key) const;

 private:
  struct Impl;
  X25519PrivateKey(std::unique_ptr<Impl> impl, Bytes public_key);
  std::unique_ptr<Impl> impl_;
  Bytes public_key_;
};

// Diffie-Hellman. An all-zero result (a small-order peer key) is refused.
Result<SecretBytes, CryptoError> x25519_dh(ByteView private_key, ByteView peer_public_key);

}  // namespace talvir::crypto
