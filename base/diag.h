#pragma once
// Diagnostic lines on standard error. Never pass secrets or id values here:
// ids format as "GroupId(<redacted>)".
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace talvir::diag {

inline constexpr std::string_view kCore = "[TALVIR] ";
inline constexpr std::string_view kCall = "[TALVIR_CALL] ";
inline constexpr std::string_view kShade = "[TALVIR_SHADE] ";

void emit(std::string_view prefix, std::string_view text);

template <class... Args>
void line(std::string_view prefix, fmt::format_string<Args...> f, Args&&... args) {
  emit(prefix, fmt::format(f, std::forward<Args>(args)...));
}

// Tests capture lines instead of writing them; returns the previous sink.
using Sink = std::function<void(std::string_view whole_line)>;
Sink set_sink(Sink sink);

}  // namespace talvir::diag
