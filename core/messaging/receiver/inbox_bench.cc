// One receiver pass over 64 queued 1 KiB messages on the bench: each item is
// fetched, opened into its durable record, stored and its record removed;
// then the chat log and snapshot are written and the items acknowledged.
// Arg 0 keeps the folders on disk, arg 1 on tmpfs, where a sync costs next
// to nothing: the gap between the two is the syncs' share of the pass.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.h"
#include "core/bridge.h"
#include "core/handlers.h"
#include "tests/peers/peers.h"

namespace inbox_bench {

constexpr size_t kItems = 64;

void BM_ReceivePassOf64(benchmark::State& state) {
  namespace fsys = std::filesystem;
  const fsys::path base = state.range(0) == 0 ? fsys::temp_directory_path() : fsys::path("/dev/shm");
  const fsys::path root = base / ("talvir-inbox-bench-" + std::to_string(::getpid()));
  talvir::tests::PeerBench::Options o;
  o.members = 2;
  o.root = root;
  auto made = talvir::tests::PeerBench::create(o);
  if (!made.ok()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  auto& bench = **made;
  const std::string text(1024, 'x');
  uint64_t syncs = 0;
  auto old = talvir::testing::set_write_fault_injector([&](talvir::testing::WriteStep s) {
    using talvir::testing::WriteStep;
    if (s == WriteStep::kTempSync || s == WriteStep::kDirSync || s == WriteStep::kAppendSync) ++syncs;
    return std::optional<talvir::testing::FaultKind>{};
  });
  uint64_t synced = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < kItems; ++i) bench.send_text(1, 2, text);
    const uint64_t before = syncs;
    state.ResumeTiming();
    const size_t taken = bench.step(2);
    state.PauseTiming();
    synced += syncs - before;
    if (taken != kItems) state.SkipWithError("the pass did not take every item");
    state.ResumeTiming();
  }
  talvir::testing::set_write_fault_injector(std::move(old));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
  state.counters["per_item"] = benchmark::Counter(static_cast<double>(state.iterations() * kItems),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["file_syncs_per_item"] =
      static_cast<double>(synced) / static_cast<double>(state.iterations() * kItems);
  made.value().reset();
  std::error_code ec;
  fsys::remove_all(root, ec);
}
BENCHMARK(BM_ReceivePassOf64)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->UseRealTime();

}  // namespace inbox_bench
