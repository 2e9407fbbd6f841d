#include "call/turn/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <optional>
#include <string_view>
#include <vector>

namespace talvir::turn {

// Generated into the build from the built-in roots (http/public_roots.cmake).
extern const char kTurnRootsPem[];
extern const size_t kTurnRootsPemSize;

namespace testing {
// Defined only by the test-trust library, which the desktop program never
// links; unresolved, the address is null and no anchor can be added.
[[gnu::weak]] std::string extra_trust_anchors_pem();
}  // namespace testing

namespace {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Anchors = std::vector<std::unique_ptr<X509, X509Free>>;

// Every certificate of a PEM text; nullopt when one is malformed.
std::optional<Anchors> parse_pem_anchors(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return std::nullopt;
  Anchors out;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(cert);
  // The loop ends on the PEM reader's "no start line" after the last one.
  unsigned long e = ERR_peek_last_error();
  const bool clean = e == 0 || ERR_GET_REASON(e) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  BIO_free(bio);
  if (!clean) return std::nullopt;
  return out;
}

// The compiled-in list, parsed once; each configuration gets its own store.
const Anchors& compiled_roots() {
  static const Anchors roots =
      parse_pem_anchors(std::string_view(kTurnRootsPem, kTurnRootsPemSize)).value_or(Anchors{});
  return roots;
}

bool add_anchors(X509_STORE* store, const Anchors& anchors) {
  for (const auto& a : anchors)
    if (X509_STORE_add_cert(store, a.get()) != 1) return false;
  return !anchors.empty();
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

size_t turn_compiled_root_count() { return compiled_roots().size(); }

Result<SslCtxPtr, std::string> turn_tls_config() {
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return err(tls_error_text("tls context"));
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
    return err(tls_error_text("tls versions"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  if (!add_anchors(store, compiled_roots())) return err(std::string("tls roots"));
  if (&testing::extra_trust_anchors_pem != nullptr) {
    std::string extra = testing::extra_trust_anchors_pem();
    auto anchors = extra.empty() ? Anchors{} : parse_pem_anchors(extra);
    if (!anchors || (!extra.empty() && !add_anchors(store, *anchors))) return err(std::string("tls roots"));
  }
  return ctx;
}

}  // namespace talvir::turn
