#pragma once
// The primitives of MLS cipher suite 1
// (MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519): SHA-256, HMAC-SHA-256,
// HKDF-SHA256, AES-128-GCM, HPKE with DHKEM(X25519) and Ed25519. Every other
// suite is refused when a suite is chosen by id.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "crypto/ed25519.h"
#include "crypto/error.h"
#include "crypto/hpke.h"
#include "crypto/x25519.h"

namespace talvir::mls::protocol {

enum class MlsCryptoErrc : uint8_t {
  kUnsupportedCipherSuite,
  kCrypto,              // a primitive failed; `crypto` says how
  kInvalidInput,        // a length or count the operation cannot take
  kLeafOutOfRange,      // no such leaf in the secret tree
  kGenerationConsumed,  // that key was used already or fell out of the window
  kGenerationTooFar,    // beyond the forward distance a receiver will ratchet
  kRatchetExhausted,    // the 32-bit generation counter is used up
};

struct MlsCryptoError {
  MlsCryptoErrc code = MlsCryptoErrc::kCrypto;
  crypto::CryptoError crypto = crypto::CryptoError::Internal;
  std::string message() const;
  bool operator==(const MlsCryptoError&) const = default;
};

template <class T>
using MlsCryptoResult = Result<T, MlsCryptoError>;

inline Err<MlsCryptoError> mls_crypto_err(MlsCryptoErrc code) {
  return err(MlsCryptoError{code, crypto::CryptoError::Internal});
}
inline Err<MlsCryptoError> mls_crypto_err(crypto::CryptoError e) {
  return err(MlsCryptoError{MlsCryptoErrc::kCrypto, e});
}

class CipherSuite {
 public:
  static constexpr uint16_t kId = 1;
  static constexpr size_t kHashSize = 32;       // KDF.Nh and Hash output
  static constexpr size_t kAeadKeySize = 16;    // AEAD.Nk
  static constexpr size_t kAeadNonceSize = 12;  // AEAD.Nn
  static constexpr size_t kHpkePublicKeySize = 32;
  static constexpr size_t kSignaturePublicKeySize = 32;

  // Suite 1 only; anything else is kUnsupportedCipherSuite.
  static MlsCryptoResult<CipherSuite> create(uint16_t id);
  CipherSuite() = default;
  uint16_t id() const { return kId; }

  Bytes hash(ByteView data) const;
  Bytes mac(ByteView key, ByteView data) const;
  bool verify_mac(ByteView key, ByteView data, ByteView tag) const;

  SecretBytes kdf_extract(ByteView salt, ByteView ikm) const;
  MlsCryptoResult<SecretBytes> kdf_expand(ByteView prk, ByteView info, size_t length) const;
  // Nh zero bytes: the commit secret without a path, the PSK secret without PSKs.
  SecretBytes zero_secret() const { return SecretBytes(kHashSize); }

  MlsCryptoResult<Bytes> aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const;
  MlsCryptoResult<Bytes> aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const;

  MlsCryptoResult<crypto::hpke::Sealed> hpke_seal(ByteView public_key, ByteView info, ByteView aad, ByteView plaintext,
                                                  Rng& rng = OsRng::instance()) const;
  MlsCryptoResult<Bytes> hpke_open(ByteView kem_output, ByteView private_key, ByteView info, ByteView aad,
                                   ByteView ciphertext) const;
  MlsCryptoResult<crypto::X25519KeyPair> hpke_derive_key_pair(ByteView ikm) const;
  crypto::X25519KeyPair hpke_generate_key_pair(Rng& rng = OsRng::instance()) const;

  MlsCryptoResult<Bytes> sign(ByteView private_key, ByteView message) const;
  bool verify(ByteView public_key, ByteView message, ByteView signature) const;
  MlsCryptoResult<Bytes> signature_public_key(ByteView private_key) const;
  crypto::Ed25519KeyPair generate_signature_key_pair(Rng& rng = OsRng::instance()) const;
};

}  // namespace talvir::mls::protocol
