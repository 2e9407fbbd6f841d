#include "updater/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace talvir::updater {
namespace {

std::atomic<LogLevel> g_level{LogLevel::Info};
std::mutex g_mu;
LogSink& sink() {
  static LogSink* s = new LogSink();
  return *s;
}

constexpr std::string_view kNames[] = {"ERROR", "WARN", "INFO", "DEBUG"};

}  // namespace

void set_log_level(LogLevel max) { g_level.store(max); }

LogSink set_log_sink(LogSink s) {
  std::lock_guard g(g_mu);
  LogSink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

bool log_enabled(LogLevel level) { return level <= g_level.load(); }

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
