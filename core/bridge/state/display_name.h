#pragma once
// The one rule for every nickname and display name the client accepts.
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talvir::core::state {

inline constexpr size_t kDisplayNameMaxBytes = 256;
inline constexpr size_t kDisplayNameMaxChars = 64;

struct DisplayNameRefused {
  bool operator==(const DisplayNameRefused&) const = default;
};

// Accepted: the text without bidirectional embeddings, overrides and
// isolates (U+202A..U+202E, U+2066..U+2069), trimmed; or none when nothing is
// left (the name is cleared). Refused: control characters (below U+0020, U+007F..U+009F), more
// than 256 bytes or 64 characters after trimming, or text that is not UTF-8.
Result<std::optional<std::string>, DisplayNameRefused> validate_display_name(std::optional<std::string_view> text);

// True for an empty text or one of Unicode white space only.
bool is_blank(std::string_view text);

}  // namespace talvir::core::state
