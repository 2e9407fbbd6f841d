/*
 * Makes a self-signed P-256 CA in memory and signs server certificates with it. Both kinds start
 * in new_cert, get their extensions through add_ext and are signed last, because the signature
 * covers all that was set before it. A TestCa owns its OpenSSL key and certificate and frees them
 * when it ends, while what it hands out is PEM text that outlives it.
 */
#include "tests/servers/test_pki.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <utility>

namespace talvir::tests {
namespace {

// The memory belongs to the BIO, so the text is copied into the string before the BIO is freed.
std::string pem_of_cert(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// With no cipher and no passphrase, the private key is written unencrypted.
std::string pem_of_key(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// The context names issuer and subject because values such as "hash" and "keyid:always" are worked
// out from their keys. X509_add_ext stores a copy, so the extension is freed here either way.
bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// An unsigned certificate that the caller must free. A null issuer_name makes it its own issuer,
// as a root needs.
X509* new_cert(EVP_PKEY* subject_key, const std::string& cn, X509_NAME* issuer_name) {
  static std::atomic<long> serial{1000};
  X509* c = X509_new();
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(c, 2);
  // Atomic and shared by the whole process, so certificates made on several threads still get
  // different serials, from 1000 up.
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
  // Valid from an hour ago until a day from now, which tolerates a clock that is slightly off.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, subject_key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer_name ? issuer_name : name);
  return c;
}

}  // namespace

std::optional<TestCa> TestCa::create(const std::string& common_name) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return std::nullopt;
  X509* cert = new_cert(key, common_name, nullptr);
  // The subject key identifier has to be there for issue(), whose "keyid:always" copies it from
  // this certificate and fails without it.
  bool ok = add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE") &&
            add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
            add_ext(cert, cert, NID_subject_key_identifier, "hash") && X509_sign(cert, key, EVP_sha256()) > 0;
  if (!ok) {
    X509_free(cert);
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  TestCa ca;
  ca.key_ = key;
  ca.cert_ = cert;
  ca.cert_pem_ = pem_of_cert(cert);
  return ca;
}

// The source is left with null pointers, so only one object frees the key and certificate.
TestCa::TestCa(TestCa&& o) noexcept
    : key_(std::exchange(o.key_, nullptr)), cert_(std::exchange(o.cert_, nullptr)), cert_pem_(std::move(o.cert_pem_)) {}

TestCa& TestCa::operator=(TestCa&& o) noexcept {
  if (this != &o) {
    this->~TestCa();
    key_ = std::exchange(o.key_, nullptr);
    cert_ = std::exchange(o.cert_, nullptr);
    cert_pem_ = std::move(o.cert_pem_);
  }
  return *this;
}

// Both OpenSSL calls accept null, so a moved-from TestCa can be destroyed too.
TestCa::~TestCa() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
  cert_ = nullptr;
  key_ = nullptr;
}

std::optional<TestCertificate> TestCa::issue(const std::vector<std::string>& dns_names,
                                             const std::vector<std::string>& ip_addresses) const {
  auto* ca_cert = static_cast<X509*>(cert_);
  auto* ca_key = static_cast<EVP_PKEY*>(key_);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) return std::nullopt;
  // The common name is the first DNS name, else the first address, else "server".
  std::string cn = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses[0]) : dns_names[0];
  X509* cert = new_cert(key, cn, X509_get_subject_name(ca_cert));
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + ("DNS:" + d);
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
  bool ok = (san.empty() || add_ext(cert, ca_cert, NID_subject_alt_name, san)) &&
            add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE") &&
            add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth") &&
            add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid:always") &&
            X509_sign(cert, ca_key, EVP_sha256()) > 0;
  // Stays empty if any step failed; key and certificate are freed on both paths.
  std::optional<TestCertificate> out;
  if (ok) out = TestCertificate{pem_of_cert(cert), pem_of_key(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace talvir::tests
