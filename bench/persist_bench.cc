// A page action that changes stored state, on a persistent core over a data
// folder on this machine's disk: the dispatch, its persistence cycle and the
// sealed snapshot written through a temporary file, fsync and rename. Reports
// the median dispatch and the share of it spent in fsync (file and folder).
//
// The data folder is created under $TALVIR_BENCH_DIR, else the system's
// temporary folder; use a real disk, not tmpfs.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include "base/testing/bench_smoke.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/fs.h"
#include "core/bridge/bridge.h"
#include "core/routing/open.h"
#include "core/routing/routing.h"

namespace persist_bench {
namespace fsys = std::filesystem;
using Clock = std::chrono::steady_clock;
using talvir::testing::WriteStep;

struct FsyncTimer {
  Clock::time_point written, renamed;
  Clock::duration in_fsync{};
};
FsyncTimer g_timer;

fsys::path fresh_dir() {
  const char* base = std::getenv("TALVIR_BENCH_DIR");
  std::string tmpl = ((base ? fsys::path(base) : fsys::temp_directory_path()) / "talvir-persist-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

talvir::core::BridgeRef open_core(const fsys::path& dir) {
  talvir::Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  talvir::core::BridgeOptions o;
  o.start_threads = false;
  auto core = talvir::core::open_bridge(dir / "data", key, o);
  if (!core.ok()) std::abort();
  return std::move(core).value();
}

template <class Action>
void run(benchmark::State& state, bool changes) {
  const fsys::path dir = fresh_dir();
  auto core = open_core(dir);
  // Each step is reported right after it completes: the time between the write
  // and the sync step is the file's fsync, between rename and folder sync the
  // folder's.
  auto old = talvir::testing::set_write_fault_injector([](WriteStep s) -> std::optional<talvir::testing::FaultKind> {
    auto now = Clock::now();
    if (s == WriteStep::kTempWrite) g_timer.written = now;
    if (s == WriteStep::kTempSync) g_timer.in_fsync += now - g_timer.written;
    if (s == WriteStep::kRename) g_timer.renamed = now;
    if (s == WriteStep::kDirSync) g_timer.in_fsync += now - g_timer.renamed;
    return std::nullopt;
  });
  std::vector<double> us;
  g_timer.in_fsync = {};
  Clock::duration total{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    talvir::core::dispatch_action(*core, Action{});
    auto d = Clock::now() - t0;
    total += d;
    us.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  talvir::testing::set_write_fault_injector(std::move(old));
  std::sort(us.begin(), us.end());
  if (!us.empty()) state.counters["median_us"] = us[us.size() / 2];
  if (changes && total.count() > 0)
    state.counters["fsync_share"] =
        std::chrono::duration<double>(g_timer.in_fsync).count() / std::chrono::duration<double>(total).count();
  core.reset();
  std::error_code ec;
  fsys::remove_all(dir, ec);
}

// Each toggle changes the stored settings, so every dispatch writes the snapshot.
void BM_DispatchThatChangesStoredState(benchmark::State& state) {
  run<talvir::core::act::ToggleDeleteKeyEnabled>(state, true);
}
// The menu is not stored: the snapshot is built, compared and not written.
void BM_DispatchWithUnchangedSnapshot(benchmark::State& state) { run<talvir::core::act::ToggleMenu>(state, false); }

}  // namespace persist_bench

BENCHMARK(persist_bench::BM_DispatchThatChangesStoredState)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(talvir::bench::min_time(2.0));
BENCHMARK(persist_bench::BM_DispatchWithUnchangedSnapshot)->Unit(benchmark::kMicrosecond);
