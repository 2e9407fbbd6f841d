// Commit (adding one member) and processing that commit, for groups of 2, 5
// and 10 members, and receiving one application message. Reported as
// medians over repetitions.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/fatal.h"
#include "mls/protocol/group.h"
#include "mls/protocol/testing/memory_storage.h"

namespace talvir::mls::protocol {
namespace group_bench {

// Key packages are both made and validated at this one fixed time, so the result does not depend
// on the clock of the machine running the benchmark.
constexpr uint64_t kNow = 1'700'000'000;

template <class T>
T must(GroupResult<T> r) {
  if (!r) fatal("bench setup: " + r.error().message());
  return std::move(r).value();
}
void must(GroupResult<void> r) {
  if (!r) fatal("bench setup: " + r.error().message());
}

// An owner and one other member (b) in a group of `size`, both at the same
// epoch; every member's leaf is in the tree.
struct BenchGroup {
  SigningIdentity owner_id = SigningIdentity::generate(Bytes(16, 1));
  SigningIdentity b_id = SigningIdentity::generate(Bytes(16, 2));
  std::optional<Group> owner;
  std::optional<Group> b;
  // Holds b's state as the constructor left it, so that a benchmark can load a fresh b at that
  // epoch as often as it needs.
  MemoryGroupStorage b_storage;
  // Starts at 3 because identities filled with 1 and 2 belong to the owner and b.
  uint8_t next_tag = 3;

  explicit BenchGroup(int size) {
    const Bytes gid(16, 0x77);
    owner.emplace(must(Group::create(gid, owner_id)));
    MemoryKeyPackageStore b_kps;
    auto out = must(owner->commit(CommitRequest{{must(create_key_package(b_id, kNow, b_kps))}, {}, false}, kNow));
    must(owner->apply_pending_commit());
    b.emplace(must(Group::join(std::get<Welcome>(out.welcome->message), gid, b_id, b_kps)));
    // Starts at 2 because the owner and b are already members: size 5 runs this three times and
    // ends at epoch 4, size 2 skips it. b processes each commit to stay in the owner's epoch.
    for (int i = 2; i < size; ++i) {
      auto more = must(owner->commit(CommitRequest{{fresh_key_package()}, {}, false}, kNow));
      must(owner->apply_pending_commit());
      must(b->process(more.commit));
    }
    must(b->store(b_storage));
  }

  KeyPackage fresh_key_package() {
    // The signing identity is dropped on return, so these members exist only as leaves and never
    // send.
    auto id = SigningIdentity::generate(Bytes(16, next_tag++));
    return must(make_key_package(id, kNow)).key_package;
  }
};

void BM_CommitAddOne(benchmark::State& state) {
  BenchGroup g(static_cast<int>(state.range(0)));
  KeyPackage kp = g.fresh_key_package();
  for (auto _ : state) {
    auto out = g.owner->commit(CommitRequest{{kp}, {}, false}, kNow);
    if (!out) state.SkipWithError("commit failed");
    benchmark::DoNotOptimize(out);
    // The commit is discarded, not applied, so each iteration adds the same key package to the
    // same tree at the same epoch.
    g.owner->clear_pending_commit();
  }
}

void BM_ProcessAddOne(benchmark::State& state) {
  BenchGroup g(static_cast<int>(state.range(0)));
  auto out = must(g.owner->commit(CommitRequest{{g.fresh_key_package()}, {}, false}, kNow));
  for (auto _ : state) {
    state.PauseTiming();
    // Processing the commit moves b to the next epoch, where the same commit would be refused, so
    // each iteration starts from the stored state.
    auto b = must(Group::load(g.b_storage, g.owner->group_id(), g.b_id));
    state.ResumeTiming();
    auto r = b.process(out.commit);
    if (!r) state.SkipWithError("process failed");
    benchmark::DoNotOptimize(r);
  }
}

// b opens one application message of the owner's (the sending is not timed).
void BM_ProcessApplication(benchmark::State& state) {
  BenchGroup g(static_cast<int>(state.range(0)));
  const Bytes text(100, 0x41);
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs a new message, since opening one spends the key of its generation.
    auto m = must(g.owner->encrypt_application(text));
    state.ResumeTiming();
    auto r = g.b->process(m);
    if (!r) state.SkipWithError("process failed");
    benchmark::DoNotOptimize(r);
  }
}

// The argument is the group size before the add, so 10 measures growing to 11 members.
BENCHMARK(BM_CommitAddOne)
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(talvir::bench::repetitions(10))
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ProcessAddOne)
    ->Arg(2)
    ->Arg(5)
    ->Arg(10)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(talvir::bench::repetitions(10))
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ProcessApplication)
    ->Arg(2)
    ->Arg(10)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(talvir::bench::repetitions(10))
    ->ReportAggregatesOnly(true);

}  // namespace group_bench
}  // namespace talvir::mls::protocol
