/*
 * Stamps trace lines with the monotonic clock, behind a switch read from the environment once.
 */
#include "desktop/shell/trace.h"

#include <time.h>

#include <cstdint>
#include <cstdlib>

#include "base/diag.h"

namespace talvir::desktop::shell {

bool trace_enabled() {
  // An empty value also turns tracing on; later changes to the variable go unseen.
  static const bool enabled = std::getenv("TALVIR_IPC_TRACE") != nullptr;
  return enabled;
}

void trace_point(std::string_view what) {
  if (!trace_enabled()) return;
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  diag::line(diag::kCore, "{} monotonic_ns={}", what, int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec);
}

}  // namespace talvir::desktop::shell
