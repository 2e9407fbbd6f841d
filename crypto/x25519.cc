/*
 * Wraps OpenSSL's X25519 on raw 32-byte keys. Operations pass through X25519PrivateKey::create,
 * which parses the private key and stores its public key, and dh then combines it with a peer key.
 * The free functions build such an object for one call and drop it.
 */
#include "crypto/x25519.h"

#include <openssl/crypto.h>

#include "base/fatal.h"
#include "crypto/pkey_util.h"

namespace talvir::crypto {
using detail::PkeyCtxPtr;
using detail::PkeyPtr;

// Defined here so that x25519.h needs no OpenSSL header.
struct X25519PrivateKey::Impl {
  PkeyPtr key;
};

X25519PrivateKey::X25519PrivateKey(std::unique_ptr<Impl> impl, Bytes public_key)
    : impl_(std::move(impl)), public_key_(std::move(public_key)) {}
X25519PrivateKey::X25519PrivateKey(X25519PrivateKey&&) noexcept = default;
X25519PrivateKey& X25519PrivateKey::operator=(X25519PrivateKey&&) noexcept = default;
// The moves and the destructor are defaulted here, where Impl is complete; unique_ptr cannot
// delete an incomplete type.
X25519PrivateKey::~X25519PrivateKey() = default;

Result<X25519PrivateKey, CryptoError> X25519PrivateKey::create(ByteView private_key) {
  if (private_key.size() != kX25519KeySize) return err(CryptoError::BadKeyLength);
  auto impl = std::make_unique<Impl>();
  impl->key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
  if (!impl->key) return err(CryptoError::InvalidPrivateKey);
  Bytes pub(kX25519KeySize);
  size_t n = pub.size();
  // n goes in as the buffer size and comes back as the length written, so both the status and the
  // length are checked.
  if (EVP_PKEY_get_raw_public_key(impl->key.get(), pub.data(), &n) != 1 || n != kX25519KeySize)
    return err(CryptoError::Internal);
  return X25519PrivateKey(std::move(impl), std::move(pub));
}

Result<SecretBytes, CryptoError> X25519PrivateKey::dh(ByteView peer_public_key) const {
  if (peer_public_key.size() != kX25519KeySize) return err(CryptoError::InvalidPublicKey);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
  if (!peer) return err(CryptoError::InvalidPublicKey);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->key.get(), nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1) return err(CryptoError::Internal);
  // The 0 turns off OpenSSL's own peer key validation; small-order keys are caught by the all-zero
  // result below.
  if (EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) return err(CryptoError::InvalidPublicKey);
  SecretBytes out(kX25519KeySize);
  size_t n = out.size();
  // OpenSSL itself fails the derivation on an all-zero output; that is the
  // only way it fails for well-formed 32-byte keys.
  if (EVP_PKEY_derive(ctx.get(), out.data(), &n) != 1) return err(CryptoError::ZeroSharedSecret);
  if (n != kX25519KeySize) return err(CryptoError::Internal);
  // ORs every byte without an early exit, so the running time does not show where the first
  // nonzero byte is. acc ends at 0 only if all 32 bytes are 0.
  uint8_t acc = 0;
  for (uint8_t b : out) acc |= b;
  if (acc == 0) return err(CryptoError::ZeroSharedSecret);
  return out;
}

X25519KeyPair x25519_generate(Rng& rng) {
  SecretBytes sk(kX25519KeySize);
  rng.fill(std::span<uint8_t>(sk.data(), sk.size()));
  auto kp = x25519_key_pair_from_private(sk);
  // The return type has no error, and 32 random bytes always have the right length, so a failure
  // here means the library itself failed.
  if (!kp) fatal("X25519 key generation failed");
  return std::move(kp).value();
}

Result<X25519KeyPair, CryptoError> x25519_key_pair_from_private(ByteView private_key) {
  TALVIR_TRY(pk, x25519_public_from_private(private_key));
  return X25519KeyPair{SecretBytes(private_key), std::move(pk)};
}

Result<Bytes, CryptoError> x25519_public_from_private(ByteView private_key) {
  TALVIR_TRY(key, X25519PrivateKey::create(private_key));
  return key.public_key();
}

Result<SecretBytes, CryptoError> x25519_dh(ByteView private_key, ByteView peer_public_key) {
  // Checked before parsing the private key, which costs a scalar multiplication. With both inputs
  // bad, the peer key's error is the one reported.
  if (peer_public_key.size() != kX25519KeySize) return err(CryptoError::InvalidPublicKey);
  TALVIR_TRY(key, X25519PrivateKey::create(private_key));
  return key.dh(peer_public_key);
}

}  // namespace talvir::crypto
