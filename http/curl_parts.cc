/*
 * Building blocks for one libcurl transfer: URL screening, the outgoing header list, the option
 * setup, the receive callbacks, and the step that turns the outcome into an HttpReply or a
 * failure. The callbacks gather status, headers and body in a Transfer, and finish_reply reads
 * that same Transfer once libcurl has returned its code. A process-wide flag, polled from the
 * progress callback, lets transfers under way be aborted from another thread.
 */
#include "http/curl_parts.h"

#include <algorithm>
#include <atomic>

namespace talvir::http {
namespace {
// Goes from false to true once; nothing here sets it back.
std::atomic<bool> g_transfers_ended{false};
}  // namespace

void end_all_transfers() { g_transfers_ended.store(true, std::memory_order_release); }
bool transfers_ended() { return g_transfers_ended.load(std::memory_order_acquire); }

}  // namespace talvir::http

namespace talvir::http::detail {

bool url_chars_ok(std::string_view url) {
  for (char c : url) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // refuse them as below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return true;
}

namespace {

constexpr size_t kMaxHeaderBytes = 64 * 1024;

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The end also loses CR and LF, since libcurl hands over header lines with their line ending: "
  // text/plain\r\n" becomes "text/plain".
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// ASCII only, as header names and URL schemes are, and without a call into
// the C library for each character.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must be compared first: std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Gives a copy and frees libcurl's string; a part the URL lacks comes back as nullopt.
std::optional<std::string> CurlUrl::get(CURLUPart part) const {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

// On success u still holds the parsed URL for the caller. The character check has to come first,
// because c_str() would end at an embedded NUL and libcurl would then parse a shorter URL than the
// one given.
Result<UrlParts, HttpFailure> parse_checked(std::string_view url, CurlUrl& u, unsigned flags) {
  if (!url_chars_ok(url) || !u.h) return err(HttpFailure::RefusedUrl);
  std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return err(HttpFailure::RefusedUrl);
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

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // A body of exactly max_body bytes passes. A chunk that would go over is dropped whole, and
  // too_large tells finish_reply that the abort was the cap's doing.
  if (t->reply.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;  // aborts the transfer
  }
  t->reply.body.insert(t->reply.body.end(), reinterpret_cast<uint8_t*>(data), reinterpret_cast<uint8_t*>(data) + len);
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Counted over the whole transfer, interim heads included; a new status line doesn't reset it.
  t->header_bytes += len;
  if (t->header_bytes > kMaxHeaderBytes) return 0;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response head (after an interim 1xx one).
    t->reply.headers.clear();
    t->head_complete = false;
    t->head_status = 0;
    size_t sp = line.find(' ');
    // Reads at most three digits after the first space: "HTTP/1.1 204 No Content" has it at index
    // 8, so indexes 9 to 11 give 204. A line without a space leaves 0.
    for (size_t i = sp == std::string_view::npos ? line.size() : sp + 1; i < line.size() && i < sp + 4; ++i) {
      if (line[i] < '0' || line[i] > '9') break;
      t->head_status = static_cast<uint16_t>(t->head_status * 10 + (line[i] - '0'));
    }
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    t->head_complete = true;
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return len;
  t->reply.headers.push_back({lower(trim_ows(line.substr(0, colon))), std::string(trim_ows(line.substr(colon + 1)))});
  return len;
}

void global_init_once() {
  // The static's initialiser runs once even when several threads arrive together; latecomers wait
  // for it to end.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

void HeaderList::clear() {
  text_.clear();
  starts_.clear();
}

void HeaderList::add(std::string_view a, std::string_view b, std::string_view c) {
  starts_.push_back(text_.size());
  text_.append(a).append(b).append(c).push_back('\0');
}

// The nodes and their text belong to this object, so the list must not go to curl_slist_free_all,
// and a later add() or clear() makes it stale.
curl_slist* HeaderList::get() {
  // Linked only now: the text may have moved while lines were added.
  nodes_.resize(starts_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    nodes_[i].data = text_.data() + starts_[i];
    nodes_[i].next = i + 1 < nodes_.size() ? &nodes_[i + 1] : nullptr;
  }
  return nodes_.empty() ? nullptr : nodes_.data();
}

// After an error, out may hold the lines added before the refused one.
Result<void, HttpFailure> build_headers(const HttpRequest& req, HeaderList& out) {
  out.clear();
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (!header_value_ok(h.value) || !header_value_ok(h.name)) return err(HttpFailure::RefusedHeader);
    if (iequals(h.name, "content-type")) has_content_type = true;
    // "Name;" is libcurl's spelling of a header with an empty value.
    if (h.value.empty())
      out.add(h.name, ";");
    else
      out.add(h.name, ": ", h.value);
  }
  // libcurl would add a form Content-Type to a POST, and "Expect:
  // 100-continue" to large bodies; neither is ours to send. A GET has no
  // body for either.
  if (req.method != "GET") {
    // A name with a colon and no value tells libcurl to leave out its own header of that name.
    if (!has_content_type) out.add("Content-Type:");
    out.add("Expect:");
  }
  return {};
}

namespace {
// A nonzero return makes libcurl abort the transfer.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return transfers_ended() ? 1 : 0; }
}  // namespace

void abort_when_transfers_end(CURL* h) {
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  // libcurl calls the progress function only with NOPROGRESS off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

void set_common_options(CURL* h) {
  abort_when_transfers_end(h);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 0L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Keeps libcurl from using signals for timeouts, which is unsafe in a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Replaces the environment's no_proxy list, so requests to these hosts bypass a proxy set there.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, kHttps);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
}

// libcurl copies neither the body nor the header list, so both must stay alive and unchanged until
// the transfer ends.
void set_method_and_body(CURL* h, const HttpRequest& req, curl_slist* headers) {
  if (req.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    static const char kEmpty[1] = {0};
    // A null POSTFIELDS would make libcurl ask its read callback for the body, hence the non-null
    // pointer for an empty one.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.empty() ? kEmpty : reinterpret_cast<const char*>(req.body.data()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // A PUT is sent as a POST with the method word replaced. The GET and POST paths don't clear
    // that word, so a reused handle must arrive without one.
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
}

// Once a head is complete, a failed transfer still gives a reply, marked Broken and keeping the
// bytes that came. The cap is tested before rc because its abort also sets an error code. The
// reply is moved out, so call this once per transfer.
Result<HttpReply, HttpFailure> finish_reply(Transfer& t, CURLcode rc, long status) {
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

}  // namespace talvir::http::detail
