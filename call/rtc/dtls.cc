/*
 * Carries out a DTLS handshake in memory and turns the result into SRTP keys. Received datagrams
 * go into a memory BIO, while a custom write BIO puts each outgoing one on a queue that the caller
 * drains with poll_transmit(). Both start() on the client and handle_datagram() lead to advance(),
 * which continues the handshake, compares the peer's certificate with the expected fingerprint,
 * splits the exported material by direction, and from then on only reads. Until the connection
 * stands, the caller also has to serve timeout() and handle_timeout(), or lost flights are not
 * repeated. A failure is final, but datagrams already queued can still be polled.
 */
#include "call/rtc/dtls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <mutex>

namespace talvir::rtc {
namespace {

// Both ends must export under the same label to reach the same keys. The array includes a
// terminating zero, which the export call leaves out by subtracting one from its size.
constexpr const char kExporterLabel[] = "EXTRACTOR-dtls_srtp";
// Master key length, the same for both supported profiles; only the salt length differs.
constexpr size_t kKeyLen = 16;

// Reserves one ex_data slot for the whole process. create() stores the transport there and
// verify_callback() reads it back, so both must use this same index.
int transport_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// The write side: every write OpenSSL makes is one datagram of its own, so
// flights are never glued together past the MTU.
int bio_write(BIO* b, const char* data, int len) {
  // create() stored the transport as the BIO's data. Returning the full length tells OpenSSL that
  // the datagram was taken, since queue() has no way to refuse one.
  auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
  t->queue(ByteView(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
  return len;
}

// OpenSSL flushes after writing a flight and takes a result of 0 as a failure, so FLUSH has to
// answer 1 although nothing is buffered here.
long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH: return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU: return static_cast<long>(kDtlsMtu);
    default: return 0;
  }
}

int bio_create(BIO* b) {
  // OpenSSL refuses to write to a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* datagram_out_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "talvir dtls out");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  return method;
}

// The library's own verdict, the first argument, is ignored because a self-signed certificate
// would not pass normal chain checks. Returning 0 aborts the handshake.
int verify_callback(int, X509_STORE_CTX* store) {
  // Only the leaf counts: it is self-signed, and its fingerprint is the trust.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t = static_cast<DtlsTransport*>(SSL_get_ex_data(ssl, transport_index()));
  return t && t->verify_peer(X509_STORE_CTX_get_current_cert(store)) ? 1 : 0;
}

// The error queue belongs to the thread, not the connection. An entry left behind would make a
// later SSL_get_error() on another connection report a failure that is not its own.
void clear_openssl_errors() { ERR_clear_error(); }

}  // namespace

const char* srtp_profile_name(SrtpProfile p) {
  return p == SrtpProfile::AeadAes128Gcm ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}

Fingerprint certificate_fingerprint(X509* cert) {
  Fingerprint f{};
  unsigned len = 0;
  X509_digest(cert, EVP_sha256(), f.data(), &len);
  return f;
}

// The free functions accept null, so a half-built object from a failed generate() is released here
// too.
DtlsCertificate::~DtlsCertificate() {
  X509_free(x509_);
  EVP_PKEY_free(key_);
}

Result<std::shared_ptr<DtlsCertificate>, std::string> DtlsCertificate::generate() {
  std::shared_ptr<DtlsCertificate> c(new DtlsCertificate());
  c->key_ = EVP_EC_gen("P-256");
  c->x509_ = X509_new();
  if (!c->key_ || !c->x509_) return err(std::string("dtls: cannot make a key"));
  X509* x = c->x509_;
  uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit cleared the serial stays below 2^63, so its DER integer fits in eight bytes
  // without a leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(x, 2);
  // Valid from one day back, so a peer whose clock runs somewhat behind does not see a certificate
  // from the future.
  X509_gmtime_adj(X509_getm_notBefore(x), -86400);
  X509_gmtime_adj(X509_getm_notAfter(x), 30L * 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("talvir"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, c->key_);
  // The signature covers the fields set above, so they must be complete by now. The fingerprint is
  // taken afterwards because it covers the signature as well.
  if (X509_sign(x, c->key_, EVP_sha256()) <= 0) {
    clear_openssl_errors();
    return err(std::string("dtls: cannot sign the certificate"));
  }
  c->fingerprint_ = certificate_fingerprint(x);
  return c;
}

DtlsTransport::~DtlsTransport() {
  // This also frees the two BIOs, which the connection has owned since SSL_set_bio().
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

Result<std::unique_ptr<DtlsTransport>, std::string> DtlsTransport::create(std::shared_ptr<DtlsCertificate> cert,
                                                                          DtlsRole role, const Fingerprint& remote,
                                                                          std::string_view profiles) {
  std::unique_ptr<DtlsTransport> t(new DtlsTransport());
  t->cert_ = std::move(cert);
  t->role_ = role;
  t->remote_ = remote;
  t->ctx_ = SSL_CTX_new(DTLS_method());
  if (!t->ctx_) return err(std::string("dtls: no context"));
  SSL_CTX* ctx = t->ctx_;
  // OpenSSL needs a zero-terminated string, which a string_view does not promise.
  const std::string profile_list(profiles);
  bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, t->cert_->x509()) == 1 && SSL_CTX_use_PrivateKey(ctx, t->cert_->key()) == 1 &&
            // Note: 0 means success for this one.
            SSL_CTX_set_tlsext_use_srtp(ctx, profile_list.c_str()) == 0;
  if (!ok) {
    clear_openssl_errors();
    return err(std::string("dtls: bad configuration"));
  }
  // With path MTU queries off, OpenSSL keeps to the size set below. Without tickets or a session
  // cache no session is resumed, so a full handshake with certificates takes place.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // The server asks for a certificate only because of VERIFY_PEER, and the second flag makes a
  // client that sends none fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_callback);
  SSL_CTX_set_read_ahead(ctx, 1);

  t->ssl_ = SSL_new(ctx);
  if (!t->ssl_) return err(std::string("dtls: no connection"));
  // OpenSSL keeps a raw pointer to the transport here and in the write BIO, so the object must
  // stay at this address for as long as the connection exists.
  SSL_set_ex_data(t->ssl_, transport_index(), t.get());
  BIO* in = BIO_new(BIO_s_mem());
  // An empty memory BIO then reports "try again" and not end of file, which advance() sees as
  // WANT_READ and takes as a reason to wait.
  BIO_set_mem_eof_return(in, -1);
  BIO* out = BIO_new(datagram_out_method());
  BIO_set_data(out, t.get());
  SSL_set_bio(t->ssl_, in, out);
  SSL_set_mtu(t->ssl_, kDtlsMtu);
  DTLS_set_link_mtu(t->ssl_, kDtlsMtu);
  if (role == DtlsRole::Client)
    SSL_set_connect_state(t->ssl_);
  else
    SSL_set_accept_state(t->ssl_);
  return t;
}

// mismatch_ lets advance() name the fingerprint as the cause, since OpenSSL itself only reports a
// failed handshake.
bool DtlsTransport::verify_peer(X509* cert) {
  const Fingerprint got = certificate_fingerprint(cert);
  if (equal_ct(got, remote_)) return true;
  mismatch_ = true;
  return false;
}

Result<void, std::string> DtlsTransport::fail(std::string why) {
  failed_ = true;
  clear_openssl_errors();
  return err(std::move(why));
}

Result<void, std::string> DtlsTransport::start() {
  if (role_ == DtlsRole::Server) return {};
  return advance();
}

Result<void, std::string> DtlsTransport::advance() {
  if (failed_) return err(std::string("dtls: failed"));
  if (!connected_) {
    const int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      const int e = SSL_get_error(ssl_, r);
      // Not an error: the handshake needs the next datagram, and whatever it wrote is already in
      // out_.
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {};
      return fail(mismatch_ ? std::string(kFingerprintMismatch) : std::string("dtls: handshake failed"));
    }
    // The verify callback ran in the handshake, but be certain a certificate
    // was seen and matched before any key leaves.
    X509* peer = SSL_get1_peer_certificate(ssl_);
    const bool matched = peer && equal_ct(certificate_fingerprint(peer), remote_);
    X509_free(peer);
    if (!matched) return fail(std::string(kFingerprintMismatch));
    SRTP_PROTECTION_PROFILE* p = SSL_get_selected_srtp_profile(ssl_);
    // use_srtp is an optional extension, so a handshake can complete without any profile in
    // common.
    if (!p || (p->id != SRTP_AEAD_AES_128_GCM && p->id != SRTP_AES128_CM_SHA1_80)) return fail("dtls: no srtp profile");
    const SrtpProfile profile =
        p->id == SRTP_AEAD_AES_128_GCM ? SrtpProfile::AeadAes128Gcm : SrtpProfile::Aes128CmSha1_80;
    // The exported material is 2 * (16 + 12) = 56 bytes for GCM and 2 * (16 + 14) = 60 for the
    // other profile.
    const size_t salt = profile == SrtpProfile::AeadAes128Gcm ? 12 : 14;
    SecretBytes material(2 * (kKeyLen + salt));
    if (SSL_export_keying_material(ssl_, material.data(), material.size(), kExporterLabel, sizeof kExporterLabel - 1,
                                   nullptr, 0, 0) != 1)
      return fail("dtls: no keying material");
    // client key, server key, client salt, server salt
    auto half = [&](bool client) {
      // Joins one side's key and salt, which lie apart in the material. For GCM the client half is
      // bytes 0-15 and 32-43, the server half 16-31 and 44-55.
      SecretBytes k(kKeyLen + salt);
      std::memcpy(k.data(), material.data() + (client ? 0 : kKeyLen), kKeyLen);
      std::memcpy(k.data() + kKeyLen, material.data() + 2 * kKeyLen + (client ? 0 : salt), salt);
      return k;
    };
    // Each side sends with the half named after its own role, so one end's local keys equal the
    // other end's remote keys.
    keys_ = SrtpKeys{profile, half(role_ == DtlsRole::Client), half(role_ == DtlsRole::Server)};
    connected_ = true;
  }
  // After the handshake only alerts and retransmitted flights arrive; read
  // them so that the peer's retransmissions are answered.
  uint8_t sink[2048];
  while (true) {
    const int n = SSL_read(ssl_, sink, sizeof sink);
    if (n > 0) continue;  // application data is not used on this transport
    const int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return {};
    if (e == SSL_ERROR_ZERO_RETURN) return fail("dtls: closed by peer");
    return fail("dtls: handshake failed");
  }
}

Result<void, std::string> DtlsTransport::handle_datagram(ByteView d) {
  if (failed_) return err(std::string("dtls: failed"));
  // A memory BIO keeps no datagram boundaries, so each datagram is processed by advance() before
  // another is written.
  BIO_write(SSL_get_rbio(ssl_), d.data(), static_cast<int>(d.size()));
  return advance();
}

Result<void, std::string> DtlsTransport::handle_timeout() {
  if (failed_ || connected_) return {};
  // Resends the last flight if its timer has run out and does nothing if called early; a negative
  // result means OpenSSL has given up.
  if (DTLSv1_handle_timeout(ssl_) < 0) return fail("dtls: handshake timed out");
  return {};
}

std::optional<std::chrono::milliseconds> DtlsTransport::timeout() const {
  if (failed_ || connected_) return std::nullopt;
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return std::nullopt;
  // Rounds down, so 900 microseconds become 0 ms. Waking a little early is harmless because
  // handle_timeout() then does nothing.
  return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

std::optional<Bytes> DtlsTransport::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  Bytes b = std::move(out_.front());
  out_.pop_front();
  return b;
}

std::optional<SrtpKeys> DtlsTransport::take_keys() {
  auto k = std::move(keys_);
  // A moved-from optional still counts as holding a value, so without reset() a second call would
  // hand out an emptied SrtpKeys.
  keys_.reset();
  return k;
}

}  // namespace talvir::rtc
