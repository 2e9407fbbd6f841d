// Intake of one CANDIDATES frame of the open call, with the signal ledger and
// the digest ring already full.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include "base/diag.h"
#include "call/owner/owner.h"
#include "call/owner/testing/scripted.h"

namespace talvir::desktop::call {
namespace owner_bench {

// Measures how long an open outgoing call takes to encode one remote-candidate frame, queue it and
// handle it once its signal history is at capacity. Setup places a call, feeds it an answer, then
// sends 300 filler frames, draining the owner's queue after each step because the next one reads
// state the previous job produced. Frames share one sequence counter, so the timed frames continue
// the numbering of the setup.
void BM_CandidatesIntakeFullLedger(benchmark::State& state) {
  diag::set_sink([](std::string_view) {});
  FakeClock clock;
  FakeRng rng(5);
  auto service = std::make_shared<testing::ScriptedCallService>(clock);
  auto media = std::make_shared<testing::ScriptedMediaFactory>();
  auto owner = new_manual_call_owner(OwnerDeps{service, media, std::make_shared<testing::RecordingPlatform>(),
                                               std::make_shared<testing::RecordingSink>(), &clock, &rng});
  auto scope = core::call::new_call_scope(GroupId::from_bytes(Bytes(16, 1)).value(),
                                          ParticipantId::from_bytes(Bytes(16, 2)).value(),
                                          ParticipantId::from_bytes(Bytes(16, 3)).value());
  Bytes key = core::call::call_scope_key(*scope);
  owner.handle->post_outgoing_requested(key, scope, "Bob", std::nullopt);
  owner.context->run_until_idle();
  // The confirmation needs the id of the call that the preceding request opened, so the snapshot
  // is taken after the queue has drained.
  owner.handle->post_action(CallOverlayAction::ConfirmOutgoing, owner.handle->snapshot_call_state().call_id);
  owner.context->run_until_idle();
  uint64_t seq = 0;
  auto frame = [&](SignalKind kind, Bytes payload) {
    CallSignalEvent e;
    e.scope_key = key;
    e.scope = scope;
    // Read when the frame is built, so a call must be open whenever this helper runs.
    e.call_id = owner.context->call()->call_id;
    e.sequence = ++seq;
    e.kind = kind;
    e.payload = std::move(payload);
    e.received_at_ms = static_cast<uint64_t>(clock.wall_ms());
    return e;
  };
  // Until an answer has been applied, on_remote_candidates merely collects candidates; with it,
  // they can go on to the session.
  owner.handle->post_incoming_frame(frame(SignalKind::Answer, core::call::encode_answer_payload("v=0").value()),
                                    nullptr);
  owner.context->run_until_idle();
  for (int i = 0; i < 300; ++i) {
    // Two bytes keep all 300 payloads distinct: 255 gives {255, 0} and 256 gives {0, 1}.
    Bytes p{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)};
    owner.handle->post_incoming_frame(frame(SignalKind::Ringing, p), nullptr);
    owner.context->run_until_idle();
  }
  if (owner.context->ledger().entries().size() != SignalLedger::kCapacity ||
      owner.context->call()->seen_digests.size() != kSeenDigestsMax)
    state.SkipWithError("ledger or digest ring not full");
  uint64_t n = 0;
  for (auto _ : state) {
    // The counter changes the text each time, so no iteration repeats an earlier payload.
    std::vector<CallCandidate> c{
        {"candidate:" + std::to_string(++n) + " 1 udp 2122260223 127.0.0.1 50000 typ relay", 0, "0"}};
    auto e = frame(SignalKind::Ice, core::call::encode_candidates_payload(c, false).value());
    owner.handle->post_incoming_frame(std::move(e), nullptr);
    owner.context->run_until_idle();
    // Emptied each time so that the scripted session's list does not grow with the iteration
    // count.
    media->last()->added.clear();
  }
}
BENCHMARK(BM_CandidatesIntakeFullLedger)->Repetitions(talvir::bench::repetitions(9))->ReportAggregatesOnly(true);

}  // namespace owner_bench
}  // namespace talvir::desktop::call
