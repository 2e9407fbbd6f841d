/*
 * Forwards each operation of the suite to a primitive under crypto/ and turns its outcome into the
 * protocol's own result type. Operations that can fail go through wrap, which keeps the
 * primitive's error inside an MlsCryptoError. Hashing, MACs, extraction, key generation and the
 * two verifying calls return plain values. CipherSuite has no fields, so a call depends only on
 * its arguments, including the Rng where one is passed.
 */
#include "mls/protocol/cipher_suite.h"

#include "crypto/aead.h"
#include "crypto/hash.h"

namespace talvir::mls::protocol {

// Only kCrypto takes its text from the crypto field; the other codes ignore that field.
std::string MlsCryptoError::message() const {
  switch (code) {
    case MlsCryptoErrc::kUnsupportedCipherSuite: return "unsupported cipher suite";
    case MlsCryptoErrc::kCrypto: return std::string(crypto::to_text(crypto));
    case MlsCryptoErrc::kInvalidInput: return "invalid input";
    case MlsCryptoErrc::kLeafOutOfRange: return "leaf index out of range";
    case MlsCryptoErrc::kGenerationConsumed: return "generation already used or expired";
    case MlsCryptoErrc::kGenerationTooFar: return "generation too far ahead";
    case MlsCryptoErrc::kRatchetExhausted: return "ratchet exhausted";
  }
  // Reached only when code holds a value outside the enumerators, since each case above returns.
  return "invalid input";
}

namespace {
template <class T>
MlsCryptoResult<T> wrap(Result<T, crypto::CryptoError> r) {
  // This picks the CryptoError overload: code becomes kCrypto and the primitive's own code, such
  // as BadKeyLength, stays readable in the crypto field.
  if (!r) return mls_crypto_err(r.error());
  return std::move(r).value();
}
}  // namespace

MlsCryptoResult<CipherSuite> CipherSuite::create(uint16_t id) {
  // The id is checked only here. The public default constructor takes no id and gives an
  // equivalent object.
  if (id != kId) return mls_crypto_err(MlsCryptoErrc::kUnsupportedCipherSuite);
  return CipherSuite();
}

Bytes CipherSuite::hash(ByteView data) const {
  auto d = crypto::sha256(data);
  return Bytes(d.begin(), d.end());
}

Bytes CipherSuite::mac(ByteView key, ByteView data) const {
  auto d = crypto::hmac_sha256(key, data);
  return Bytes(d.begin(), d.end());
}

bool CipherSuite::verify_mac(ByteView key, ByteView data, ByteView tag) const {
  // The tag is recomputed and compared in constant time, so the timing does not tell how many
  // leading bytes matched.
  auto d = crypto::hmac_sha256(key, data);
  return crypto::constant_time_equal(d, tag);
}

SecretBytes CipherSuite::kdf_extract(ByteView salt, ByteView ikm) const { return crypto::hkdf_extract(salt, ikm); }

MlsCryptoResult<SecretBytes> CipherSuite::kdf_expand(ByteView prk, ByteView info, size_t length) const {
  return wrap(crypto::hkdf_expand(prk, info, length));
}

MlsCryptoResult<Bytes> CipherSuite::aead_seal(ByteView key, ByteView nonce, ByteView aad, ByteView plaintext) const {
  // Tested before the primitive runs, so a 32-byte key gives BadKeyLength whatever key sizes
  // crypto::aead_seal itself accepts. The caller must not repeat a nonce under one key, because
  // AES-GCM then loses both secrecy and integrity.
  if (key.size() != kAeadKeySize) return mls_crypto_err(crypto::CryptoError::BadKeyLength);
  return wrap(crypto::aead_seal(key, nonce, aad, plaintext));
}

MlsCryptoResult<Bytes> CipherSuite::aead_open(ByteView key, ByteView nonce, ByteView aad, ByteView ciphertext) const {
  if (key.size() != kAeadKeySize) return mls_crypto_err(crypto::CryptoError::BadKeyLength);
  return wrap(crypto::aead_open(key, nonce, aad, ciphertext));
}

MlsCryptoResult<crypto::hpke::Sealed> CipherSuite::hpke_seal(ByteView public_key, ByteView info, ByteView aad,
                                                             ByteView plaintext, Rng& rng) const {
  return wrap(crypto::hpke::seal_base(public_key, info, aad, plaintext, rng));
}

MlsCryptoResult<Bytes> CipherSuite::hpke_open(ByteView kem_output, ByteView private_key, ByteView info, ByteView aad,
                                              ByteView ciphertext) const {
  // info and aad must equal the values given to hpke_seal, and kem_output must come from the same
  // Sealed, or authentication fails.
  return wrap(crypto::hpke::open_base(kem_output, private_key, info, aad, ciphertext));
}

MlsCryptoResult<crypto::X25519KeyPair> CipherSuite::hpke_derive_key_pair(ByteView ikm) const {
  // The same ikm gives the same pair, unlike hpke_generate_key_pair, which draws on rng.
  return wrap(crypto::hpke::derive_key_pair(ikm));
}

crypto::X25519KeyPair CipherSuite::hpke_generate_key_pair(Rng& rng) const {
  return crypto::hpke::generate_key_pair(rng);
}

MlsCryptoResult<Bytes> CipherSuite::sign(ByteView private_key, ByteView message) const {
  return wrap(crypto::ed25519_sign(private_key, message));
}

bool CipherSuite::verify(ByteView public_key, ByteView message, ByteView signature) const {
  return crypto::ed25519_verify(public_key, message, signature);
}

MlsCryptoResult<Bytes> CipherSuite::signature_public_key(ByteView private_key) const {
  return wrap(crypto::ed25519_public_from_private(private_key));
}

crypto::Ed25519KeyPair CipherSuite::generate_signature_key_pair(Rng& rng) const {
  return crypto::ed25519_generate(rng);
}

}  // namespace talvir::mls::protocol
