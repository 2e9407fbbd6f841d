// The call service's reply texts: capability, compatibility, grant and TURN
// credentials, each read strictly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/bridge/call/service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir::core::call;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_capability_reply(text);
  (void)parse_compatibility_reply(text);
  (void)parse_grant_reply(text);
  (void)parse_turn_reply(text);
  return 0;
}
