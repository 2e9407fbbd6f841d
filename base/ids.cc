/*
 * Writes 16 bytes as hyphenated UUID text and reads that text back, with the hex helpers doing the
 * digits.
 */
#include "base/ids.h"

namespace talvir {

std::string uuid_text(const std::array<uint8_t, 16>& b) {
  std::string hex = hex_encode(ByteView(b.data(), b.size()));
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 32; ++i) {
    // These count hex digits, so the hyphens land at output offsets 8, 13, 18 and 23, where
    // parse_uuid_text expects them.
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += hex[i];
  }
  return out;
}

std::optional<std::array<uint8_t, 16>> parse_uuid_text(std::string_view s) {
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return std::nullopt;
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < s.size(); ++i)
    if (i != 8 && i != 13 && i != 18 && i != 23) hex += s[i];
  auto bytes = hex_decode(hex);
  if (!bytes) return std::nullopt;
  std::array<uint8_t, 16> out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

}  // namespace talvir
