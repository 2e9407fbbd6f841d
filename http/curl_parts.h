#pragma once
// libcurl pieces shared by the pooled client and the kept connection: URL
// checks on a parsed handle, the reply collector and small RAII holders.
#include <curl/curl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/client.h"

namespace talvir::http::detail {

inline constexpr long kHttps = 1;

std::string lower(std::string_view s);
// ASCII case-insensitive equality, without a lowered copy.
bool iequals(std::string_view a, std::string_view b);

// No control characters, spaces or DEL anywhere in a URL.
bool url_chars_ok(std::string_view url);

struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  std::optional<std::string> get(CURLUPart part) const;
};

// Parses into `u` and checks the rules; the caller hands the same parsed
// handle to libcurl, so the host checked is the host connected to.
// `flags` are libcurl's URL-parse flags.
Result<UrlParts, HttpFailure> parse_checked(std::string_view url, CurlUrl& u, unsigned flags = 0);

// What one transfer collects. The head is capped like the body.
struct Transfer {
  HttpReply reply;
  size_t max_body = 0;
  size_t header_bytes = 0;
  bool head_complete = false;
  bool too_large = false;
  uint16_t head_status = 0;  // from the latest status line
};

// Write and header callbacks over a Transfer.
size_t on_body(char* data, size_t size, size_t n, void* user);
size_t on_header(char* data, size_t size, size_t n, void* user);

void global_init_once();

// Header lines as libcurl's list, held in storage of its own rather than
// libcurl's (which allocates twice a line): a pooled handle's list is made
// again for each request in the storage the last one left.
class HeaderList {
 public:
  void clear();
  // One line, of up to three parts.
  void add(std::string_view a, std::string_view b = {}, std::string_view c = {});
  // The list, valid until the next clear() or add().
  curl_slist* get();

 private:
  std::string text_;  // the lines, each ending in NUL
  std::vector<size_t> starts_;
  std::vector<curl_slist> nodes_;
};

// The request's headers plus the two libcurl would add on its own, or the
// refusal of a header value.
Result<void, HttpFailure> build_headers(const HttpRequest& req, HeaderList& out);

// Aborts the transfer on `h` once end_all_transfers() has run.
void abort_when_transfers_end(CURL* h);

// HTTP/1.1 over http or https only, no redirects, verified peers, no proxy
// for loopback hosts.
void set_common_options(CURL* h);

// Method, body and header list of `req` on `h`.
void set_method_and_body(CURL* h, const HttpRequest& req, curl_slist* headers);

// The reply of a finished transfer, or Transport when no complete head came.
Result<HttpReply, HttpFailure> finish_reply(Transfer& t, CURLcode rc, long status);

}  // namespace talvir::http::detail
