// The stream framing, fed any bytes in any split: frames come out whole and in
// order, their lengths follow their headers, and the buffer stays bounded.
#include <cstdlib>

#include "call/turn/stun.h"

using namespace talvir;
using namespace talvir::turn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 64;
  ByteView in(data + 1, size - 1);
  Bytes buffer;
  Bytes joined;
  for (size_t at = 0; at < in.size(); at += step) {
    auto chunk = in.subspan(at, std::min(step, in.size() - at));
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    for (auto& f : take_stream_frames(buffer)) {
      if (f.size() < 4 || f.size() > kMaxStreamFrame) std::abort();
      const size_t len = (size_t{f[2]} << 8) | f[3];
      const size_t want = f[0] < 64 ? 20 + len : 4 + ((len + 3) & ~size_t{3});
      if (f.size() != want) std::abort();
      joined.insert(joined.end(), f.begin(), f.end());
    }
    if (buffer.size() > kMaxStreamFrame + step) std::abort();
  }
  joined.insert(joined.end(), buffer.begin(), buffer.end());
  if (joined != Bytes(in.begin(), in.end())) std::abort();
  return 0;
}
