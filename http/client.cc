#include "http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>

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
  if (auto built = build_headers(req, headers); !built) return err(built.error());

  CURL* h = impl_->take();
  if (!h) return err(HttpFailure::Transport);

  Transfer t;
  t.max_body = req.max_body;
  t.reply.body.reserve(std::min(req.reserve, req.max_body));

  curl_easy_setopt(h, CURLOPT_CURLU, url.h);
  set_common_options(h);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(h, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(h, CURLOPT_CAPATH, d);
  if (impl_->share) curl_easy_setopt(h, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(impl_->config.connect_timeout.count()));
  std::optional<Millis> limit = req.timeout ? req.timeout : impl_->config.overall_timeout;
  if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, limit->count())));

  set_method_and_body(h, req, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  impl_->give_back(h);

  return finish_reply(t, rc, status);
}

}  // namespace talvir::http
