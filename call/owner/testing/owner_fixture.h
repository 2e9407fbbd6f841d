/*
 * Gives tests one call owner that runs only when told to, with every collaborator open for
 * scripting. The helpers post a user action, a peer frame or a media report and then run the owner
 * until idle, so a test can check view(), kinds() or logs straight afterwards. Larger helpers
 * chain smaller ones, up to make_active_caller and make_active_callee. Time stands still until
 * advance() moves it.
 */
#pragma once
// One call owner without its thread, on a fake clock, with scripted handles;
// helpers bring a call to a given phase from either side.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/diag.h"
#include "call/owner/owner.h"
#include "call/owner/testing/scripted.h"

namespace talvir::desktop::call {

class OwnerFixture : public ::testing::Test {
 public:
  OwnerFixture() {
    owner = new_manual_call_owner(OwnerDeps{service, media, platform, sink, &clock, &rng});
    GroupId g = GroupId::from_bytes(Bytes(16, 0x61)).value();
    ParticipantId me = ParticipantId::from_bytes(Bytes(16, 0x0a)).value();
    ParticipantId peer = ParticipantId::from_bytes(Bytes(16, 0x0b)).value();
    scope = core::call::new_call_scope(g, me, peer);
    key = core::call::call_scope_key(*scope);
    previous_sink_ = diag::set_sink([this](std::string_view l) { logs.emplace_back(l); });
  }
  // The installed sink captures this, so it has to be replaced before logs is destroyed.
  ~OwnerFixture() override { diag::set_sink(previous_sink_); }

  OwnerContext& ctx() { return *owner.context; }
  const CallOwnerHandle& h() { return *owner.handle; }
  void run() { ctx().run_until_idle(); }
  // Moves the clock on by ms, running every job that falls due on the way.
  void advance(int64_t ms) {
    MonoTime end = clock.mono() + std::chrono::milliseconds(ms);
    run();
    // The deadline is read afresh on each pass because a job may schedule another. For
    // advance(100), a job due at 30 that sets one for 60 has both run at their own times, and a
    // job due exactly at 100 still runs.
    for (auto next = ctx().next_deadline(); next && *next <= end; next = ctx().next_deadline()) {
      if (*next > clock.mono())
        clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock.mono()));
      run();
    }
    if (end > clock.mono()) clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(end - clock.mono()));
    run();
  }
  CallStateView view() { return h().snapshot_call_state(); }
  CallPhase phase() { return static_cast<CallPhase>(view().phase); }
  std::string id_text() { return view().call_id.value_or(""); }
  // Needs an open call. Likewise session() needs a started media session and last_sent() at least
  // one send.
  CallIdBytes call_id() { return ctx().call()->call_id; }
  testing::ScriptedMediaSession& session() { return *media->last(); }
  std::vector<SignalKind> kinds() { return service->sent_kinds(); }
  const OutgoingSignal& last_sent() { return service->sends.back().signal; }

  // Caller.
  void tap() {
    h().post_outgoing_requested(key, scope, "Bob", std::nullopt);
    run();
  }
  void confirm() {
    h().post_action(CallOverlayAction::ConfirmOutgoing, id_text());
    run();
  }
  void place_call() {
    tap();
    confirm();
  }
  void answer_from_peer() { receive(SignalKind::Answer, core::call::encode_answer_payload("v=0 peer answer").value()); }
  void make_active_caller() {
    place_call();
    answer_from_peer();
    // Connectivity is reported only after the answer has been handled; run() then lets the owner
    // act on the report.
    session().connect();
    run();
  }

  // Callee.
  CallIdBytes offer_id{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01};
  // The default sequence 1 matches the initial peer_seq, so the next frame from receive() carries
  // 2.
  CallSignalEvent offer_event(CallIdBytes id, uint64_t seq = 1) {
    CallSignalEvent e;
    e.scope_key = key;
    e.scope = scope;
    e.peer_name = "Bob";
    std::string grant = "grant-from-offer";
    e.payload = core::call::encode_offer_payload(ByteView(reinterpret_cast<const uint8_t*>(grant.data()), grant.size()),
                                                 "v=0 peer offer", 0)
                    .value();
    e.call_id = id;
    e.sequence = seq;
    e.kind = SignalKind::Offer;
    e.received_at_ms = static_cast<uint64_t>(clock.wall_ms());
    return e;
  }
  void post_event(CallSignalEvent e) {
    h().post_incoming_frame(std::move(e), nullptr);
    run();
  }
  void incoming_offer(CallIdBytes id, uint64_t seq = 1) { post_event(offer_event(id, seq)); }
  void incoming_offer_default() { incoming_offer(offer_id); }
  void answer_incoming() {
    h().post_action(CallOverlayAction::AnswerIncoming, id_text());
    run();
  }
  void make_active_callee() {
    incoming_offer(offer_id);
    answer_incoming();
    session().connect();
    run();
  }

  // A frame of the open call from the peer.
  void receive(SignalKind kind, Bytes payload, std::optional<uint64_t> seq = std::nullopt, uint32_t epoch = 0) {
    CallSignalEvent e;
    e.scope_key = key;
    e.scope = scope;
    e.peer_name = "Bob";
    e.payload = std::move(payload);
    // With no call open the frame carries offer_id, so a test can send a frame for a call that has
    // ended or was never offered.
    e.call_id = ctx().call() ? ctx().call()->call_id : offer_id;
    // value_or evaluates its argument even when seq is given, so peer_seq moves on each time. From
    // 1, an explicit 10 leaves it at 10 and the next default is 11; an explicit 1 leaves it at 2
    // and the next default is 3.
    e.sequence = seq.value_or(++peer_seq);
    if (seq) peer_seq = std::max(peer_seq, *seq);
    e.media_epoch = epoch;
    e.kind = kind;
    e.received_at_ms = static_cast<uint64_t>(clock.wall_ms());
    post_event(std::move(e));
  }

  // The owner holds pointers to clock and rng. Both are declared before it, so they are destroyed
  // after it.
  FakeClock clock;
  FakeRng rng{3};
  std::shared_ptr<testing::ScriptedCallService> service = std::make_shared<testing::ScriptedCallService>(clock);
  std::shared_ptr<testing::ScriptedMediaFactory> media = std::make_shared<testing::ScriptedMediaFactory>();
  std::shared_ptr<testing::RecordingPlatform> platform = std::make_shared<testing::RecordingPlatform>();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  ManualCallOwner owner;
  core::call::CallScopeRef scope;
  Bytes key;
  uint64_t peer_seq = 1;
  std::vector<std::string> logs;

 private:
  diag::Sink previous_sink_;
};

}  // namespace talvir::desktop::call
