// The engine's costs that users feel: one message out and in (encrypt,
// then a durable receive and its acknowledgement) in a group of ten, one
// durable receive alone, and opening a data folder of 100 groups.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include "base/testing/bench_smoke.h"

#include <filesystem>

#include "base/fs.h"
#include "mls/protocol_engine.h"

namespace talvir::mls {
namespace protocol_engine_bench {

std::filesystem::path temp_dir() {
  // The folders can be moved to another disk through the environment, which matters because the
  // figures below include file writes and syncs.
  const char* base = getenv("TALVIR_BENCH_DIR");
  std::string tmpl = std::string(base ? base : "/tmp") + "/talvir-engine-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) return {};
  return tmpl;
}

std::unique_ptr<ProtocolEngine> open_in(const std::filesystem::path& dir) {
  // One fixed key for every opening is what lets BM_OpenHundredGroups read back the groups it
  // stored through an earlier engine.
  return std::move(ProtocolEngine::open(dir, Bytes(32, 9), true)).value();
}

void BM_EncryptAndReceive1KiBAtTenMembers(benchmark::State& st) {
  const auto root = temp_dir();
  auto a = open_in(root / "a");
  auto b = open_in(root / "b");
  const GroupId g(random_id());
  if (!a->create_group(g, ParticipantId(random_id())).ok()) return st.SkipWithError("create");
  std::vector<std::unique_ptr<ProtocolEngine>> others;
  for (int i = 1; i < 10; ++i) {
    // The measured receiver b is the first joiner, and the eight after it go into `others`; with a
    // as the creator that makes ten members.
    ProtocolEngine& joiner = i == 1 ? *b : *others.emplace_back(open_in(root / std::to_string(i)));
    const JoinId j = random_id();
    auto added = a->add_member(g, joiner.create_key_package(j).value()).value();
    // From the second addition on, b has to take in the commit to stay at a's epoch. The other
    // joiners are not kept up to date, as only a and b exchange messages in the timed loop.
    if (i > 1 && !b->external_commit(g, added.commit, MembershipRoles::Group).ok()) return st.SkipWithError("commit");
    if (!joiner.join_group(added.welcome, g, j).ok()) return st.SkipWithError("join");
  }
  const Bytes plain(1024, 0x61);
  const std::string key(64, 'e');
  // A round is one encryption by a, then intent, begin and acknowledgement by b. The
  // acknowledgement settles the record within the round, so one delivery key serves them all.
  for (auto _ : st) {
    auto ct = a->begin_outbound(g, plain);
    if (!ct.ok() || !b->set_incoming_intent(key, g).ok()) return st.SkipWithError("encrypt");
    auto in = b->incoming_begin(g, *ct);
    if (!in.ok() || !*in || !b->incoming_ack(key).ok()) return st.SkipWithError("receive");
  }
  a.reset();
  b.reset();
  others.clear();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_EncryptAndReceive1KiBAtTenMembers)->Unit(benchmark::kMillisecond)->UseRealTime();

// One received 1 KiB message made durable and handled: intent, begin, ack.
// Counts the fsyncs (file and folder) per message.
void BM_Receive1KiBDurably(benchmark::State& st) {
  const auto root = temp_dir();
  auto a = open_in(root / "a");
  auto b = open_in(root / "b");
  const GroupId g(random_id());
  const JoinId j = random_id();
  if (!a->create_group(g, ParticipantId(random_id())).ok()) return st.SkipWithError("create");
  auto added = a->add_member(g, b->create_key_package(j).value()).value();
  if (!b->join_group(added.welcome, g, j).ok()) return st.SkipWithError("join");
  const Bytes plain(1024, 0x61);
  const std::string key(64, 'e');
  uint64_t fsyncs = 0;
  // The fault injector serves as a probe here: it counts the three sync steps and returns no
  // fault, so the writes go on as usual.
  auto old = talvir::testing::set_write_fault_injector([&](talvir::testing::WriteStep s) {
    using talvir::testing::WriteStep;
    if (s == WriteStep::kTempSync || s == WriteStep::kDirSync || s == WriteStep::kAppendSync) ++fsyncs;
    return std::optional<talvir::testing::FaultKind>{};
  });
  for (auto _ : st) {
    // The sender's encryption stays outside the timing, and `before` is read after it, so neither
    // its time nor its syncs count as the receiver's.
    st.PauseTiming();
    auto ct = a->begin_outbound(g, plain);
    if (!ct.ok()) return st.SkipWithError("encrypt");
    const uint64_t before = fsyncs;
    st.ResumeTiming();
    if (!b->set_incoming_intent(key, g).ok()) return st.SkipWithError("intent");
    auto in = b->incoming_begin(g, *ct);
    if (!in.ok() || !*in || !b->incoming_ack(key).ok()) return st.SkipWithError("receive");
    st.PauseTiming();
    // The counter is overwritten in each round, so the report shows the syncs of the last message
    // and not a sum.
    st.counters["fsyncs"] = double(fsyncs - before);
    st.ResumeTiming();
  }
  talvir::testing::set_write_fault_injector(std::move(old));
  a.reset();
  b.reset();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_Receive1KiBDurably)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

void BM_OpenHundredGroups(benchmark::State& st) {
  const auto dir = temp_dir();
  {
    // The inner scope closes the engine that made the groups before the first timed opening.
    auto e = open_in(dir);
    for (int i = 0; i < 100; ++i) {
      if (!e->create_group(GroupId(random_id()), ParticipantId(random_id())).ok()) return st.SkipWithError("create");
    }
  }
  for (auto _ : st) {
    auto e = open_in(dir);
    // A group whose files do not read is left out without failing the opening, so the count guards
    // against timing a smaller load.
    if (e->group_ids().size() != 100) return st.SkipWithError("groups");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenHundredGroups)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace protocol_engine_bench
}  // namespace talvir::mls
