/*
 * Joins prefix and text and passes the line to the sink, or to standard error if none is set.
 */
#include "base/diag.h"

#include <cstdio>
#include <mutex>

namespace talvir::diag {
namespace {
std::mutex& mu() {
  static std::mutex m;
  return m;
}
Sink& sink() {
  static Sink s;
  return s;
}
}  // namespace

Sink set_sink(Sink s) {
  std::lock_guard<std::mutex> g(mu());
  Sink old = std::move(sink());
  sink() = std::move(s);
  return old;
}

void emit(std::string_view prefix, std::string_view text) {
  std::string whole;
  whole.reserve(prefix.size() + text.size() + 1);
  whole.append(prefix).append(text);
  // Held during the sink call to keep lines apart, so a sink must not call emit() or set_sink()
  // itself.
  std::lock_guard<std::mutex> g(mu());
  if (sink()) {
    sink()(whole);
    return;
  }
  whole.push_back('\n');
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

}  // namespace talvir::diag
