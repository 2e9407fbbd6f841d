#pragma once
// With TALVIR_IPC_TRACE set, one diagnostic line per start-up step and per
// IPC command: "<what> monotonic_ns=N" (CLOCK_MONOTONIC, nanoseconds), which
// bench/window_bench.py reads. Nothing is written otherwise.
#include <string_view>

namespace talvir::desktop::shell {

bool trace_enabled();
void trace_point(std::string_view what);

}  // namespace talvir::desktop::shell
