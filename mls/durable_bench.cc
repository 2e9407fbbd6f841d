// commit_incoming of a 1 KiB message with one 4 KiB state write: four
// atomic writes (record, state, record again), each with a file and a folder
// fsync. The fsync share is measured from the write steps' own timings.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/fs.h"
#include "mls/durable.h"

namespace talvir::mls {
namespace durable_bench {
using Clock = std::chrono::steady_clock;

void BM_CommitIncoming(benchmark::State& st) {
  const char* base = getenv("TALVIR_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/talvir-mls-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    st.SkipWithError("no temporary directory");
    return;
  }
  const std::filesystem::path dir = tmpl;
  auto store = std::move(MlsFileStore::create(dir, Bytes(32, 7))).value();
  MlsGroupStorage storage(store.copy());
  storage.store().share_transaction_slot(store);
  const Bytes group(16, 1);
  const GroupId gid = *GroupId::from_bytes(group);
  const ParticipantId sender = *ParticipantId::from_bytes(Bytes(16, 2));
  const SecretBytes state(Bytes(4096, 0x33));
  const SecretBytes plaintext(Bytes(1024, 0x44));
  const std::string key(64, 'a');

  // Time between a step's end and the next: the file fsync follows the
  // temporary write, the folder fsync follows the rename.
  Clock::duration synced{};
  Clock::time_point mark;
  auto old = talvir::testing::set_write_fault_injector([&](talvir::testing::WriteStep s) {
    auto now = Clock::now();
    using talvir::testing::WriteStep;
    if (s == WriteStep::kTempSync || s == WriteStep::kDirSync) synced += now - mark;
    mark = Clock::now();
    return std::optional<talvir::testing::FaultKind>();
  });
  Clock::duration total{};
  for (auto _ : st) {
    auto t0 = Clock::now();
    if (!begin_mls_transaction(store).ok() || !storage.write_state(group, state).ok() ||
        !commit_incoming(store, key, gid, sender, plaintext).ok()) {
      st.SkipWithError("commit failed");
      break;
    }
    total += Clock::now() - t0;
  }
  talvir::testing::set_write_fault_injector(std::move(old));
  st.counters["fsync_share"] = total.count() ? double(synced.count()) / double(total.count()) : 0.0;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CommitIncoming)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace durable_bench
}  // namespace talvir::mls
