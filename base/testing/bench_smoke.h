#pragma once
// A benchmark run by bench/smoke.sh (TALVIR_BENCH_SMOKE set) only shows that
// it still builds, runs and measures: one repetition, few iterations, the
// small case. Its figures say nothing then.
#include <cstdint>
#include <cstdlib>

namespace talvir::bench {

inline bool smoke() {
  static const bool on = std::getenv("TALVIR_BENCH_SMOKE") != nullptr;
  return on;
}
inline int repetitions(int n) { return smoke() ? 1 : n; }
inline int64_t iterations(int64_t n) { return smoke() ? 1 : n; }
inline double min_time(double secs) { return smoke() ? 0.001 : secs; }
// A size: `full` in a measurement, `small` in a smoke run.
inline int64_t sized(int64_t full, int64_t small) { return smoke() ? small : full; }

}  // namespace talvir::bench
