/*
 * Sends each updater log line to the installed sink, or to standard error when there is none. One
 * mutex covers both swapping and writing.
 */
#include "updater/log.h"

#include <cstdio>
#include <mutex>

namespace talvir::updater {
namespace {

// Debug lines are left out.
constexpr LogLevel kMaxLevel = LogLevel::Info;
std::mutex g_mu;
LogSink& sink() {
  static LogSink* s = new LogSink();
  return *s;
}

constexpr std::string_view kNames[] = {"ERROR", "WARN", "INFO", "DEBUG"};

}  // namespace

LogSink set_log_sink(LogSink s) {
  std::lock_guard g(g_mu);
  LogSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

bool log_enabled(LogLevel level) { return level <= kMaxLevel; }

// The sink runs with g_mu held, so it must not call log_line or set_log_sink itself.
void log_line(LogLevel level, std::string_view text) {
  std::lock_guard g(g_mu);
  if (sink()) {
    sink()(level, kLogTarget, text);
    return;
  }
  std::string line = fmt::format("[{} {}] {}\n", kNames[static_cast<size_t>(level)], kLogTarget, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace talvir::updater
