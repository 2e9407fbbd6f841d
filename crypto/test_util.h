#pragma once
// Helpers for this folder's tests only.
#include <string_view>

#include "base/bytes.h"
#include "base/fatal.h"
#include "base/hex.h"

namespace talvir::crypto::testing {

inline Bytes hex(std::string_view s) {
  auto b = hex_decode(s);
  if (!b) fatal("bad hex literal in test");
  return *b;
}

}  // namespace talvir::crypto::testing
