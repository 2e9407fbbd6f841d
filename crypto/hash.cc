/*
 * Computes SHA-256, MD5, HMAC and HKDF through OpenSSL's EVP interface. The algorithm objects are
 * fetched on first use and shared for the life of the process, while each incremental object owns
 * its own context. HKDF is built on the HMAC code: hkdf() extracts a fixed-size key, then expands
 * it to the length asked for. OpenSSL failures go to fatal(); a too long HKDF output is the one
 * error returned to callers.
 */
#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>

#include "base/fatal.h"

namespace talvir::crypto {
namespace {

const EVP_MD* sha256_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (!md) fatal("SHA-256 unavailable");
  return md;
}

const EVP_MD* md5_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (!md) fatal("MD5 unavailable");
  return md;
}

EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) fatal("HMAC unavailable");
  return mac;
}

// HMAC keys of zero length: OpenSSL treats a null key as "keep the old one",
// so point at a real byte.
const uint8_t kEmpty[1] = {0};
const uint8_t* key_ptr(ByteView k) { return k.empty() ? kEmpty : k.data(); }

}  // namespace

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  Impl() {
    ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex2(ctx, sha256_md(), nullptr) != 1) fatal("SHA-256 init failed");
  }
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// The moves and the destructor are defined here, where Impl is complete, because unique_ptr needs
// the full type to delete it. A moved-from object has no Impl, so update() and finish() must not
// be called on it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

Sha256& Sha256::update(ByteView data) {
  if (!data.empty() && EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) fatal("SHA-256 update failed");
  return *this;
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out.data(), &n) != 1 || n != kSha256Size) fatal("SHA-256 final failed");
  // A finalised context takes no further updates, so it is initialised again for the next message.
  if (EVP_DigestInit_ex2(impl_->ctx, sha256_md(), nullptr) != 1) fatal("SHA-256 init failed");
  return out;
}

Sha256Digest sha256(ByteView data) {
  Sha256Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, sha256_md(), nullptr) != 1) fatal("SHA-256 failed");
  return out;
}

struct HmacSha256::Impl {
  EVP_MAC_CTX* ctx = nullptr;
  explicit Impl(ByteView key) {
    ctx = EVP_MAC_CTX_new(hmac_mac());
    char digest[] = "SHA256";
    // A size of 0 makes OpenSSL take the length with strlen. The entry points at digest, which
    // must stay alive until EVP_MAC_init returns.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_MAC_init(ctx, key_ptr(key), key.size(), params) != 1) fatal("HMAC init failed");
  }
  ~Impl() { EVP_MAC_CTX_free(ctx); }
};

HmacSha256::HmacSha256(ByteView key) : impl_(std::make_unique<Impl>(key)) {}
HmacSha256::HmacSha256(HmacSha256&&) noexcept = default;
HmacSha256& HmacSha256::operator=(HmacSha256&&) noexcept = default;
HmacSha256::~HmacSha256() = default;

HmacSha256& HmacSha256::update(ByteView data) {
  if (!data.empty() && EVP_MAC_update(impl_->ctx, data.data(), data.size()) != 1) fatal("HMAC update failed");
  return *this;
}

Sha256Digest HmacSha256::finish() {
  Sha256Digest out{};
  size_t n = 0;
  // Unlike Sha256::finish(), this does not start the context again, so use a new object for each
  // message.
  if (EVP_MAC_final(impl_->ctx, out.data(), &n, out.size()) != 1 || n != kSha256Size) fatal("HMAC final failed");
  return out;
}

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  HmacSha256 h(key);
  h.update(data);
  return h.finish();
}

Md5Digest md5(ByteView data) {
  Md5Digest out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md5_md(), nullptr) != 1 || n != kMd5Size)
    fatal("MD5 failed");
  return out;
}

Sha1Digest hmac_sha1(ByteView key, ByteView data) {
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(hmac_mac());
  char digest[] = "SHA1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  Sha1Digest out{};
  size_t n = 0;
  bool ok = ctx && EVP_MAC_init(ctx, key_ptr(key), key.size(), params) == 1 &&
            (data.empty() || EVP_MAC_update(ctx, data.data(), data.size()) == 1) &&
            EVP_MAC_final(ctx, out.data(), &n, out.size()) == 1 && n == kSha1Size;
  EVP_MAC_CTX_free(ctx);
  if (!ok) fatal("HMAC-SHA1 failed");
  return out;
}

SecretBytes hkdf_extract(ByteView salt, ByteView ikm) {
  // The salt is the HMAC key and ikm the message. HMAC pads a short key with zeros, so an empty
  // salt gives the same result as 32 zero bytes.
  Sha256Digest prk = hmac_sha256(salt, ikm);
  SecretBytes out{ByteView(prk)};
  secure_wipe(prk.data(), prk.size());
  return out;
}

Result<SecretBytes, CryptoError> hkdf_expand(ByteView prk, ByteView info, size_t length) {
  // The block counter is one byte starting at 1, which allows 255 blocks, or 8160 bytes.
  if (length > 255 * kSha256Size) return err(CryptoError::OutputTooLong);
  SecretBytes out;
  Sha256Digest t{};
  size_t t_len = 0;
  for (uint8_t counter = 1; out.size() < length; ++counter) {
    HmacSha256 h(prk);
    // Each block is HMAC(prk, previous block || info || counter); t_len is 0 in the first round,
    // so no previous block goes in. For length 42 the loop appends 32 bytes, then the first 10 of
    // the second block.
    h.update(ByteView(t.data(), t_len)).update(info).update(ByteView(&counter, 1));
    t = h.finish();
    t_len = t.size();
    out.append(ByteView(t).first(std::min(t.size(), length - out.size())));
  }
  secure_wipe(t.data(), t.size());
  return out;
}

Result<SecretBytes, CryptoError> hkdf(ByteView salt, ByteView ikm, ByteView info, size_t length) {
  SecretBytes prk = hkdf_extract(salt, ikm);
  return hkdf_expand(prk, info, length);
}

}  // namespace talvir::crypto
