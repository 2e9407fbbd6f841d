// send_signal of an Offer to its Frame event on the peer through the loopback
// relay: seal, store and post on A; fetch, check, open, store and queue on B;
// B's acknowledgement closes each round. The folders are on disk under
// TMPDIR; the file syncs and renames per signal are counted beside the time.
// Reference, the path before the record was made with its first attempt and
// looked up by its key: 9 fsyncs per signal, 12.2 ms on an unloaded disk
// (63 ms in another measurement), 13.6 ms on tmpfs. With the records in a
// file per record, 6 fsyncs and 2 renames; with the append-only logs, 3 and
// 0: on a loaded machine, sanitizer build, medians of 5, 61-84 ms against
// 38-51 ms on disk, 34.3 ms against 28.8 ms on tmpfs.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "base/fs.h"

#include "core/bridge/queries.h"
#include "core/signalling/call_capability.h"
#include "core/signalling/call_signals.h"
#include "core/signalling/testing/call_fixture.h"
#include "tests/peers/call_inbox.h"

namespace talvir::core {
namespace call_signals_bench {

void BM_OfferToFrameEvent(benchmark::State& state) {
  call_testing::CallPair pair;
  std::string failed = pair.set_up("signal-bench");
  if (!failed.empty() || !publish_call_capability(*pair.a_.b) || !publish_call_capability(*pair.b_.b)) {
    state.SkipWithError(failed.empty() ? "publish failed" : failed.c_str());
    return;
  }
  enable_calls(*pair.a_.b);
  enable_calls(*pair.b_.b);
  auto scope = pair.scope_of(pair.a_, pair.b_);
  OutgoingCallSignal offer;
  offer.call_id = Bytes(16, 0x51);
  offer.kind = 0;
  offer.payload = *call::encode_offer_payload(to_bytes("grant"), "v=0\r\n", 0);
  if (!claim_call_slot(*pair.a_.b, scope, offer.call_id)) {
    state.SkipWithError("claim failed");
    return;
  }
  TalvirBridge& b = *pair.b_.b;
  const auto before = talvir::testing::sync_counts();
  for (auto _ : state) {
    // A's clock is the test's own: keep it at the real time B checks expiry by.
    pair.a_clock_.set_wall_ms(SystemClock::instance().wall_ms());
    ++offer.sequence;
    SignalAnswer sent = send_call_signal_entry(*pair.a_.b, scope, offer, 30'000);
    auto handed = tests::hand_call_items(b, pair.group_);
    auto event = b.calls.wait_call_event_capped(0, true);
    if (sent.code != kSignalSent || !handed || *handed != 1 || !event ||
        !std::holds_alternative<call::FrameEvent>(event->body) || !ack_call_event(b, event->sequence)) {
      state.SkipWithError("offer not delivered");
      break;
    }
  }
  const auto after = talvir::testing::sync_counts();
  const double n = static_cast<double>(state.iterations());
  state.counters["fsyncs_per_signal"] = static_cast<double>(after.fsyncs - before.fsyncs) / n;
  state.counters["renames_per_signal"] = static_cast<double>(after.renames - before.renames) / n;
}
BENCHMARK(BM_OfferToFrameEvent)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(talvir::bench::repetitions(5))
    ->ReportAggregatesOnly(true);

}  // namespace call_signals_bench
}  // namespace talvir::core
