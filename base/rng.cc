#include "base/rng.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>

#include "base/fatal.h"
#include "base/secret_bytes.h"
#include "base/thread.h"

namespace talvir {

namespace {

// Small requests (ids, nonces, a few bytes of jitter) are served from a block
// drawn at once: each RAND_bytes call costs its locks and its own fork check
// whatever its size, and a received message alone asks for several ids.
// Served bytes are wiped at once. A child of fork() starts a block of its
// own, or it would hand out the bytes its parent hands out next.
constexpr size_t kRngPooledUpTo = 64;
constexpr size_t kRngBlock = 1024;

void draw_random(uint8_t* out, size_t n) {
  size_t off = 0;
  while (off < n) {
    size_t k = std::min<size_t>(n - off, INT_MAX);
    if (RAND_bytes(out + off, static_cast<int>(k)) != 1) fatal("random generator failed");
    off += k;
  }
}

struct RandomBlock {
  uint8_t bytes[kRngBlock];
  size_t used = kRngBlock;
  uint64_t forks = 0;
  ~RandomBlock() { secure_wipe(bytes, sizeof bytes); }

  void take(uint8_t* out, size_t n) {
    const uint64_t now = forks_so_far();
    if (forks != now || kRngBlock - used < n) {
      draw_random(bytes, kRngBlock);
      used = 0;
      forks = now;
    }
    std::memcpy(out, bytes + used, n);
    secure_wipe(bytes + used, n);
    used += n;
  }
};

thread_local RandomBlock t_random_block;

}  // namespace

uint64_t Rng::next_u64() {
  uint8_t b[8];
  fill(b);
  uint64_t v;
  std::memcpy(&v, b, 8);
  return v;
}

void OsRng::fill(std::span<uint8_t> out) {
  if (out.size() <= kRngPooledUpTo)
    t_random_block.take(out.data(), out.size());
  else
    draw_random(out.data(), out.size());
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
