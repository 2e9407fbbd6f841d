#pragma once
// One kept-open HTTP/1.1 connection, driven by a libcurl multi handle on the
// thread that owns it. Unlike the pooled client it never shares its
// connection, reuses it only for the same base URL byte for byte, keeps the
// path as written ("//" included), offers no ALPN, speaks TLS 1.2 or later
// and trusts only the roots it was given (the built-in set by default; the
// system store is never read).
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"
#include "http/client.h"

namespace talvir::http {

// The built-in trust anchors (PEM), taken from the build machine's
// ca-certificates bundle, and how many certificates they hold.
std::string_view builtin_roots_pem();
size_t builtin_root_count();

class KeptConnection {
 public:
  // `roots_pem` replaces the built-in anchors; only tests name other ones.
  explicit KeptConnection(std::string roots_pem = std::string(builtin_roots_pem()));
  ~KeptConnection();
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // One exchange on the kept connection for `base_url`; another base URL
  // first forgets the connection. `req.url` must start with `base_url`.
  // `interrupted`, when set, is asked after every wakeup() and at least once
  // a second, or as soon as `ask_within` (asked before every wait) says;
  // true abandons the exchange with Transport.
  Result<HttpReply, HttpFailure> send(std::string_view base_url, const HttpRequest& req,
                                      const std::function<bool()>& interrupted = {},
                                      const std::function<std::chrono::milliseconds()>& ask_within = {});
  // Forgets the connection (closing it) and the base URL.
  void reset();
  // Makes a running send() ask `interrupted` now. Safe from any thread.
  void wakeup();

  const std::string& base_url() const { return base_url_; }
  // TCP connections opened so far.
  uint64_t connections_opened() const { return connects_; }

 private:
  bool ensure_handles();

  std::string roots_;
  std::string base_url_;
  void* easy_ = nullptr;
  uint64_t connects_ = 0;
  // Guards the multi handle against wakeup() from other threads; never held
  // across a wait.
  std::mutex multi_mu_;
  void* multi_ = nullptr;
};

}  // namespace talvir::http
