// Any datagram classifies, and an RTP parse never reads past it.
#include <cstdlib>

#include "call/rtc/rtp.h"

using namespace talvir;
using namespace talvir::rtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  (void)classify(in);
  auto p = parse_rtp(in);
  if (!p) return 0;
  if (p->payload.data() < data || p->payload.data() + p->payload.size() > data + size) std::abort();
  return 0;
}
