/*
 * Converts bytes to text and back, as hex digits and in two base64 alphabets. The public base64
 * calls only pick an alphabet and a padding rule for one shared encoder and one shared decoder. A
 * decoder answers nullopt for text it refuses and never hands back the part it had read. No state
 * is kept between calls.
 */
#include "base/hex.h"

namespace talvir {
namespace {
constexpr char kHex[] = "0123456789abcdef";
int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string b64_encode(ByteView b, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t v = (uint32_t(b[i]) << 16) | (uint32_t(b[i + 1]) << 8) | b[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = b.size() - i;
  // One byte left fills 8 of the 12 bits of two characters and two bytes fill 16 of the 18 bits of
  // three; the unused low bits stay zero, which b64_decode insists on.
  if (rest) {
    uint32_t v = uint32_t(b[i]) << 16;
    if (rest == 2) v |= uint32_t(b[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<Bytes> b64_decode(std::string_view s, const char* alphabet, bool pad_required) {
  int map[256];
  for (int& m : map) m = -1;
  for (int i = 0; i < 64; ++i) map[static_cast<uint8_t>(alphabet[i])] = i;
  size_t pad = 0;
  if (pad_required && s.size() % 4 != 0) return std::nullopt;
  // At most two '=' are taken off. A third stays in the text and is refused below, since '=' is in
  // neither alphabet.
  while (!s.empty() && s.back() == '=' && pad < 2) {
    s.remove_suffix(1);
    ++pad;
  }
  // A single character beyond a full group carries six bits, too few for a byte.
  if (s.size() % 4 == 1) return std::nullopt;
  // Padding that is present must complete the group even where it is optional: "QQ=" has 2 + 1
  // characters and is refused.
  if (pad && (s.size() + pad) % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = map[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    // Old bits run off the top of the unsigned accumulator harmlessly, because only the low `bits`
    // bits are still wanted.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  // Non-canonical trailing bits mean the text was not produced by an encoder.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}
}  // namespace

std::string hex_encode(ByteView b) {
  std::string out;
  hex_append(out, b);
  return out;
}

void hex_append(std::string& out, ByteView b) {
  const size_t at = out.size();
  out.resize(at + b.size() * 2);
  for (size_t i = 0; i < b.size(); ++i) {
    out[at + 2 * i] = kHex[b[i] >> 4];
    out[at + 2 * i + 1] = kHex[b[i] & 15];
  }
}

std::optional<Bytes> hex_decode(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_val(s[2 * i]), lo = hex_val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string base64_encode(ByteView b) { return b64_encode(b, kB64, true); }
std::string base64url_encode(ByteView b) { return b64_encode(b, kB64Url, false); }
std::optional<Bytes> base64_decode(std::string_view s) { return b64_decode(s, kB64, true); }
std::optional<Bytes> base64url_decode(std::string_view s) { return b64_decode(s, kB64Url, false); }

}  // namespace talvir
