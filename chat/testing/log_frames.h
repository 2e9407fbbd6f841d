#pragma once
// Test support: where the frames of a chat segment start, read from the
// segment's own frame headers (12 bytes each, the length little-endian at 8).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace talvir::chat::testing {

inline std::vector<size_t> frame_offsets(const Bytes& seg) {
  std::vector<size_t> out;
  size_t off = 0;
  while (off + 12 <= seg.size()) {
    out.push_back(off);
    uint32_t len = 0;
    for (int i = 3; i >= 0; --i) len = (len << 8) | seg[off + 8 + static_cast<size_t>(i)];
    off += 12 + len;
  }
  return out;
}

}  // namespace talvir::chat::testing
