// Stand-ins for the libssl functions TURN over TLS and a call's DTLS use:
// libssl is opened when a call first makes a TLS or DTLS context
// (base/lazy_library.h), not at start-up. Without it no context can be made,
// and nothing that needs one can look verified or connected.
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "base/lazy_library.h"

namespace {

TALVIR_LAZY_LIBRARY(libssl, TALVIR_SONAME_SSL)

}  // namespace

// C linkage: a stand-in whose parameters differ from the header's is an
// error, not an overload that leaves the real name undefined.
extern "C" {

const SSL_METHOD* TLS_client_method() {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), TLS_client_method), nullptr);
}

const SSL_METHOD* DTLS_method() { return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), DTLS_method), nullptr); }

SSL_CTX* SSL_CTX_new(const SSL_METHOD* method) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_CTX_new), nullptr, method);
}

int SSL_get_ex_data_X509_STORE_CTX_idx() {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_get_ex_data_X509_STORE_CTX_idx), -1);
}

// The ones below take a context or a connection only a loaded library made.
void SSL_CTX_free(SSL_CTX* ctx) {
  if (auto* f = TALVIR_LAZY_FUNCTION(libssl(), SSL_CTX_free)) f(ctx);
}

long SSL_CTX_ctrl(SSL_CTX* ctx, int cmd, long larg, void* parg) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_CTX_ctrl), 0, ctx, cmd, larg, parg);
}

uint64_t SSL_CTX_set_options(SSL_CTX* ctx, uint64_t op) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_CTX_set_options), 0, ctx, op);
}

X509_STORE* SSL_CTX_get_cert_store(const SSL_CTX* ctx) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_CTX_get_cert_store), nullptr, ctx);
}

// Nonzero is libssl's failure here.
int SSL_CTX_set_tlsext_use_srtp(SSL_CTX* ctx, const char* profiles) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_CTX_set_tlsext_use_srtp), 1, ctx, profiles);
}

void SSL_CTX_set_verify(SSL_CTX* ctx, int mode, SSL_verify_cb callback) {
  if (auto* f = TALVIR_LAZY_FUNCTION(libssl(), SSL_CTX_set_verify)) f(ctx, mode, callback);
}

int SSL_CTX_use_PrivateKey(SSL_CTX* ctx, EVP_PKEY* pkey) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_CTX_use_PrivateKey), 0, ctx, pkey);
}

int SSL_CTX_use_certificate(SSL_CTX* ctx, X509* x) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_CTX_use_certificate), 0, ctx, x);
}

SSL* SSL_new(SSL_CTX* ctx) { return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_new), nullptr, ctx); }

void SSL_free(SSL* ssl) {
  if (auto* f = TALVIR_LAZY_FUNCTION(libssl(), SSL_free)) f(ssl);
}

long SSL_ctrl(SSL* ssl, int cmd, long larg, void* parg) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_ctrl), 0, ssl, cmd, larg, parg);
}

void SSL_set_bio(SSL* s, BIO* rbio, BIO* wbio) {
  if (auto* f = TALVIR_LAZY_FUNCTION(libssl(), SSL_set_bio)) f(s, rbio, wbio);
}

BIO* SSL_get_rbio(const SSL* s) { return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_get_rbio), nullptr, s); }

void SSL_set_connect_state(SSL* s) {
  if (auto* f = TALVIR_LAZY_FUNCTION(libssl(), SSL_set_connect_state)) f(s);
}

void SSL_set_accept_state(SSL* s) {
  if (auto* f = TALVIR_LAZY_FUNCTION(libssl(), SSL_set_accept_state)) f(s);
}

int SSL_set_ex_data(SSL* ssl, int idx, void* data) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_set_ex_data), 0, ssl, idx, data);
}

void* SSL_get_ex_data(const SSL* ssl, int idx) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_get_ex_data), nullptr, ssl, idx);
}

X509_VERIFY_PARAM* SSL_get0_param(SSL* ssl) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_get0_param), nullptr, ssl);
}

int SSL_do_handshake(SSL* s) { return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_do_handshake), -1, s); }

int SSL_read(SSL* ssl, void* buf, int num) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_read), -1, ssl, buf, num);
}

int SSL_write(SSL* ssl, const void* buf, int num) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_write), -1, ssl, buf, num);
}

int SSL_shutdown(SSL* s) { return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_shutdown), -1, s); }

int SSL_get_error(const SSL* s, int ret_code) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_get_error), SSL_ERROR_SSL, s, ret_code);
}

// Never X509_V_OK without the library's own word for it.
long SSL_get_verify_result(const SSL* ssl) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_get_verify_result), X509_V_ERR_UNSPECIFIED, ssl);
}

X509* SSL_get1_peer_certificate(const SSL* s) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_get1_peer_certificate), nullptr, s);
}

SRTP_PROTECTION_PROFILE* SSL_get_selected_srtp_profile(SSL* s) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_get_selected_srtp_profile), nullptr, s);
}

int SSL_export_keying_material(SSL* s, unsigned char* out, size_t olen, const char* label, size_t llen,
                               const unsigned char* context, size_t contextlen, int use_context) {
  return talvir::call_or(TALVIR_LAZY_FUNCTION(libssl(), SSL_export_keying_material), 0, s, out, olen, label, llen,
                         context, contextlen, use_context);
}

}  // extern "C"
