#pragma once
// The blocking HTTP/1.1 client (libcurl) behind the relay endpoints and the
// other uploads and downloads of the client.
//
// Safety rules that hold for every request:
// - https to any host; plain http only to a loopback host (localhost,
//   127.0.0.0/8, [::1]), decided on the parsed URL; URLs with user
//   information are refused, so "http://[::1]@evil.example/" never passes.
// - Redirects are never followed: a Bearer token or a capability must not
//   reach another host.
// - Header values with control characters are refused before sending.
// - Reply bodies are capped per request; a longer body aborts the transfer.
// - Server certificates are verified; SSL_CERT_FILE and SSL_CERT_DIR, when
//   set, replace the default trust file and directory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace talvir::http {

using Millis = std::chrono::milliseconds;

struct HttpHeader {
  std::string name;
  std::string value;
};

inline constexpr size_t kSmallReplyLimit = 64 * 1024;

struct HttpRequest {
  std::string method = "GET";  // GET, POST or PUT
  std::string url;
  std::vector<HttpHeader> headers;  // sent in this order
  ByteView body;                    // must outlive send()
  std::optional<Millis> timeout;    // overall limit; the client's when unset
  size_t max_body = kSmallReplyLimit;
  size_t reserve = 0;  // bytes to reserve for the body up front (<= max_body)
};

enum class BodyState : uint8_t { Complete, TooLarge, Broken };

struct HttpReply {
  uint16_t status = 0;
  std::vector<HttpHeader> headers;  // names in lower case, values trimmed
  Bytes body;
  BodyState body_state = BodyState::Complete;

  // First header of that (case-insensitive) name.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpFailure : uint8_t {
  RefusedUrl,     // malformed, unsupported scheme, user info, plain http off loopback
  RefusedHeader,  // a header value with a control character
  Transport,      // no complete reply head: resolve, connect, TLS, time limit, reset
};

struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // as parsed; IPv6 in brackets
  bool loopback = false;
};

// Parses a request URL and applies the scheme and host rules above.
Result<UrlParts, HttpFailure> check_request_url(std::string_view url);
bool is_loopback_host(std::string_view host);
// No byte below 0x20 and no DEL.
bool header_value_ok(std::string_view value);
// 1 to 512 URL-unreserved characters and neither "." nor "..": a peer's or
// the relay's text that goes into a request path can never reach another
// endpoint or another host.
bool path_segment_ok(std::string_view s);

class HttpClient {
 public:
  struct Config {
    Millis connect_timeout{5000};
    std::optional<Millis> overall_timeout;
  };
  explicit HttpClient(Config config);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Safe to call from any number of threads; connections are pooled.
  Result<HttpReply, HttpFailure> send(const HttpRequest& req);

  // `send` in two halves, for a caller with work to do while the server
  // answers: `start` sends the request as far as the connection takes it
  // without waiting, and `finish` waits for the reply and gives what `send`
  // would have. Both on the same thread; `req` (its body) must outlive the
  // finish. One dropped unfinished ends its transfer and its connection.
  class Started {
   public:
    Started(Started&&) noexcept;
    Started& operator=(Started&&) noexcept;
    ~Started();

   private:
    friend class HttpClient;
    struct State;
    explicit Started(std::unique_ptr<State> s);
    std::unique_ptr<State> s_;
  };
  Started start(const HttpRequest& req);
  Result<HttpReply, HttpFailure> finish(Started started);

  // The two process-wide clients: relay (5 s connect, no overall limit) and
  // probe (3 s connect, 5 s overall).
  static HttpClient& relay();
  static HttpClient& probe();

 private:
  Started start_on_pool(const HttpRequest& req, bool own_limits);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The program ends: every transfer under way, of either client or a kept
// connection, is aborted at libcurl's next progress call (about a second at
// the latest) and every later one fails with Transport at once. Never undone.
void end_all_transfers();
bool transfers_ended();

// ---- One-shot transfers with their own settings ----
//
// `fetch` makes a new connection for every call (nothing is pooled) and
// follows the settings below. Unlike HttpClient it can go through a proxy,
// follow redirects (to https only) and hand the body to a sink as it comes.
// The URL rules above hold, and with `https_only` plain http is refused for
// loopback hosts too.

// Where server certificates are checked against: SSL_CERT_FILE and
// SSL_CERT_DIR when set (even empty), else the system's bundle and folder.
struct TrustPaths {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};
TrustPaths trust_from_environment();

struct FetchSettings {
  std::string user_agent;
  // Every scheme through this proxy; when unset the environment's proxy
  // variables apply, unless `no_proxy` turns all proxies off.
  std::optional<std::string> proxy;
  bool no_proxy = false;
  Millis connect_timeout{30000};
  Millis read_timeout{30000};           // no byte for this long ends the transfer
  std::optional<Millis> total_timeout;  // the whole request
  bool https_only = false;
  int max_redirects = 0;  // followed to https only
  bool verify_peer = true;
  bool verify_host = true;
  TrustPaths trust = trust_from_environment();
  size_t max_body = kSmallReplyLimit;  // when no sink takes the body
  // Streamed body: each chunk as it arrives (after the head); false aborts
  // the transfer. The reply's body then stays empty.
  std::function<bool(ByteView chunk)> on_body;
  // With a sink: the reply's status and headers, once, before its first
  // chunk (a body without bytes never calls it); false aborts the transfer.
  std::function<bool(uint16_t status, const std::vector<HttpHeader>& headers)> on_head;
};

// A change to the settings, applied last before a transfer.
using ClientSetup = std::function<FetchSettings(FetchSettings)>;

struct FetchError {
  HttpFailure kind = HttpFailure::Transport;
  std::string text;  // what went wrong, for display
};

// Checks that libcurl can use this proxy URL (http, https, socks4/5).
bool proxy_url_usable(std::string_view proxy);

Result<HttpReply, FetchError> fetch(const HttpRequest& req, const FetchSettings& settings);

}  // namespace talvir::http
