#pragma once
// The updater's log lines, under the target "freshline::updater". Debug
// lines are off unless a caller turns them on.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace talvir::updater {

inline constexpr std::string_view kLogTarget = "freshline::updater";

enum class LogLevel : uint8_t { Error, Warn, Info, Debug };

// Tests capture lines instead of standard error; returns the previous sink.
using LogSink = std::function<void(LogLevel, std::string_view target, std::string_view text)>;
LogSink set_log_sink(LogSink sink);

bool log_enabled(LogLevel level);
void log_line(LogLevel level, std::string_view text);

template <class... Args>
void log(LogLevel level, fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(level)) log_line(level, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace talvir::updater
