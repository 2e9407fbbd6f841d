#include "crypto/ed25519.h"

#include <sodium.h>

#include <array>
#include <memory>

#include "base/fatal.h"

namespace talvir::crypto {

namespace {
// Picks libsodium's implementations once; it is safe from any thread.
void ready() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) fatal("libsodium could not be initialised");
}

// libsodium signs with the expanded key (seed and public key), which is
// derived from the seed each time rather than kept beside it.
struct ExpandedKey {
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret{};
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_key{};
  ~ExpandedKey() { sodium_memzero(secret.data(), secret.size()); }
};

Result<std::unique_ptr<ExpandedKey>, CryptoError> expand(ByteView private_key) {
  if (private_key.size() != kEd25519KeySize) return err(CryptoError::BadKeyLength);
  ready();
  auto key = std::make_unique<ExpandedKey>();
  if (crypto_sign_seed_keypair(key->public_key.data(), key->secret.data(), private_key.data()) != 0)
    return err(CryptoError::InvalidPrivateKey);
  return key;
}
}  // namespace

static_assert(crypto_sign_SEEDBYTES == kEd25519KeySize && crypto_sign_PUBLICKEYBYTES == kEd25519KeySize);
static_assert(crypto_sign_BYTES == kEd25519SignatureSize);

Ed25519KeyPair ed25519_generate(Rng& rng) {
  SecretBytes sk(kEd25519KeySize);
  rng.fill(std::span<uint8_t>(sk.data(), sk.size()));
  auto kp = ed25519_key_pair_from_private(sk);
  if (!kp) fatal("Ed25519 key generation failed");
  return std::move(kp).value();
}

Result<Ed25519KeyPair, CryptoError> ed25519_key_pair_from_private(ByteView private_key) {
  TALVIR_TRY(pk, ed25519_public_from_private(private_key));
  return Ed25519KeyPair{SecretBytes(private_key), std::move(pk)};
}

Result<Bytes, CryptoError> ed25519_public_from_private(ByteView private_key) {
  TALVIR_TRY(key, expand(private_key));
  return Bytes(key->public_key.begin(), key->public_key.end());
}

Result<Bytes, CryptoError> ed25519_sign(ByteView private_key, ByteView message) {
  TALVIR_TRY(key, expand(private_key));
  Bytes sig(kEd25519SignatureSize);
  unsigned long long n = 0;
  if (crypto_sign_detached(sig.data(), &n, message.data(), message.size(), key->secret.data()) != 0 ||
      n != kEd25519SignatureSize)
    return err(CryptoError::Internal);
  return sig;
}

// libsodium also refuses a key or a commitment of small order and a key not
// in canonical form: no signer following the algorithm makes either, and a
// member who sent one could have it accepted for more than one message.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) return false;
  ready();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

}  // namespace talvir::crypto
