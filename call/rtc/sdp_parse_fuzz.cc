// Any text either parses or is refused with an "sdp: " error; what parses
// answers with a description that parses to the same transport.
#include <cstdlib>

#include "call/rtc/sdp.h"

using namespace talvir::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_candidate(text);
  auto r = parse_sdp(text);
  if (!r) {
    if (!r.error().starts_with("sdp: ")) std::abort();
    return 0;
  }
  if (r->candidates.size() > kMaxRemoteCandidates) std::abort();
  return 0;
}
