// Joining by code over the loopback relay, persistent cores on the bench:
// from the joiner's submit to its joined state (the owner's admission pass
// answering meanwhile), and the owner's admit_joiner in a group of ten.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/bridge/shared.h"
#include "core/lifecycle/joining.h"
#include "core/lifecycle/rendezvous.h"
#include "tests/peers/peers.h"

namespace talvir::core {
namespace joining_bench {
using namespace std::chrono_literals;
using tests::PeerBench;

constexpr size_t kJoiners = 12;

PeerBench& bench_of(std::unique_ptr<PeerBench>& slot, PeerBench::Options o) {
  if (!slot) {
    auto made = PeerBench::create(std::move(o));
    if (!made.ok()) {
      std::fprintf(stderr, "bench: %s\n", made.error().c_str());
      std::abort();
    }
    slot = std::move(made).value();
    slot->go_online(1);
  }
  return *slot;
}

// One repetition per join: each takes a fresh device and a fresh code.
void BM_SubmitToJoined(benchmark::State& state) {
  static std::unique_ptr<PeerBench> slot;
  static size_t next = 2;
  PeerBench& bench =
      bench_of(slot, {.members = 1, .stepped_clock = true, .spares = kJoiners, .size_limit = 200, .relay_hold = 5s});
  for (auto _ : state) {
    auto code = bench.show_code(1);
    if (!code || next > bench.size()) {
      state.SkipWithError("no code or no device left");
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    LastError status = bench.join_with_code(next++, *code);
    const auto dt = std::chrono::steady_clock::now() - t0;
    if (status != LastError::None) {
      state.SkipWithError("the join did not succeed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(dt).count());
  }
}
BENCHMARK(BM_SubmitToJoined)
    ->Iterations(talvir::bench::iterations(1))
    ->Repetitions(talvir::bench::repetitions(10))
    ->UseManualTime()
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMillisecond);

// Each joiner is removed again, so every admission finds ten members.
void BM_AdmitJoinerAtTenMembers(benchmark::State& state) {
  static std::unique_ptr<PeerBench> slot;
  PeerBench& bench = bench_of(slot, {.members = 10, .spares = 1, .size_limit = 200});
  TalvirBridge& owner = bench.core(1);
  TalvirBridge& joiner = bench.core(11);
  for (auto _ : state) {
    state.PauseTiming();
    auto code = bench.show_code(1);
    // The owner admits only the code's own join identity.
    mls::JoinId join{};
    if (code) {
      const auto digest = lifecycle::join_participant_digest(*code);
      std::copy_n(digest.begin(), join.size(), join.begin());
    }
    auto kp = joiner.mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::CreateKeyPackage{join}); });
    auto* made = std::get_if<mls::KeyPackageMade>(&kp);
    if (!code || !made) {
      state.SkipWithError("no code or no key package");
      break;
    }
    state.ResumeTiming();
    auto outcome = admit_joiner(owner, *code, {}, made->key_package);
    state.PauseTiming();
    if (!std::holds_alternative<admission::Admitted>(outcome)) {
      state.SkipWithError("not admitted");
      break;
    }
    const bool removed = owner.mls->with([&](mls::MlsEngine& e) {
      return mls::remove_member_commit(e, bench.group(), ParticipantId(join)).has_value() &&
             mls::apply_pending_commit(e, bench.group());
    });
    if (!removed || current_members(owner, bench.group()).size() != 10) {
      state.SkipWithError("the joiner was not removed again");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AdmitJoinerAtTenMembers)
    ->Iterations(talvir::bench::iterations(20))
    ->Repetitions(talvir::bench::repetitions(3))
    ->Unit(benchmark::kMillisecond);

}  // namespace joining_bench
}  // namespace talvir::core
