// The relay's reply texts: dates, Retry-After values, parcel and parts
// replies, token replies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bridge/net/relay_api.h"
#include "core/bridge/net/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir::core::net;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto d = parse_http_date(text)) {
    if (parse_http_date(format_http_date(*d)) != d) __builtin_trap();
  }
  (void)parse_retry_after(text);
  (void)parse_parcel_created(text);
  (void)parse_parts_list(text);
  (void)parse_token_reply(text);
  (void)check_request_url(text);
  return 0;
}
