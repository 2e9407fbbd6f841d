#pragma once
// The TLS client configuration for TURN over TLS: TLS 1.2 or 1.3, the server
// verified against the public roots compiled into the program (never the
// system's store), no client certificate.
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/result.h"

namespace talvir::turn {

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Built anew for every TLS allocation.
Result<SslCtxPtr, std::string> turn_tls_config();

// How many anchors the compiled-in list holds.
size_t turn_compiled_root_count();

// The texts of OpenSSL's error queue (emptied), or `fallback` when it is empty.
std::string tls_error_text(std::string_view fallback);

}  // namespace talvir::turn
