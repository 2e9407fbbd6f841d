#include "http/kept_connection.h"

#include <curl/curl.h>

#include <algorithm>

#include "http/curl_parts.h"

extern "C" const unsigned char talvir_builtin_roots[];
extern "C" const size_t talvir_builtin_roots_size;

namespace talvir::http {
using namespace detail;
namespace {

constexpr long kConnectTimeoutMs = 5000;
constexpr int kPollMs = 1000;
// Never less, so that a deadline just passed cannot make the wait spin.
constexpr int kMinPollMs = 1;

CURL* easy(void* p) { return static_cast<CURL*>(p); }
CURLM* multi(void* p) { return static_cast<CURLM*>(p); }

}  // namespace

std::string_view builtin_roots_pem() {
  return {reinterpret_cast<const char*>(talvir_builtin_roots), talvir_builtin_roots_size};
}

size_t builtin_root_count() {
  static const size_t n = [] {
    std::string_view pem = builtin_roots_pem();
    size_t count = 0;
    for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
         at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
      ++count;
    return count;
  }();
  return n;
}

// libcurl is opened at the first exchange, not here: the wake loop makes its
// connection as the program starts, while the window's web engine is still
// coming up, and a profile with nothing to wake for never needs it.
KeptConnection::KeptConnection(std::string roots_pem) : roots_(std::move(roots_pem)) {}

KeptConnection::~KeptConnection() { reset(); }

void KeptConnection::reset() {
  std::lock_guard<std::mutex> g(multi_mu_);
  if (easy_) curl_easy_cleanup(easy(easy_));
  if (multi_) curl_multi_cleanup(multi(multi_));
  easy_ = nullptr;
  multi_ = nullptr;
  base_url_.clear();
}

void KeptConnection::wakeup() {
  std::lock_guard<std::mutex> g(multi_mu_);
  if (multi_) curl_multi_wakeup(multi(multi_));
}

bool KeptConnection::ensure_handles() {
  std::lock_guard<std::mutex> g(multi_mu_);
  if (!multi_) {
    multi_ = curl_multi_init();
    if (!multi_) return false;
    // The one connection: a new one replaces the cached one.
    curl_multi_setopt(multi(multi_), CURLMOPT_MAXCONNECTS, 1L);
  }
  if (!easy_) easy_ = curl_easy_init();
  return easy_ != nullptr;
}

Result<HttpReply, HttpFailure> KeptConnection::send(std::string_view base_url, const HttpRequest& req,
                                                    const std::function<bool()>& interrupted,
                                                    const std::function<std::chrono::milliseconds()>& ask_within) {
  if (!std::string_view(req.url).starts_with(base_url)) return err(HttpFailure::RefusedUrl);
  global_init_once();
  CurlUrl url;
  // PATH_AS_IS must hold for the parse too, or "//" and "/../" would be
  // folded before libcurl sees them.
  auto parts = parse_checked(req.url, url, CURLU_PATH_AS_IS);
  if (!parts) return err(parts.error());
  HeaderList headers;
  if (auto built = build_headers(req, headers); !built) return err(built.error());

  if (transfers_ended()) return err(HttpFailure::Transport);
  if (base_url_ != base_url) reset();
  if (!ensure_handles()) return err(HttpFailure::Transport);
  base_url_ = std::string(base_url);

  CURL* h = easy(easy_);
  curl_easy_reset(h);
  Transfer t;
  t.max_body = req.max_body;
  set_common_options(h);
  curl_easy_setopt(h, CURLOPT_CURLU, url.h);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_ENABLE_ALPN, 0L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_blob blob{roots_.data(), roots_.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  if (req.timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, req.timeout->count())));
  set_method_and_body(h, req, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  CURLM* m = multi(multi_);
  if (curl_multi_add_handle(m, h) != CURLM_OK) return err(HttpFailure::Transport);
  CURLcode rc = CURLE_OK;
  bool done = false;
  bool abandoned = false;
  while (!done) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
        rc = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    // A caller's deadline inside the second is kept to the millisecond: a
    // paused cell due in half a second would otherwise be woken a second late.
    int wait_ms = kPollMs;
    if (ask_within) wait_ms = static_cast<int>(std::clamp<int64_t>(ask_within().count(), kMinPollMs, kPollMs));
    if (curl_multi_poll(m, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      rc = CURLE_FAILED_INIT;
      break;
    }
    if (interrupted && interrupted()) {
      abandoned = true;
      break;
    }
  }
  long status = 0;
  long opened = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &opened);
  connects_ += static_cast<uint64_t>(std::max(0L, opened));
  curl_multi_remove_handle(m, h);
  if (abandoned || (!done && rc == CURLE_OK)) return err(HttpFailure::Transport);
  return finish_reply(t, rc, status);
}

}  // namespace talvir::http
