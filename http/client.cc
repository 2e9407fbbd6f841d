#include "http/client.h"

#include <curl/curl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/thread.h"
#include "http/curl_parts.h"

namespace talvir::http {
using namespace detail;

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

bool path_segment_ok(std::string_view s) {
  if (s.empty() || s.size() > 512 || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

Result<UrlParts, HttpFailure> check_request_url(std::string_view url) {
  global_init_once();
  CurlUrl u;
  return parse_checked(url, u);
}

std::optional<std::string_view> HttpReply::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

namespace {
using Steady = std::chrono::steady_clock;

// What a handle's multi waits for, as its socket and timer callbacks tell:
// the client polls the sockets itself and tells libcurl which are ready, so
// that libcurl reads them without polling each again first. Driven by
// curl_multi_perform and curl_multi_poll (or curl_easy_perform) it polled
// before every read and the wake-up pipe besides: one to three polls more
// a request, of five to seven system calls.
struct Waits {
  struct Socket {
    curl_socket_t fd;
    int what;  // CURL_POLL_IN, _OUT or _INOUT
  };
  std::vector<Socket> sockets;
  std::optional<Steady::time_point> due;  // libcurl's timer
  std::vector<pollfd> polled;             // kept for the next wait

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto& w = *static_cast<Waits*>(user);
    auto it = std::find_if(w.sockets.begin(), w.sockets.end(), [&](const Socket& s) { return s.fd == fd; });
    if (what == CURL_POLL_REMOVE) {
      if (it != w.sockets.end()) w.sockets.erase(it);
    } else if (it == w.sockets.end()) {
      w.sockets.push_back({fd, what});
    } else {
      it->what = what;
    }
    return 0;
  }
  static int on_timer(CURLM*, long ms, void* user) {
    auto& w = *static_cast<Waits*>(user);
    if (ms < 0)
      w.due.reset();
    else
      w.due = Steady::now() + Millis(ms);
    return 0;
  }
};

// Longest wait between two looks at end_all_transfers().
constexpr Millis kEndCheck{1000};
}  // namespace

struct HttpClient::Impl {
  Config config;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  // URLs that passed the checks, parsed: a client asks the same few
  // endpoints again and again, and parsing each anew was a measurable share
  // of a small request. A handle that has no copy yet takes one.
  static constexpr size_t kCheckedUrls = 16;
  std::mutex checked_mu;
  std::vector<std::pair<std::string, CURLU*>> checked;  // oldest first

  ~Impl() {
    for (auto& [_, u] : checked) curl_url_cleanup(u);
  }

  // A handle of its own for `text`, parsed and checked, or copied from an
  // earlier check of the same text.
  Result<CURLU*, HttpFailure> parsed(const std::string& text) {
    {
      std::lock_guard<std::mutex> g(checked_mu);
      for (const auto& [known, handle] : checked) {
        if (known != text) continue;
        CURLU* copy = curl_url_dup(handle);
        if (!copy) return err(HttpFailure::Transport);
        return copy;
      }
    }
    CurlUrl u;
    auto parts = parse_checked(text, u);
    if (!parts) return err(parts.error());
    if (CURLU* kept = curl_url_dup(u.h)) {
      std::lock_guard<std::mutex> g(checked_mu);
      if (checked.size() == kCheckedUrls) {
        curl_url_cleanup(checked.front().second);
        checked.erase(checked.begin());
      }
      checked.emplace_back(text, kept);
    }
    return std::exchange(u.h, nullptr);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  // A pooled handle keeps the options every request of this client shares
  // (set once when it was made), and the trust paths it was set up with: a
  // change of SSL_CERT_FILE or SSL_CERT_DIR sets it up again. It stays at
  // one address, which its callbacks are given: its multi's waits and the
  // collector of its transfer. It also keeps the URLs it was sent to,
  // parsed, and the storage of its header list, for the next request.
  struct Pooled {
    CURL* h = nullptr;
    std::string ca_file, ca_dir;
    CURLM* multi = nullptr;  // made with the handle
    Waits waits;
    Transfer t;
    HeaderList headers;
    static constexpr size_t kUrls = 4;
    std::array<std::pair<std::string, CURLU*>, kUrls> urls{};
    size_t next_url = 0;  // the slot a new URL takes
  };
  // What the pool holds goes away with cleanup() or, in a forked child, is
  // left to the parent.
  using PooledPtr = std::unique_ptr<Pooled>;
  static void cleanup(Pooled& p) {
    if (p.multi) curl_multi_cleanup(p.multi);
    if (p.h) curl_easy_cleanup(p.h);
    for (auto& [_, u] : p.urls) curl_url_cleanup(u);
  }
  std::mutex pool_mu;
  std::vector<PooledPtr> pool;

  static std::string_view env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string_view(v) : std::string_view();
  }

  bool set_up(Pooled& p) {
    if (!p.multi) {
      p.multi = curl_multi_init();
      if (!p.multi) return false;
      curl_multi_setopt(p.multi, CURLMOPT_SOCKETFUNCTION, &Waits::on_socket);
      curl_multi_setopt(p.multi, CURLMOPT_SOCKETDATA, &p.waits);
      curl_multi_setopt(p.multi, CURLMOPT_TIMERFUNCTION, &Waits::on_timer);
      curl_multi_setopt(p.multi, CURLMOPT_TIMERDATA, &p.waits);
    }
    curl_easy_reset(p.h);
    set_common_options(p.h);
    if (!p.ca_file.empty()) curl_easy_setopt(p.h, CURLOPT_CAINFO, p.ca_file.c_str());
    if (!p.ca_dir.empty()) curl_easy_setopt(p.h, CURLOPT_CAPATH, p.ca_dir.c_str());
    if (share) curl_easy_setopt(p.h, CURLOPT_SHARE, share);
    curl_easy_setopt(p.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config.connect_timeout.count()));
    curl_easy_setopt(p.h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(p.h, CURLOPT_WRITEDATA, &p.t);
    curl_easy_setopt(p.h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(p.h, CURLOPT_HEADERDATA, &p.t);
    return true;
  }

  // The process the pool's connections belong to, as the forks counted when
  // they were made. A child of fork() must not use them: the parent may
  // still be owed a reply on one (or the child would leave one there), and a
  // TLS stream written from two processes is broken for both. The child
  // leaves them, and the share that holds them, untouched (closing them
  // would end the parent's too) and starts its own.
  std::atomic<uint64_t> forks_seen{forks_so_far()};

  void make_share() {
    share = curl_share_init();
    if (!share) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_cb);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_cb);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  void own_pool_after_fork() {
    const uint64_t now = forks_so_far();
    if (forks_seen.load(std::memory_order_acquire) == now) return;
    std::lock_guard<std::mutex> g(pool_mu);
    if (forks_seen.load(std::memory_order_relaxed) == now) return;
    pool.clear();  // their libcurl handles left as they are, on purpose
    make_share();
    forks_seen.store(now, std::memory_order_release);
  }

  PooledPtr take() {
    own_pool_after_fork();
    const std::string_view ca_file = env_or_empty("SSL_CERT_FILE"), ca_dir = env_or_empty("SSL_CERT_DIR");
    PooledPtr p;
    {
      std::lock_guard<std::mutex> g(pool_mu);
      if (!pool.empty()) {
        p = std::move(pool.back());
        pool.pop_back();
      }
    }
    if (p && p->ca_file == ca_file && p->ca_dir == ca_dir) return p;
    if (!p) p = std::make_unique<Pooled>();
    if (!p->h) p->h = curl_easy_init();
    if (!p->h) {
      cleanup(*p);
      return nullptr;
    }
    p->ca_file = std::string(ca_file);
    p->ca_dir = std::string(ca_dir);
    if (!set_up(*p)) {
      cleanup(*p);
      return nullptr;
    }
    return p;
  }

  // The parsed URL for `text` on `p`: its own copy from an earlier request,
  // else a new one in place of its oldest.
  Result<CURLU*, HttpFailure> url_on(Pooled& p, const std::string& text) {
    for (const auto& [known, u] : p.urls)
      if (u && known == text) return u;
    auto u = parsed(text);
    if (!u) return err(u.error());
    auto& slot = p.urls[p.next_url];
    p.next_url = (p.next_url + 1) % Pooled::kUrls;
    curl_url_cleanup(slot.second);
    slot = {text, *u};
    return *u;
  }

  // What one request set and must not outlive it: its URL, headers and body;
  // the next request sets its own.
  void give_back(PooledPtr p) {
    curl_easy_setopt(p->h, CURLOPT_CURLU, nullptr);
    curl_easy_setopt(p->h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(p->h, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(p->h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(p->h, CURLOPT_CUSTOMREQUEST, nullptr);
    curl_easy_setopt(p->h, CURLOPT_HTTPGET, 1L);
    std::lock_guard<std::mutex> g(pool_mu);
    if (pool.size() < 16) {
      pool.push_back(std::move(p));
      return;
    }
    cleanup(*p);
  }
};

// The request's own parts, which the transfer reads until it ends.
struct HttpClient::Started::State {
  Impl* impl = nullptr;
  Impl::PooledPtr pooled;
  std::optional<HttpFailure> failed;  // refused or never under way
  bool added = false;
  // The request's time limit, counted from the finish: the caller's work
  // between start and finish is no part of the wait. None for a send(),
  // whose limits libcurl keeps.
  std::optional<Millis> limit;

  ~State() {
    if (!pooled) return;
    if (added) {
      // Unfinished: its connection, in the middle of an exchange, goes.
      curl_easy_setopt(pooled->h, CURLOPT_FORBID_REUSE, 1L);
      curl_multi_remove_handle(pooled->multi, pooled->h);
      curl_easy_setopt(pooled->h, CURLOPT_FORBID_REUSE, 0L);
    }
    curl_easy_setopt(pooled->h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl->config.connect_timeout.count()));
    impl->give_back(std::move(pooled));
  }
};

HttpClient::HttpClient(Config config) : impl_(std::make_unique<Impl>()) {
  global_init_once();
  impl_->config = config;
  impl_->make_share();
}

HttpClient::~HttpClient() {
  for (auto& p : impl_->pool) Impl::cleanup(*p);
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

namespace {

bool act(CURLM* m, curl_socket_t fd, int bits) {
  int running = 0;
  return curl_multi_socket_action(m, fd, bits, &running) == CURLM_OK;
}

// The result of the transfer on `h`, once it is done.
std::optional<CURLcode> done_result(CURLM* m, CURL* h) {
  std::optional<CURLcode> rc;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(m, &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) rc = msg->data.result;
  return rc;
}

// Carries the transfer on `h` on until it is done (true, with its result in
// `rc`), `deadline` passes or the program ends its transfers.
bool drive(CURLM* m, CURL* h, Waits& w, std::optional<Steady::time_point> deadline, CURLcode& rc) {
  std::vector<pollfd>& fds = w.polled;
  for (;;) {
    if (auto done = done_result(m, h)) {
      rc = *done;
      return true;
    }
    if (transfers_ended()) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      return false;
    }
    const auto now = Steady::now();
    if (deadline && now >= *deadline) {
      rc = CURLE_OPERATION_TIMEDOUT;
      return false;
    }
    if (w.due && *w.due <= now) {
      // Cleared first: libcurl tells a timer it still wants again.
      w.due.reset();
      if (!act(m, CURL_SOCKET_TIMEOUT, 0)) break;
      continue;
    }
    auto until = now + kEndCheck;
    if (w.due) until = std::min(until, *w.due);
    if (deadline) until = std::min(until, *deadline);
    const auto wait_ms = std::chrono::ceil<Millis>(until - now).count();
    fds.clear();
    for (const auto& s : w.sockets) {
      short events = 0;
      if (s.what & CURL_POLL_IN) events |= POLLIN;
      if (s.what & CURL_POLL_OUT) events |= POLLOUT;
      fds.push_back({s.fd, events, 0});
    }
    const int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait_ms));
    if (n < 0 && errno != EINTR) break;
    // Each ready socket as it was polled: an action may change the waits.
    for (const pollfd& f : fds) {
      if (n <= 0 || f.revents == 0) continue;
      int bits = 0;
      if (f.revents & (POLLIN | POLLHUP)) bits |= CURL_CSELECT_IN;
      if (f.revents & POLLOUT) bits |= CURL_CSELECT_OUT;
      if (f.revents & (POLLERR | POLLNVAL)) bits |= CURL_CSELECT_ERR;
      if (!act(m, f.fd, bits)) {
        rc = CURLE_FAILED_INIT;
        return false;
      }
    }
  }
  rc = CURLE_FAILED_INIT;
  return false;
}

}  // namespace

// Checks `req`, sets it up on a pooled handle and sends it as far as the
// connection takes it without waiting. `own_limits`: the request's time
// limit goes to the finish, which counts it from there; else libcurl keeps
// it, with the client's connect limit.
HttpClient::Started HttpClient::start_on_pool(const HttpRequest& req, bool own_limits) {
  auto s = std::make_unique<Started::State>();
  s->impl = impl_.get();
  auto refuse = [&](HttpFailure f) {
    s->failed = f;
    return Started(std::move(s));
  };
  s->pooled = impl_->take();
  Impl::Pooled* p = s->pooled.get();
  // A refused URL or header comes first, before the end of transfers and
  // whether a handle could be had.
  CURLU* url = nullptr;
  if (p) {
    auto u = impl_->url_on(*p, req.url);
    if (!u) return refuse(u.error());
    url = *u;
  } else if (auto u = impl_->parsed(req.url); !u) {
    return refuse(u.error());
  } else {
    curl_url_cleanup(*u);
  }
  HeaderList refused_check;
  HeaderList& headers = p ? p->headers : refused_check;
  if (auto built = build_headers(req, headers); !built) return refuse(built.error());
  if (!p || transfers_ended()) return refuse(HttpFailure::Transport);

  Transfer& t = p->t;
  t = Transfer{};
  t.max_body = req.max_body;
  t.reply.headers.reserve(8);
  t.reply.body.reserve(std::min(req.reserve, req.max_body));
  curl_easy_setopt(p->h, CURLOPT_CURLU, url);
  set_method_and_body(p->h, req, headers.get());
  const std::optional<Millis> limit = req.timeout ? req.timeout : impl_->config.overall_timeout;
  if (own_limits && limit) {
    // libcurl would count its limits from here; the finish keeps the
    // request's limit instead, which then bounds the connect too.
    s->limit = limit;
    curl_easy_setopt(p->h, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(p->h, CURLOPT_CONNECTTIMEOUT_MS, 0L);
  } else {
    curl_easy_setopt(p->h, CURLOPT_TIMEOUT_MS, limit ? static_cast<long>(std::max<int64_t>(1, limit->count())) : 0L);
  }
  // What the last transfer waited for went with it (its handle was
  // removed, its sockets told gone or closed).
  p->waits.sockets.clear();
  p->waits.due.reset();
  if (curl_multi_add_handle(p->multi, p->h) != CURLM_OK) return refuse(HttpFailure::Transport);
  s->added = true;
  // As far as it goes without waiting: on a kept connection, the request
  // is written. Adding the handle made libcurl's timer due now.
  if (p->waits.due && *p->waits.due <= Steady::now()) {
    p->waits.due.reset();
    (void)act(p->multi, CURL_SOCKET_TIMEOUT, 0);
  }
  return Started(std::move(s));
}

Result<HttpReply, HttpFailure> HttpClient::send(const HttpRequest& req) { return finish(start_on_pool(req, false)); }

HttpClient::Started::Started(std::unique_ptr<State> s) : s_(std::move(s)) {}
HttpClient::Started::Started(Started&&) noexcept = default;
HttpClient::Started& HttpClient::Started::operator=(Started&&) noexcept = default;
HttpClient::Started::~Started() = default;

HttpClient::Started HttpClient::start(const HttpRequest& req) { return start_on_pool(req, true); }

Result<HttpReply, HttpFailure> HttpClient::finish(Started started) {
  std::unique_ptr<Started::State> s = std::move(started.s_);
  if (!s) return err(HttpFailure::Transport);
  if (s->failed) return err(*s->failed);
  Impl::Pooled& p = *s->pooled;
  const std::optional<Steady::time_point> deadline =
      s->limit ? std::optional<Steady::time_point>(Steady::now() + *s->limit) : std::nullopt;
  CURLcode rc = CURLE_OK;
  const bool done = drive(p.multi, p.h, p.waits, deadline, rc);
  long status = 0;
  curl_easy_getinfo(p.h, CURLINFO_RESPONSE_CODE, &status);
  if (done) {
    curl_multi_remove_handle(p.multi, p.h);
    s->added = false;
  }
  Transfer t = std::move(p.t);
  s.reset();  // the handle back to the pool
  return finish_reply(t, rc, status);
}

}  // namespace talvir::http

namespace talvir::http {
namespace {

struct FetchTransfer {
  Transfer t;
  const FetchSettings* settings = nullptr;
  bool sink_stopped = false;
  bool head_told = false;
};

size_t on_fetch_body(char* data, size_t size, size_t n, void* user) {
  auto* f = static_cast<FetchTransfer*>(user);
  size_t len = size * n;
  if (!f->settings->on_body) return on_body(data, size, n, &f->t);
  if (!f->head_told) {
    f->head_told = true;
    if (f->settings->on_head && !f->settings->on_head(f->t.head_status, f->t.reply.headers)) {
      f->sink_stopped = true;
      return 0;
    }
  }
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

  HeaderList headers;
  if (auto ok = build_headers(req, headers); !ok) return err(FetchError{ok.error(), "invalid request header"});

  if (transfers_ended()) return err(FetchError{HttpFailure::Transport, "the program is ending: " + req.url});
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
  abort_when_transfers_end(h);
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

  set_method_and_body(h, req, headers.get());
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
  // A body the caller's sink stopped on purpose is not a broken one.
  auto reply = finish_reply(f.t, f.sink_stopped ? CURLE_OK : rc, status);
  if (!reply) return err(FetchError{reply.error(), error_text()});
  return std::move(reply).value();
}

}  // namespace talvir::http
