#pragma once
// Ed25519 (RFC 8032, pure) on raw 32-byte keys and 64-byte signatures.
#include <cstddef>

#include "base/bytes.h"
#include "base/result.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "crypto/error.h"

namespace talvir::crypto {

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  SecretBytes private_key;  // the 32-byte seed
  Bytes public_key;         // 32 bytes
};

Ed25519KeyPair ed25519_generate(Rng& rng = OsRng::instance());
Result<Ed25519KeyPair, CryptoError> ed25519_key_pair_from_private(ByteView private_key);
Result<Bytes, CryptoError> ed25519_public_from_private(ByteView private_key);
Result<Bytes, CryptoError> ed25519_sign(ByteView private_key, ByteView message);
// False for a bad signature, a malformed key or wrong lengths.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace talvir::crypto
