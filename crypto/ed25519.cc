#include "crypto/ed25519.h"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <mutex>

#include "base/fatal.h"
#include "crypto/pkey_util.h"

namespace talvir::crypto {
using detail::MdCtxPtr;
using detail::PkeyPtr;

namespace {
Result<PkeyPtr, CryptoError> private_pkey(ByteView private_key) {
  if (private_key.size() != kEd25519KeySize) return err(CryptoError::BadKeyLength);
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), private_key.size()));
  if (!key) return err(CryptoError::InvalidPrivateKey);
  return key;
}
}  // namespace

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
  TALVIR_TRY(key, private_pkey(private_key));
  Bytes pub(kEd25519KeySize);
  size_t n = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n) != 1 || n != kEd25519KeySize)
    return err(CryptoError::Internal);
  return pub;
}

Result<Bytes, CryptoError> ed25519_sign(ByteView private_key, ByteView message) {
  TALVIR_TRY(key, private_pkey(private_key));
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
    return err(CryptoError::Internal);
  Bytes sig(kEd25519SignatureSize);
  size_t n = sig.size();
  if (EVP_DigestSign(md.get(), sig.data(), &n, message.data(), message.size()) != 1 || n != kEd25519SignatureSize)
    return err(CryptoError::Internal);
  return sig;
}

namespace {
// Building an EVP_PKEY from raw bytes costs about as much as a third of the
// verify itself, and a group's messages come from few keys: each key's
// object is kept, by its bytes, for the next signature of it. Bounded; the
// oldest goes first.
constexpr size_t kVerifyKeysKept = 256;

class VerifyKeys {
 public:
  PkeyPtr get(ByteView public_key) {
    std::array<uint8_t, kEd25519KeySize> raw{};
    std::copy(public_key.begin(), public_key.end(), raw.begin());
    std::lock_guard<std::mutex> g(mu_);
    auto it = keys_.find(raw);
    if (it == keys_.end()) {
      PkeyPtr made(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
      if (!made) return nullptr;
      if (keys_.size() >= kVerifyKeysKept) {
        keys_.erase(order_.front());
        order_.pop_front();
      }
      it = keys_.emplace(raw, std::move(made)).first;
      order_.push_back(raw);
    }
    // A reference of the caller's own: the key may leave the cache while
    // the caller still verifies with it.
    if (EVP_PKEY_up_ref(it->second.get()) != 1) return nullptr;
    return PkeyPtr(it->second.get());
  }

 private:
  std::mutex mu_;
  std::map<std::array<uint8_t, kEd25519KeySize>, PkeyPtr> keys_;
  std::deque<std::array<uint8_t, kEd25519KeySize>> order_;
};

VerifyKeys& verify_keys() {
  static VerifyKeys* keys = new VerifyKeys;  // never destroyed: verifies may run during exit
  return *keys;
}
}  // namespace

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519KeySize || signature.size() != kEd25519SignatureSize) return false;
  PkeyPtr key = verify_keys().get(public_key);
  if (!key) return false;
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) != 1)
    return false;
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace talvir::crypto
