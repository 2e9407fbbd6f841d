/*
 * Creates P-256 key pairs, signs and verifies with ECDSA over SHA-256, and converts signatures
 * between DER and raw r || s. A private key enters through scalar(), which checks its length and
 * range; public_point() derives the public key from it, and make_pkey() wraps the result for
 * OpenSSL's EVP calls. Signing and verifying happen on DER, so the raw variants convert and
 * delegate. Keys are rebuilt on each call, and the calls share the curve group in p256().
 */
#include "crypto/ecdsa_p256.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include "base/fatal.h"
#include "crypto/pkey_util.h"

namespace talvir::crypto {
using detail::MdCtxPtr;
using detail::PkeyCtxPtr;
using detail::PkeyPtr;

namespace {

// Clears the number before freeing it, since scalar() keeps the private key in one of these.
struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;
struct PointDeleter {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
using PointPtr = std::unique_ptr<EC_POINT, PointDeleter>;
struct SigDeleter {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using SigPtr = std::unique_ptr<ECDSA_SIG, SigDeleter>;
struct ParamBldDeleter {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamDeleter {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// The group is built on first use, an initialisation C++ makes thread-safe, and then kept for the
// life of the process; callers borrow the pointer and must not free it.
const EC_GROUP* p256() {
  static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  if (!g) fatal("P-256 unavailable");
  return g;
}

char kGroupName[] = "prime256v1";

Result<BnPtr, CryptoError> scalar(ByteView private_key) {
  if (private_key.size() != kP256PrivateKeySize) return err(CryptoError::BadKeyLength);
  BnPtr d(BN_secure_new());
  if (!d || !BN_bin2bn(private_key.data(), static_cast<int>(private_key.size()), d.get()))
    return err(CryptoError::Internal);
  // A usable scalar d satisfies 1 <= d < n, n being the group order. Zero would give the point at
  // infinity, and d >= n would be a second encoding of d mod n. ecdsa_p256_generate() relies on
  // this case having its own error code.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(p256())) >= 0)
    return err(CryptoError::InvalidPrivateKey);
  return d;
}

Result<Bytes, CryptoError> public_point(const BIGNUM* d) {
  PointPtr pt(EC_POINT_new(p256()));
  if (!pt || EC_POINT_mul(p256(), pt.get(), d, nullptr, nullptr, nullptr) != 1) return err(CryptoError::Internal);
  Bytes pub(kP256PublicKeySize);
  if (EC_POINT_point2oct(p256(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), nullptr) !=
      kP256PublicKeySize)
    return err(CryptoError::Internal);
  return pub;
}

// A null d builds a public-only key, as verification needs; otherwise pub must be the point
// belonging to d. The builder refers to d until OSSL_PARAM_BLD_to_param, so d must live until
// then.
Result<PkeyPtr, CryptoError> make_pkey(const BIGNUM* d, ByteView pub) {
  std::unique_ptr<OSSL_PARAM_BLD, ParamBldDeleter> bld(OSSL_PARAM_BLD_new());
  if (!bld) return err(CryptoError::Internal);
  if (OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()) != 1 ||
      (d && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d) != 1))
    return err(CryptoError::Internal);
  std::unique_ptr<OSSL_PARAM, ParamDeleter> params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return err(CryptoError::Internal);
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, d ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return err(d ? CryptoError::InvalidPrivateKey : CryptoError::InvalidPublicKey);
  return PkeyPtr(raw);
}

// Uncompressed and on the curve, checked before OpenSSL sees it.
bool valid_public(ByteView pub) {
  // The length test comes first so that pub[0] exists. The prefix test also rejects the hybrid
  // forms 0x06 and 0x07, which are 65 bytes long too.
  if (pub.size() != kP256PublicKeySize || pub[0] != 0x04) return false;
  PointPtr pt(EC_POINT_new(p256()));
  return pt && EC_POINT_oct2point(p256(), pt.get(), pub.data(), pub.size(), nullptr) == 1 &&
         EC_POINT_is_on_curve(p256(), pt.get(), nullptr) == 1;
}

}  // namespace

EcdsaP256KeyPair ecdsa_p256_generate(Rng& rng) {
  // Redraws until the 32 random bytes form a scalar in range, rather than reducing them modulo the
  // order, which would favour small values. Only InvalidPrivateKey leads to another draw.
  for (;;) {
    SecretBytes sk(kP256PrivateKeySize);
    rng.fill(std::span<uint8_t>(sk.data(), sk.size()));
    auto kp = ecdsa_p256_key_pair_from_private(sk);
    if (kp) return std::move(kp).value();
    if (kp.error() != CryptoError::InvalidPrivateKey) fatal("P-256 key generation failed");
  }
}

Result<EcdsaP256KeyPair, CryptoError> ecdsa_p256_key_pair_from_private(ByteView private_key) {
  TALVIR_TRY(pub, ecdsa_p256_public_from_private(private_key));
  return EcdsaP256KeyPair{SecretBytes(private_key), std::move(pub)};
}

Result<Bytes, CryptoError> ecdsa_p256_public_from_private(ByteView private_key) {
  TALVIR_TRY(d, scalar(private_key));
  return public_point(d.get());
}

Result<Bytes, CryptoError> ecdsa_p256_sign_der(ByteView private_key, ByteView message) {
  TALVIR_TRY(d, scalar(private_key));
  TALVIR_TRY(pub, public_point(d.get()));
  TALVIR_TRY(key, make_pkey(d.get(), pub));
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key.get(), nullptr) != 1)
    return err(CryptoError::Internal);
  size_t n = 0;
  // The first call, with a null buffer, reports an upper bound; the second signs and sets n to the
  // real length. DER length varies with the leading bytes of r and s, up to 2 + 2 * (2 + 33) = 72
  // bytes, so the resize drops an unused tail.
  if (EVP_DigestSign(md.get(), nullptr, &n, message.data(), message.size()) != 1) return err(CryptoError::Internal);
  Bytes sig(n);
  if (EVP_DigestSign(md.get(), sig.data(), &n, message.data(), message.size()) != 1) return err(CryptoError::Internal);
  sig.resize(n);
  return sig;
}

Result<Bytes, CryptoError> ecdsa_p256_sign_raw(ByteView private_key, ByteView message) {
  TALVIR_TRY(der, ecdsa_p256_sign_der(private_key, message));
  return ecdsa_der_to_raw(der);
}

bool ecdsa_p256_verify_der(ByteView public_key, ByteView message, ByteView der_signature) {
  if (!valid_public(public_key)) return false;
  // Refuse BER and trailing bytes: only the canonical encoding verifies.
  auto raw = ecdsa_der_to_raw(der_signature);
  if (!raw) return false;
  auto key = make_pkey(nullptr, public_key);
  if (!key) return false;
  MdCtxPtr md(EVP_MD_CTX_new());
  if (!md || EVP_DigestVerifyInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, key->get(), nullptr) != 1)
    return false;
  // A mismatch gives 0 and other errors may give a negative value, so the result must be compared
  // with 1.
  return EVP_DigestVerify(md.get(), der_signature.data(), der_signature.size(), message.data(), message.size()) == 1;
}

bool ecdsa_p256_verify_raw(ByteView public_key, ByteView message, ByteView raw_signature) {
  auto der = ecdsa_raw_to_der(raw_signature);
  if (!der) return false;
  return ecdsa_p256_verify_der(public_key, message, *der);
}

Result<Bytes, CryptoError> ecdsa_der_to_raw(ByteView der_signature) {
  const unsigned char* p = der_signature.data();
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_signature.size())));
  // d2i moves p past what it parsed, so p stopping short of the end means trailing bytes.
  if (!sig || p != der_signature.data() + der_signature.size()) return err(CryptoError::BadInput);
  // Strict DER: re-encoding must give the same bytes.
  unsigned char* re = nullptr;
  int re_len = i2d_ECDSA_SIG(sig.get(), &re);
  bool same = re_len > 0 && static_cast<size_t>(re_len) == der_signature.size() &&
              std::equal(re, re + re_len, der_signature.begin());
  OPENSSL_free(re);
  if (!same) return err(CryptoError::BadInput);
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(sig.get(), &r, &s);
  Bytes raw(kP256RawSignatureSize);
  // Left-pads each number to 32 bytes, so r = 1 becomes 31 zero bytes and 0x01. A number needing
  // more than 32 bytes fails.
  if (BN_bn2binpad(r, raw.data(), 32) != 32 || BN_bn2binpad(s, raw.data() + 32, 32) != 32)
    return err(CryptoError::BadInput);
  return raw;
}

Result<Bytes, CryptoError> ecdsa_raw_to_der(ByteView raw_signature) {
  if (raw_signature.size() != kP256RawSignatureSize) return err(CryptoError::BadInput);
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw_signature.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(raw_signature.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes ownership of r and s only on success, so the failure path still frees
  // them; BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return err(CryptoError::Internal);
  }
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(sig.get(), &der);
  if (len <= 0) return err(CryptoError::Internal);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace talvir::crypto
