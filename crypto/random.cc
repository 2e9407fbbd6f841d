/*
 * Draws random bytes from OsRng; the sized overload allocates, then fills through the other.
 */
#include "crypto/random.h"

#include "base/rng.h"

namespace talvir::crypto {

void random_bytes(std::span<uint8_t> out) { OsRng::instance().fill(out); }

Bytes random_bytes(size_t n) {
  Bytes b(n);
  random_bytes(std::span<uint8_t>(b));
  return b;
}

}  // namespace talvir::crypto
