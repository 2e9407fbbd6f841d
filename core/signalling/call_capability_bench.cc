// ensure_call_capability against the loopback call service on the relay's
// listener, with both devices' tokens cached.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "core/signalling/call_capability.h"
#include "core/signalling/testing/call_fixture.h"

namespace talvir::core {
namespace call_capability_bench {

// Everything up to the loop is untimed: b_ publishes so that a_ has an entry to verify, and one
// full ensure runs before the first measured call.
void BM_EnsureCallCapability(benchmark::State& state) {
  call_testing::CallPair pair;
  std::string failed = pair.set_up("bench");
  if (!failed.empty() || !publish_call_capability(*pair.b_.b) ||
      !ensure_call_capability(*pair.a_.b, pair.scope_of(pair.a_, pair.b_))) {
    // An empty text from set_up means the pair came up, so the publish or the first ensure was
    // what failed.
    state.SkipWithError(failed.empty() ? "ensure failed" : failed.c_str());
    return;
  }
  auto scope = pair.scope_of(pair.a_, pair.b_);
  for (auto _ : state) {
    bool ok = ensure_call_capability(*pair.a_.b, scope);
    if (!ok) state.SkipWithError("ensure failed");
    // Keeps the result observable, so the call's outcome is not optimised away.
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_EnsureCallCapability)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

}  // namespace call_capability_bench
}  // namespace talvir::core
