// The owner removes one of 10 members through the loopback relay: the
// removal commit built and applied, posted to the nine other mailboxes, and
// the departed member's traces cleared. Each run builds a fresh bench, off
// the clock; the median of the repetitions is the figure to read.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "core/bridge/bridge.h"
#include "core/bridge/shared.h"
#include "core/lifecycle/handlers.h"
#include "tests/peers/peers.h"

namespace removal_bench {

constexpr size_t kMembers = 10;

void BM_RemoveOneOfTen(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    talvir::tests::PeerBench::Options o;
    o.members = kMembers;
    auto made = talvir::tests::PeerBench::create(o);
    if (!made.ok()) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    auto& bench = **made;
    talvir::core::TalvirBridge& owner = bench.core(1);
    *owner.active_entity.lock() = bench.group();
    talvir::core::request_remove_participant(owner, static_cast<uint8_t>(kMembers));
    state.ResumeTiming();
    talvir::core::confirm_remove_participant(owner);
    state.PauseTiming();
    if (talvir::core::current_members(owner, bench.group()).size() != kMembers - 1 ||
        !owner.registry.pending_membership_outbox.lock()->empty())
      state.SkipWithError("the removal did not reach every member");
    made.value().reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RemoveOneOfTen)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(talvir::bench::iterations(3))
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

}  // namespace removal_bench
