#include "base/rng.h"

#include <openssl/rand.h>

#include <climits>
#include <cstring>

#include "base/fatal.h"

namespace talvir {

uint64_t Rng::next_u64() {
  uint8_t b[8];
  fill(b);
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

void OsRng::fill(std::span<uint8_t> out) {
  size_t off = 0;
  while (off < out.size()) {
    size_t n = std::min<size_t>(out.size() - off, INT_MAX);
    if (RAND_bytes(out.data() + off, static_cast<int>(n)) != 1) fatal("random generator failed");
    off += n;
  }
}

OsRng& OsRng::instance() {
  static OsRng rng;
  return rng;
}

void FakeRng::fill(std::span<uint8_t> out) {
  std::lock_guard<std::mutex> g(mu_);
  for (size_t i = 0; i < out.size(); i += 8) {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    size_t n = std::min<size_t>(8, out.size() - i);
    std::memcpy(out.data() + i, &z, n);
  }
}

}  // namespace talvir
