// One pump pass after reconnecting that resends 100 Pending rows of one
// dialog: the time per row, to set beside send_message's (sending_bench).
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include <chrono>
#include <string>

#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/receiver/handlers.h"
#include "failure_event/trace.h"
#include "tests/peers/peers.h"

namespace pump_bench {
using talvir::chat::MessageStatus;

constexpr int kRows = 100;

// Each iteration makes its own backlog and clears it in one pass, so the iterations all start from
// a dialog without Pending rows. The core under test is member 1 and the rows go to member 2.
void BM_PumpResend(benchmark::State& state) {
  talvir::tests::PeerBench::Options o;
  o.members = static_cast<size_t>(state.range(0));
  auto made = talvir::tests::PeerBench::create(o);
  if (!made.ok()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  auto& bench = **made;
  auto& a = bench.core(1);
  const auto key = talvir::chat::DialogKey::of(bench.group(), bench.member(1).pid, bench.member(2).pid);
  for (auto _ : state) {
    a.conn.mark_offline(a.clock().mono(), 0.5);
    for (int i = 0; i < kRows; ++i) bench.send_text(1, 2, "a message of ordinary length for the benchmark");
    a.conn.mark_online(a.clock().mono());
    // Queuing the rows and coming back online are done before the clock starts, so only the pass
    // itself is timed.
    const auto t0 = std::chrono::steady_clock::now();
    {
      talvir::failure_event::ScopedSpan trace(
          talvir::failure_event::trace_begin(talvir::failure_event::FailureStage::background_tick));
      talvir::core::pump_pending(a);
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    // The time is divided by the rows: a pass of 0.2 s over 100 rows is reported as 2000
    // microseconds.
    state.SetIterationTime(took.count() / kRows);
    // A pass that lost the connection skips the rows that follow, and its short time would pass
    // for a fast one.
    if (!a.chat->dialogs_with_pending().empty()) {
      state.SkipWithError("rows left Pending");
      return;
    }
  }
  benchmark::DoNotOptimize(a.chat->dialog_rows(key, 1).size());
}
// The argument is the number of members. A row is posted to the members other than the sender, so
// its time grows with the group.
BENCHMARK(BM_PumpResend)
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(talvir::bench::iterations(3))
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace pump_bench
