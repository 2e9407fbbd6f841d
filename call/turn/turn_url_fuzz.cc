// TURN server URLs as the call service hands them out: a URL that parses
// names a host and a port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "call/turn/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = talvir::turn::parse_turn_url(text))
    if (u->host.empty()) std::abort();
  return 0;
}
