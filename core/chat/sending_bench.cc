// send_message on the bench: one encryption, then one post per other member.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "core/bridge/bridge.h"
#include "core/chat/handlers.h"
#include "tests/peers/peers.h"

namespace sending_bench {

// Each iteration also adds one more row to the same dialog, so the store grows while the timing
// runs.
void BM_SendMessage(benchmark::State& state) {
  talvir::tests::PeerBench::Options o;
  o.members = static_cast<size_t>(state.range(0));
  auto made = talvir::tests::PeerBench::create(o);
  if (!made.ok()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  auto& bench = **made;
  // send_message returns at once unless slot 2 is the open dialog; without this the loop would
  // time an early return.
  bench.open_dialog(1, 2);
  for (auto _ : state) talvir::core::send_message(bench.core(1), 2, "a message of ordinary length for the benchmark");
}
BENCHMARK(BM_SendMessage)
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

}  // namespace sending_bench
