/*
 * Turns raw text into a cleaned name in a fixed order: decode to scalars with byte offsets, filter
 * out direction controls, trim white space, then check the rest for control characters and size.
 * The result is pieced together from slices of the input, so accepted characters keep their exact
 * bytes. A refusal is an error result, while a name that trims to nothing is a success holding no
 * value. The blank check shares the decoder and the white space table.
 */
#include "core/bridge/state/display_name.h"

#include <cstdint>
#include <vector>

namespace talvir::core::state {

namespace {

struct Scalar {
  char32_t cp;
  size_t offset;  // byte offset of its first byte
  size_t len;
};

// Strict UTF-8 decoding: no overlongs, no surrogates, nothing above U+10FFFF.
std::optional<std::vector<Scalar>> decode_utf8(std::string_view s) {
  std::vector<Scalar> out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    size_t len;
    char32_t cp;
    // Smallest code point that needs this many bytes; a lower decoded value is an overlong form.
    // The bytes C0 AF give 0x2F, below the 0x80 of a two-byte sequence, and are refused.
    char32_t min;
    if (b0 < 0x80) {
      len = 1, cp = b0, min = 0;
    } else if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + len > s.size()) return std::nullopt;
    for (size_t j = 1; j < len; ++j) {
      const auto b = static_cast<uint8_t>(s[i + j]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back({cp, i, len});
    i += len;
  }
  return out;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Embeddings, overrides and isolates: a peer's name holding one would turn
// the text drawn after it, so that one name can pass for another.
bool is_bidi_override(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

}  // namespace

Result<std::optional<std::string>, DisplayNameRefused> validate_display_name(
    std::optional<std::string_view> maybe_text) {
  if (!maybe_text) return std::optional<std::string>{};
  const std::string_view text = *maybe_text;
  auto decoded = decode_utf8(text);
  if (!decoded) return err(DisplayNameRefused{});
  std::vector<Scalar> scalars;
  scalars.reserve(decoded->size());
  for (const Scalar& s : *decoded)
    if (!is_bidi_override(s.cp)) scalars.push_back(s);
  // Trimming precedes the control check because tab and line feed are both white space and control
  // characters: at the ends they are dropped, inside they refuse the name.
  size_t first = 0;
  size_t last = scalars.size();
  while (first < last && is_white_space(scalars[first].cp)) ++first;
  while (last > first && is_white_space(scalars[last - 1].cp)) --last;
  if (first == last) return std::optional<std::string>{};
  std::string out;
  for (size_t i = first; i < last; ++i) {
    if (is_control(scalars[i].cp)) return err(DisplayNameRefused{});
    out.append(text.substr(scalars[i].offset, scalars[i].len));
  }
  if (out.size() > kDisplayNameMaxBytes) return err(DisplayNameRefused{});
  // Counts code points, so a letter followed by a separate combining mark uses two of the 64.
  if (last - first > kDisplayNameMaxChars) return err(DisplayNameRefused{});
  return std::optional<std::string>(std::move(out));
}

bool is_blank(std::string_view text) {
  auto scalars = decode_utf8(text);
  // Text that is not UTF-8 counts as not blank.
  if (!scalars) return false;
  for (const Scalar& s : *scalars)
    if (!is_white_space(s.cp)) return false;
  return true;
}

}  // namespace talvir::core::state
