// Receiver passes over queued 1 KiB messages on the bench: each item is
// fetched and opened, its record and the group state that opened it kept
// for the pass; then the pass's records and states, the chat log and the
// snapshot are written and the items acknowledged.
// Arg 0 is the number of queued messages (64: one pass; 1,000: the 16
// passes a day away leaves), arg 1 keeps the folders on disk (0) or on
// tmpfs (1), where a sync costs next to nothing: the gap between the two is
// the syncs' share. The disk folder is a fresh one under TALVIR_BENCH_DIR,
// else under the working folder (the system's temporary folder may be a
// tmpfs); it goes when the run ends, whichever way. Beside the time, the
// syncs, renames and bytes written per message (the text is 1 KiB). On
// tmpfs the time is the pass's CPU alone; `per_item_at_half_ms_fsync` adds
// its syncs at 0.5 ms each, the figure for a disk whose sync costs that,
// whatever this machine's disk costs. BM_Fsync gives what a sync costs here:
// 4 KiB appended to a file and synced, as the pass's own writes do. The
// passes also replace files and sync folders, which cost more than that:
// `syncs_alone_ms` is the time the same file syncs, renames and folder syncs
// as a run's passes made take made again on their own, in a folder beside
// theirs right after the run (make_alone), the syncs' own time for it.
// `preempted_per_item` counts the times the passes' thread was taken off
// its core while it could have run on; `user_ms`, `system_ms` and
// `waited_ms` split a run's time, so that a gap between disk and tmpfs shows
// whether the disk's waits or processor time make it.
// The relay is the test relay's own program, in a process of its own as a
// real relay is: in the bench's process its serving threads, woken by every
// request, ran first on the receiver's core, and their work counted as the
// client's.
// Reference, the path before records and states were kept per pass, on the
// same machine (unloaded, fsync about 0.5 ms): 4.7 ms per message on disk,
// 7 fsyncs and 3 renames per message.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include "base/testing/bench_smoke.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fs.h"
#include "core/bridge/bridge.h"
#include "tests/peers/peers.h"
#include "tests/servers/relay_process.h"

namespace inbox_bench {

namespace fsys = std::filesystem;

fsys::path disk_folder() {
  if (const char* d = std::getenv("TALVIR_BENCH_DIR"); d && *d) return d;
  return fsys::current_path();
}

// A folder of the run's own, removed with everything in it when it goes.
struct RunFolder {
  explicit RunFolder(const fsys::path& base) {
    std::string tmpl = (base / "talvir-inbox-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path = tmpl;
  }
  ~RunFolder() {
    std::error_code ec;
    if (!path.empty()) fsys::remove_all(path, ec);
  }
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  fsys::path path;
};

// The durable operations of a run's passes, made again on their own with
// nothing between them: the syncs' own time for that run, against which its
// gap over the tmpfs run is set. As the passes make them: each rename
// replaces a file written anew and synced, the other file syncs follow
// appends, and each folder sync follows a change of the folder (a rename
// while there are some, else an append). The bytes are spread evenly over
// the file syncs. Left out: the passes' unlinks, folder creations and reads,
// and their spread over two folders. Zero when an operation failed.
struct DurableOps {
  uint64_t fsyncs = 0, folder_syncs = 0, renames = 0, bytes = 0;
};
std::chrono::steady_clock::duration make_alone(const fsys::path& folder, const DurableOps& ops) {
  const uint64_t file_syncs = ops.fsyncs - std::min(ops.fsyncs, ops.folder_syncs);
  const uint64_t appends = file_syncs - std::min(file_syncs, ops.renames);
  const std::string block(file_syncs == 0 ? 0 : ops.bytes / file_syncs, 'x');
  const std::string dir = folder.string(), appended = dir + "/appended";
  bool failed = false;
  auto write_synced = [&](int fd) {
    failed = failed || fd < 0 || ::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) ||
             ::fsync(fd) != 0;
    if (fd >= 0) ::close(fd);
  };
  uint64_t folder_synced = 0;
  auto sync_folder = [&] {
    if (folder_synced == ops.folder_syncs) return;
    ++folder_synced;
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    failed = failed || fd < 0 || ::fsync(fd) != 0;
    if (fd >= 0) ::close(fd);
  };
  const auto t0 = std::chrono::steady_clock::now();
  for (uint64_t i = 0; i < ops.renames; ++i) {
    const std::string target = dir + "/replaced_" + std::to_string(i % 8);
    write_synced(::open((target + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    failed = failed || ::rename((target + ".tmp").c_str(), target.c_str()) != 0;
    sync_folder();
  }
  for (uint64_t i = 0; i < appends; ++i) {
    write_synced(::open(appended.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    sync_folder();
  }
  while (folder_synced < ops.folder_syncs) sync_folder();
  const auto took = std::chrono::steady_clock::now() - t0;
  return failed ? std::chrono::steady_clock::duration{} : took;
}

// What the passes' thread has used so far: its times taken off its core
// while it could have run on, and its processor time in user code and in the
// kernel.
struct ThreadUse {
  long preempted = 0;
  std::chrono::microseconds user{}, system{};
};
ThreadUse thread_use() {
  rusage u{};
  if (::getrusage(RUSAGE_THREAD, &u) != 0) return {};
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return {u.ru_nivcsw, us(u.ru_utime), us(u.ru_stime)};
}

void BM_ReceiveQueued(benchmark::State& state) {
  const size_t items = static_cast<size_t>(state.range(0));
  RunFolder folder(state.range(1) == 0 ? disk_folder() : fsys::path("/dev/shm"));
  if (folder.path.empty()) {
    state.SkipWithError("no folder for the run");
    return;
  }
  auto relay = talvir::tests::RelayProcess::start(TEST_RELAY_PROGRAM, {"--hold", "0", "--no-wake"});
  if (!relay.ok()) {
    state.SkipWithError(relay.error().c_str());
    return;
  }
  talvir::tests::PeerBench::Options o;
  o.members = 2;
  o.root = folder.path / "peers";
  o.relay_url = (*relay)->base_url();
  auto made = talvir::tests::PeerBench::create(o);
  if (!made.ok()) {
    state.SkipWithError(made.error().c_str());
    return;
  }
  auto& bench = **made;
  const std::string text(1024, 'x');
  uint64_t fsyncs = 0, folder_syncs = 0, renames = 0, written = 0, preempted = 0;
  std::chrono::steady_clock::duration passes{}, alone{};
  std::chrono::microseconds user{}, system{};
  const fsys::path alone_folder = folder.path / "alone";
  std::error_code made_alone;
  fsys::create_directory(alone_folder, made_alone);
  for (auto _ : state) {
    state.PauseTiming();
    for (size_t i = 0; i < items; ++i) bench.send_text(1, 2, text);
    const auto before = talvir::testing::sync_counts();
    const ThreadUse use_before = thread_use();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    size_t taken = 0;
    // A pass takes at most 64 items of a group; the rest wait for the next.
    while (taken < items) {
      const size_t n = bench.step(2);
      if (n == 0) break;
      taken += n;
    }
    passes += std::chrono::steady_clock::now() - t0;
    state.PauseTiming();
    const ThreadUse use_after = thread_use();
    preempted += static_cast<uint64_t>(use_after.preempted - use_before.preempted);
    user += use_after.user - use_before.user;
    system += use_after.system - use_before.system;
    const auto after = talvir::testing::sync_counts();
    const DurableOps made{after.fsyncs - before.fsyncs, after.folder_syncs - before.folder_syncs,
                          after.renames - before.renames, after.bytes_written - before.bytes_written};
    fsyncs += made.fsyncs;
    folder_syncs += made.folder_syncs;
    renames += made.renames;
    written += made.bytes;
    alone += make_alone(alone_folder, made);
    if (taken != items) state.SkipWithError("the passes did not take every item");
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations() * items);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items));
  state.counters["per_item"] = benchmark::Counter(n, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["fsyncs_per_item"] = static_cast<double>(fsyncs) / n;
  state.counters["folder_syncs_per_item"] = static_cast<double>(folder_syncs) / n;
  state.counters["renames_per_item"] = static_cast<double>(renames) / n;
  state.counters["preempted_per_item"] = static_cast<double>(preempted) / n;
  state.counters["bytes_written_per_item"] = static_cast<double>(written) / n;
  const double runs = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
  auto ms_per_run = [&](auto d) { return std::chrono::duration<double, std::milli>(d).count() / runs; };
  state.counters["syncs_alone_ms"] = ms_per_run(alone);
  // The time of a run split three ways: processor time in user code and in
  // the kernel, and the rest, when the thread waited (for the relay, the
  // disk, or a core).
  state.counters["user_ms"] = ms_per_run(user);
  state.counters["system_ms"] = ms_per_run(system);
  state.counters["waited_ms"] = ms_per_run(passes - user - system);
  if (state.range(1) == 1) {
    const double cpu_ms = std::chrono::duration<double, std::milli>(passes).count() / n;
    state.counters["per_item_at_half_ms_fsync"] = (cpu_ms + 0.5 * static_cast<double>(fsyncs) / n) / 1000.0;
  }
}

// One 4 KiB append and its fsync per iteration, in a file of the run's
// folder: the cost of a sync on the disk the passes above write to.
void BM_Fsync(benchmark::State& state) {
  RunFolder folder(state.range(0) == 0 ? disk_folder() : fsys::path("/dev/shm"));
  if (folder.path.empty()) {
    state.SkipWithError("no folder for the run");
    return;
  }
  const std::string file = (folder.path / "synced").string();
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  const std::string block(4096, 'x');
  for (auto _ : state) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write or fsync failed");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_ReceiveQueued)
    ->Args({64, 0})
    ->Args({64, 1})
    ->Iterations(talvir::bench::iterations(10))
    ->Repetitions(talvir::bench::repetitions(3))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReceiveQueued)
    ->Args({talvir::bench::sized(1000, 64), 0})
    ->Args({talvir::bench::sized(1000, 64), 1})
    ->Iterations(talvir::bench::iterations(1))
    ->Repetitions(talvir::bench::repetitions(3))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Fsync)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(talvir::bench::iterations(200))
    ->Repetitions(talvir::bench::repetitions(3))
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
}  // namespace inbox_bench
