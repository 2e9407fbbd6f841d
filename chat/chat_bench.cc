// Appending rows to one dialog and copying a 10k-row dialog out.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "chat/store.h"

namespace talvir::chat {
namespace chat_bench {

const GroupId kGroup(std::array<uint8_t, 16>{1});
const ParticipantId kMe(std::array<uint8_t, 16>{2});
const ParticipantId kPeer(std::array<uint8_t, 16>{3});
// All rows share this one dialog, so both benchmarks work on a single long history.
const DialogKey kDialog = DialogKey::of(kGroup, kMe, kPeer);
constexpr int kRows = 10'000;

// Each iteration fills a new store from empty to 10,000 rows; building and freeing the store
// happen with the clock paused, so only the appends are timed.
void BM_Append10kRows(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto store = std::make_unique<ChatStore>();
    state.ResumeTiming();
    for (int i = 0; i < kRows; ++i) {
      auto r = store->append_plain(kDialog, kMe, "a message of ordinary length, about sixty bytes",
                                   static_cast<uint64_t>(i));
      benchmark::DoNotOptimize(r);
    }
    state.PauseTiming();
    // Freed here rather than at the end of the scope, where the destructor would run after timing
    // resumes.
    store.reset();
    state.ResumeTiming();
  }
  // Counts rows, not iterations: 3 iterations report 30,000 items.
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_Append10kRows)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

void BM_DialogSnapshot10k(benchmark::State& state) {
  ChatStore store;
  for (int i = 0; i < kRows; ++i)
    (void)store.append_plain(kDialog, kMe, "a message of ordinary length, about sixty bytes", static_cast<uint64_t>(i));
  // Runs once, like the filling, before the timed loop.
  store.clear_journals();
  for (auto _ : state) {
    // `snap` dies at the end of each pass, so the time covers freeing the copy as well as making
    // it.
    auto snap = store.dialog_snapshot(kDialog);
    benchmark::DoNotOptimize(snap.rows.data());
  }
}
BENCHMARK(BM_DialogSnapshot10k)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

}  // namespace chat_bench
}  // namespace talvir::chat
