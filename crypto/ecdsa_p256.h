#pragma once
// ECDSA over P-256 with SHA-256. Private keys are 32-byte big-endian scalars,
// public keys 65-byte uncompressed points (0x04 || x || y). Signatures come in
// DER (ASN.1 SEQUENCE of two INTEGERs) or raw r || s (64 bytes) form.
#include <cstddef>

#include "base/bytes.h"
#include "base/result.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "crypto/error.h"

namespace talvir::crypto {

inline constexpr size_t kP256PrivateKeySize = 32;
inline constexpr size_t kP256PublicKeySize = 65;
inline constexpr size_t kP256RawSignatureSize = 64;

struct EcdsaP256KeyPair {
  SecretBytes private_key;
  Bytes public_key;
};

EcdsaP256KeyPair ecdsa_p256_generate(Rng& rng = OsRng::instance());
Result<EcdsaP256KeyPair, CryptoError> ecdsa_p256_key_pair_from_private(ByteView private_key);
Result<Bytes, CryptoError> ecdsa_p256_public_from_private(ByteView private_key);

Result<Bytes, CryptoError> ecdsa_p256_sign_der(ByteView private_key, ByteView message);
Result<Bytes, CryptoError> ecdsa_p256_sign_raw(ByteView private_key, ByteView message);
// False for a bad signature, a point off the curve, or malformed encodings.
bool ecdsa_p256_verify_der(ByteView public_key, ByteView message, ByteView der_signature);
bool ecdsa_p256_verify_raw(ByteView public_key, ByteView message, ByteView raw_signature);

// Conversions between the two signature forms; DER must be strict.
Result<Bytes, CryptoError> ecdsa_der_to_raw(ByteView der_signature);
Result<Bytes, CryptoError> ecdsa_raw_to_der(ByteView raw_signature);

}  // namespace talvir::crypto
