#include "desktop/call/turn/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string_view>

namespace talvir::turn {

// Generated into the build from roots.pem.
extern const char kTurnRootsPem[];
extern const size_t kTurnRootsPemSize;

namespace testing {
// Defined only by the test-trust library, which the desktop program never
// links; unresolved, the address is null and no anchor can be added.
[[gnu::weak]] std::string extra_trust_anchors_pem();
}  // namespace testing

namespace {

// Adds every certificate of a PEM text; the count, or -1 on a malformed one.
int add_pem_anchors(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return -1;
  int n = 0;
  while (true) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (!cert) break;
    if (store && X509_STORE_add_cert(store, cert) != 1) n = -1;
    X509_free(cert);
    if (n < 0) break;
    ++n;
  }
  // The loop ends on the PEM reader's "no start line" after the last one.
  unsigned long e = ERR_peek_last_error();
  if (n >= 0 && e != 0 && ERR_GET_REASON(e) != PEM_R_NO_START_LINE) n = -1;
  ERR_clear_error();
  BIO_free(bio);
  return n;
}

}  // namespace

std::string tls_error_text(std::string_view fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(e);
    if (!out.empty()) out += "; ";
    out += reason ? reason : "tls error";
  }
  return out.empty() ? std::string(fallback) : out;
}

size_t turn_compiled_root_count() {
  int n = add_pem_anchors(nullptr, std::string_view(kTurnRootsPem, kTurnRootsPemSize));
  return n < 0 ? 0 : static_cast<size_t>(n);
}

Result<SslCtxPtr, std::string> turn_tls_config() {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return err(tls_error_text("tls context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return err(tls_error_text("tls versions"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (add_pem_anchors(store, std::string_view(kTurnRootsPem, kTurnRootsPemSize)) <= 0)
    return err(std::string("tls roots"));
  if (&testing::extra_trust_anchors_pem != nullptr) {
    std::string extra = testing::extra_trust_anchors_pem();
    if (!extra.empty() && add_pem_anchors(store, extra) <= 0) return err(std::string("tls roots"));
  }
  return ctx;
}

}  // namespace talvir::turn
