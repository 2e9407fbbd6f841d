#pragma once
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace talvir::crypto {

// Fills out from OpenSSL's DRBG; a failing generator is fatal.
void random_bytes(std::span<uint8_t> out);
Bytes random_bytes(size_t n);

}  // namespace talvir::crypto
