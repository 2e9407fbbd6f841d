// Parsing any bytes as RTCP neither crashes nor reads past them.
#include "call/rtc/rtcp.h"

using namespace talvir;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = rtc::parse_rtcp(ByteView(data, size));
  if (r.ok())
    for (const auto& rep : *r) (void)rep.blocks.size();
  return 0;
}
