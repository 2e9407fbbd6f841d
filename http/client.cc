#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace talvir::http {
namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr long kHttps = 1;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool url_chars_ok(std::string_view url) {
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Parses into `u` and checks the rules; the caller hands the same parsed
// handle to libcurl, so the host checked is the host connected to.
Result<UrlParts, HttpFailure> parse_checked(std::string_view url, CurlUrl& u) {
  if (!url_chars_ok(url) || !u.h) return err(HttpFailure::RefusedUrl);
  std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return err(HttpFailure::RefusedUrl);
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return err(HttpFailure::RefusedUrl);
  if (u.get(CURLUPART_USER) || u.get(CURLUPART_PASSWORD) || u.get(CURLUPART_OPTIONS))
    return err(HttpFailure::RefusedUrl);
  UrlParts parts{lower(*scheme), *host, is_loopback_host(*host)};
  if (parts.scheme == "https") return parts;
  if (parts.scheme == "http" && parts.loopback) return parts;
  return err(HttpFailure::RefusedUrl);
}

size_t on_body(char* data, size_t size, size_t n, void* user);
size_t on_header(char* data, size_t size, size_t n, void* user);

struct Transfer {
  HttpReply reply;
  size_t max_body = 0;
  size_t header_bytes = 0;
  bool head_complete = false;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  if (t->reply.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->reply.body.insert(t->reply.body.end(), reinterpret_cast<uint8_t*>(data),
                       reinterpret_cast<uint8_t*>(data) + len);
  return len;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->header_bytes += len;
  if (t->header_bytes > kMaxHeaderBytes) return 0;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one).
    t->reply.headers.clear();
    t->head_complete = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    t->head_complete = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->reply.headers.push_back(
      {lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

void global_init_once() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

struct Slist {
  curl_slist* l = nullptr;
  ~Slist() { curl_slist_free_all(l); }
  bool add(const std::string& line) {
    curl_slist* n = curl_slist_append(l, line.c_str());
    if (!n) return false;
    l = n;
    return true;
  }
};

// The request's headers as libcurl lines, with the ones libcurl would add
// on its own switched off.
Result<void, HttpFailure> header_lines(const HttpRequest& req, Slist& headers) {
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (!header_value_ok(h.value) || !header_value_ok(h.name)) return err(HttpFailure::RefusedHeader);
    if (lower(h.name) == "content-type") has_content_type = true;
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (!headers.add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) return err(HttpFailure::Transport);
  }
  bool sends_body = req.method == "POST" || req.method == "PUT";
  // libcurl would add a form Content-Type to a POST, and "Expect:
  // 100-continue" to large bodies; neither is ours to send.
  if (sends_body && !has_content_type && !headers.add("Content-Type:")) return err(HttpFailure::Transport);
  if (!headers.add("Expect:")) return err(HttpFailure::Transport);
  return {};
}

void set_method(CURL* h, const HttpRequest& req) {
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    static const char kEmpty[1] = {0};
    curl_easy_setopt(h, CURLOPT_POSTFIELDS,
                     req.body.empty() ? kEmpty : reinterpret_cast<const char*>(req.body.data()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  std::string h = lower(host);
  if (h == "localhost" || h == "[::1]") return true;
  // Dotted quad 127.a.b.c, each part 0..255 without leading zeros.
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= h.size()) {
    size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    std::string_view p(h.data() + i, j - i);
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = j + 1;
    if (j == h.size()) break;
  }
  return parts == 4 && first == 127;
}

bool header_value_ok(std::string_view value) {
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

Result<UrlParts, HttpFailure> check_request_url(std::string_view url) {
  global_init_once();
  CurlUrl u;
  return parse_checked(url, u);
}

std::optional<std::string_view> HttpReply::header(std::string_view name) const {
  std::string want = lower(name);
  for (const auto& h : headers)
    if (h.name == want) return std::string_view(h.value);
  return std::nullopt;
}

struct HttpClient::Impl {
  Config config;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex pool_mu;
  std::vector<CURL*> pool;

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  CURL* take() {
    {
      std::lock_guard<std::mutex> g(pool_mu);
      if (!pool.empty()) {
        CURL* h = pool.back();
        pool.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard<std::mutex> g(pool_mu);
    if (pool.size() < 16) {
      pool.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

HttpClient::HttpClient(Config config) : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->config = config;
  impl_->share = curl_share_init();
  if (impl_->share) {
    curl_share_setopt(impl_->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
    curl_share_setopt(impl_->share, CURLSHOPT_USERDATA, impl_.get());
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(impl_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
}

HttpClient::~HttpClient() {
  for (CURL* h : impl_->pool) curl_easy_cleanup(h);
  if (impl_->share) curl_share_cleanup(impl_->share);
}

HttpClient& HttpClient::relay() {
  static HttpClient* c = new HttpClient(Config{Millis(5000), std::nullopt});
  return *c;
}

HttpClient& HttpClient::probe() {
  static HttpClient* c = new HttpClient(Config{Millis(3000), Millis(5000)});
  return *c;
}

Result<HttpReply, HttpFailure> HttpClient::send(const HttpRequest& req) {
  CurlUrl url;
  auto parts = parse_checked(req.url, url);
  if (!parts) return err(parts.error());

  Slist headers;
  if (auto ok = header_lines(req, headers); !ok) return err(ok.error());

  CURL* h = impl_->take();
  if (!h) return err(HttpFailure::Transport);

  Transfer t;
  t.max_body = req.max_body;
  t.reply.body.reserve(std::min(req.reserve, req.max_body));

  curl_easy_setopt(h, CURLOPT_CURLU, url.h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, kHttps);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->config.connect_timeout.count()));
  std::optional<Millis> limit = req.timeout ? req.timeout : impl_->config.overall_timeout;
  if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit->count())));

  set_method(h, req);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.l);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  impl_->give_back(h);

  if (!t.head_complete || status < 100 || status > 999) return err(HttpFailure::Transport);
  t.reply.status = static_cast<uint16_t>(status);
  if (t.too_large) {
    t.reply.body_state = BodyState::TooLarge;
    t.reply.body.clear();
    t.reply.body.shrink_to_fit();
  } else if (rc != CURLE_OK) {
    t.reply.body_state = BodyState::Broken;
  }
  return std::move(t.reply);
}

}  // namespace talvir::http

namespace talvir::http {
namespace {

struct FetchTransfer {
  Transfer t;
  const FetchSettings* settings = nullptr;
  bool sink_stopped = false;
};

size_t on_fetch_body(char* data, size_t size, size_t n, void* user) {
  auto* f = static_cast<FetchTransfer*>(user);
  size_t len = size * n;
  if (!f->settings->on_body) return on_body(data, size, n, &f->t);
  if (!f->settings->on_body(ByteView(reinterpret_cast<const uint8_t*>(data), len))) {
    f->sink_stopped = true;
    return 0;
  }
  return len;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace

TrustPaths trust_from_environment() {
  TrustPaths t;
  t.ca_file = env_text("SSL_CERT_FILE");
  if (!t.ca_file) t.ca_file = "/etc/ssl/certs/ca-certificates.crt";
  t.ca_dir = env_text("SSL_CERT_DIR");
  if (!t.ca_dir) t.ca_dir = "/etc/ssl/certs";
  return t;
}

bool proxy_url_usable(std::string_view proxy) {
  global_init_once();
  if (!url_chars_ok(proxy)) return false;
  CurlUrl u;
  std::string text(proxy);
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  std::string s = lower(*scheme);
  return s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" || s == "socks5h";
}

Result<HttpReply, FetchError> fetch(const HttpRequest& req, const FetchSettings& st) {
  CurlUrl url;
  auto parts = parse_checked(req.url, url);
  if (!parts) return err(FetchError{parts.error(), "the URL is not allowed: " + req.url});
  if (st.https_only && parts->scheme != "https")
    return err(FetchError{HttpFailure::RefusedUrl, "only https URLs are requested: " + req.url});
  if (st.proxy && !proxy_url_usable(*st.proxy))
    return err(FetchError{HttpFailure::RefusedUrl, "the proxy URL cannot be used: " + *st.proxy});

  Slist headers;
  if (auto ok = header_lines(req, headers); !ok)
    return err(FetchError{ok.error(), ok.error() == HttpFailure::RefusedHeader ? "invalid request header"
                                                                                 : "out of memory"});

  CURL* h = curl_easy_init();
  if (!h) return err(FetchError{HttpFailure::Transport, "the HTTP client could not be created"});
  struct Easy {
    CURL* h;
    ~Easy() { curl_easy_cleanup(h); }
  } easy{h};

  FetchTransfer f;
  f.settings = &st;
  f.t.max_body = st.max_body;
  std::array<char, CURL_ERROR_SIZE> errbuf{};

  const char* protocols = st.https_only ? "https" : "http,https";
  curl_easy_setopt(h, CURLOPT_CURLU, url.h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf.data());
  if (st.max_redirects > 0) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(st.max_redirects));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  } else {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  }
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (!st.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, st.user_agent.c_str());
  if (st.no_proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  } else if (st.proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, st.proxy->c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  }
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, st.verify_peer ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, st.verify_host ? 2L : 0L);
  if (st.trust.ca_file && !st.trust.ca_file->empty()) curl_easy_setopt(h, CURLOPT_CAINFO, st.trust.ca_file->c_str());
  if (st.trust.ca_dir && !st.trust.ca_dir->empty()) curl_easy_setopt(h, CURLOPT_CAPATH, st.trust.ca_dir->c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, st.connect_timeout.count())));
  // "No byte for read_timeout": below one byte a second for that long.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                   static_cast<long>(std::max<int64_t>(1, (st.read_timeout.count() + 999) / 1000)));
  if (st.total_timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, st.total_timeout->count())));

  set_method(h, req);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.l);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_fetch_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &f);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.t);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  auto error_text = [&] {
    std::string text = errbuf[0] ? std::string(errbuf.data()) : std::string(curl_easy_strerror(rc));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return "error sending request for url (" + req.url + "): " + text;
  };
  // A redirect that may not be followed (too many, or off https) is a
  // failure of the request, not the redirect's own reply.
  bool redirect_refused = rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_TOO_MANY_REDIRECTS;
  if (!f.t.head_complete || status < 100 || status > 999 || redirect_refused)
    return err(FetchError{HttpFailure::Transport, error_text()});
  f.t.reply.status = static_cast<uint16_t>(status);
  if (f.t.too_large) {
    f.t.reply.body_state = BodyState::TooLarge;
    f.t.reply.body.clear();
    f.t.reply.body.shrink_to_fit();
  } else if (rc != CURLE_OK && !f.sink_stopped) {
    f.t.reply.body_state = BodyState::Broken;
  }
  return std::move(f.t.reply);
}

}  // namespace talvir::http
