// Received frames and the sending rule.
#include "call/owner/testing/owner_fixture.h"

namespace talvir::desktop::call {
namespace intake_test {

using std::chrono::milliseconds;
using testing::SentSignal;

// Drives the owner through the fixture and checks which received frames take effect and when sends
// are repeated. Frames and page actions are posted as jobs, and the results are read from the call
// record, the ledger, the published view and the list of sent signals. Replacing the service's
// send callback scripts the outcomes, and the recorded send times show how long the owner waited
// between attempts.
class IntakeTest : public OwnerFixture {};

TEST_F(IntakeTest, StaleOldEpochAndRepeatedFramesAreDroppedWhileReceivedSeqRises) {
  make_active_caller();
  auto ice = core::call::encode_candidates_payload(
                 std::vector<CallCandidate>{{"candidate:1 1 udp 1 127.0.0.1 9 typ relay", 0, "0"}}, false)
                 .value();
  receive(SignalKind::Ice, ice, 10);
  EXPECT_EQ(session().added.size(), 1u);
  EXPECT_EQ(ctx().call()->received_seq, 10u);

  struct Case {
    const char* name;
    uint64_t seq;
    uint32_t epoch;
    uint64_t received_seq_after;
  };
  // Sequence 10 has been accepted in epoch 0. Sequences 10 and 3 are not higher, so they change
  // nothing. Sequence 11 repeats the payload: it is dropped, yet the mark moves to 11. Sequence 12
  // carries epoch 7, which differs from the call's, and is dropped before the mark moves.
  const Case cases[] = {
      {"same sequence: stale", 10, 0, 10},
      {"lower sequence: stale", 3, 0, 10},
      {"same content, higher sequence: duplicate", 11, 0, 11},
      {"older epoch", 12, 7, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receive(SignalKind::Ice, ice, c.seq, c.epoch);
    EXPECT_EQ(session().added.size(), 1u);
    EXPECT_EQ(ctx().call()->received_seq, c.received_seq_after);
  }
  // An end frame passes whatever its epoch.
  receive(SignalKind::Hangup, core::call::encode_end_payload(1), 13, 7);
  EXPECT_FALSE(ctx().call());
  EXPECT_EQ(view().message, "remote_ended");
}

TEST_F(IntakeTest, EveryReceivedFrameIsLedgeredAndTaken) {
  place_call();
  CallSignalEvent e = offer_event(offer_id, 4);
  e.kind = SignalKind::Ringing;
  e.call_id = call_id();
  e.payload.clear();
  bool taken = false;
  h().post_incoming_frame(e, [&](bool ok) { taken = ok; });
  run();
  EXPECT_TRUE(taken);
  // The frame is the newest entry because handling a ringing frame sends nothing that would be
  // ledgered after it.
  const auto& entry = ctx().ledger().entries().back();
  EXPECT_TRUE(entry.received);
  EXPECT_EQ(entry.sequence, 4u);
  EXPECT_EQ(entry.kind, SignalKind::Ringing);
  EXPECT_EQ(view().message, "peer_ringing");
}

TEST_F(IntakeTest, LedgerAndDigestRingStayBounded) {
  SignalLedger ledger;
  // Sequences 0 to 299 go into 256 places, so the oldest 44 fall out and the front entry is number
  // 44.
  for (uint64_t i = 0; i < 300; ++i) ledger.push({Bytes{1}, {}, i, 0, true, SignalKind::Ice});
  EXPECT_EQ(ledger.entries().size(), SignalLedger::kCapacity);
  EXPECT_EQ(ledger.entries().front().sequence, 44u);

  make_active_caller();
  // The payload byte differs in each frame, so 80 distinct digests compete for 64 places. Ringing
  // has no other effect in an active call, which keeps it open throughout.
  for (uint64_t i = 0; i < 80; ++i) receive(SignalKind::Ringing, Bytes{static_cast<uint8_t>(i)});
  EXPECT_EQ(ctx().call()->seen_digests.size(), kSeenDigestsMax);
}

TEST_F(IntakeTest, ADigestCoversKindEpochAndPayload) {
  Bytes p{1, 2, 3};
  auto base = frame_digest(SignalKind::Answer, 0, p);
  // Each of the next three checks changes one input and leaves the other two alone; the last one
  // rebuilds the same payload in a new buffer.
  EXPECT_NE(base, frame_digest(SignalKind::Offer, 0, p));
  EXPECT_NE(base, frame_digest(SignalKind::Answer, 1, p));
  EXPECT_NE(base, frame_digest(SignalKind::Answer, 0, Bytes{1, 2}));
  EXPECT_EQ(base, frame_digest(SignalKind::Answer, 0, Bytes{1, 2, 3}));
}

// The first send answers RetryAfter(hint); what follows depends on the hint.
TEST_F(IntakeTest, RetryHintsWaitAtLeast120AndGiveUpAbove360) {
  struct Case {
    uint64_t hint;
    size_t offers;
    int64_t waited_ms;
  };
  // Hint, expected number of offers, and the wait between them. 50 is raised to 120, 200 and 360
  // are used as given, and 361 is over the limit, so the call fails after a single offer.
  const Case cases[] = {{50, 2, 120}, {200, 2, 200}, {360, 2, 360}, {361, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hint);
    // The cases share one fixture, so the list is emptied to let entries 0 and 1 be this case's
    // two offers.
    service->sends.clear();
    int calls = 0;
    service->on_send = [&](const OutgoingSignal&, uint64_t) {
      return ++calls == 1 ? SendOutcome::retry_after(c.hint) : SendOutcome::sent();
    };
    place_call();
    auto k = kinds();
    ASSERT_EQ(static_cast<size_t>(std::count(k.begin(), k.end(), SignalKind::Offer)), c.offers);
    if (c.offers == 2) {
      EXPECT_EQ(std::chrono::duration_cast<milliseconds>(service->sends[1].at - service->sends[0].at).count(),
                c.waited_ms);
      EXPECT_EQ(phase(), CallPhase::Outgoing);
    } else {
      EXPECT_EQ(view().message, "transport_failed");
      EXPECT_EQ(k.back(), SignalKind::Cancel);
    }
    service->on_send = nullptr;
    // A case that succeeded leaves its call open, and it must be ended before the next one can be
    // placed.
    if (ctx().call()) h().post_action(CallOverlayAction::CancelOutgoing, id_text());
    run();
  }
}

TEST_F(IntakeTest, TheThirdSendComesExactly360MsAfterTheSecond) {
  int calls = 0;
  service->on_send = [&](const OutgoingSignal&, uint64_t) {
    ++calls;
    // The hint of 10 is raised to 120 for the first wait. The hint of 300 only has to be within
    // the limit, as the second wait is always 360. The failures that follow are final, so the end
    // frame is tried just once.
    return calls <= 2 ? SendOutcome::retry_after(calls == 1 ? 10 : 300) : SendOutcome::failed();
  };
  place_call();
  ASSERT_EQ(service->sends.size(), 4u);  // three OFFER attempts, then the CANCELLED
  auto gap = [&](size_t i) {
    return std::chrono::duration_cast<milliseconds>(service->sends[i].at - service->sends[i - 1].at).count();
  };
  EXPECT_EQ(gap(1), 120);
  EXPECT_EQ(gap(2), 360);
  EXPECT_EQ(view().message, "transport_failed");
  EXPECT_EQ(service->sends[3].signal.kind, SignalKind::Cancel);
}

TEST_F(IntakeTest, CancelOutgoingStopsAResendBeforeTheNextSend) {
  service->on_send = [&](const OutgoingSignal& s, uint64_t) {
    if (s.kind == SignalKind::Offer) {
      // This runs inside the owner's send, so the posted job cannot run yet. The end request it
      // sets at once is what stops the second attempt after the 120 ms wait.
      h().post_action(CallOverlayAction::CancelOutgoing, id_text());  // the page, from its own thread
      return SendOutcome::retry_after(50);
    }
    return SendOutcome::sent();
  };
  place_call();
  EXPECT_EQ(kinds(), (std::vector<SignalKind>{SignalKind::Offer, SignalKind::Cancel}));
  EXPECT_FALSE(ctx().call());
  EXPECT_FALSE(h().end_request());
}

TEST_F(IntakeTest, SendWindowFollowsThePhase) {
  service->grant = RealtimeGrant{"g", 15'000};
  place_call();
  EXPECT_EQ(service->sends[0].time_left_ms, 15'000u);  // FETCHING_MEDIA: until the deadline
  // Only 10,000 ms of the grant's time remain after this, so the 60,000 seen below shows that an
  // end frame does not use the call's deadline.
  advance(5'000);
  receive(SignalKind::Ringing, {});
  h().post_action(CallOverlayAction::EndCurrent, id_text());
  run();
  EXPECT_EQ(service->sends.back().time_left_ms, 60'000u);  // end frames: 60 s
}

TEST_F(IntakeTest, AThirdPartyOfferDuringACallGetsBusyWithSequenceOne) {
  make_active_caller();
  size_t before = service->sends.size();
  incoming_offer(offer_id, 9);
  ASSERT_EQ(service->sends.size(), before + 1);
  const OutgoingSignal& busy = last_sent();
  EXPECT_EQ(busy.kind, SignalKind::Busy);
  EXPECT_EQ(busy.sequence, 1u);
  EXPECT_EQ(busy.call_id, offer_id);
  EXPECT_EQ(core::call::decode_end_payload(busy.payload), 3);
  EXPECT_EQ(phase(), CallPhase::Active);
  // The received offer was ledgered, then forgotten once the busy reply was sent, and the reply
  // itself is never entered.
  for (const auto& e : ctx().ledger().entries()) EXPECT_NE(e.call_id, offer_id);
}

TEST_F(IntakeTest, AFrameOfTheOpenCallFromAnotherScopeIsDroppedAndForgotten) {
  place_call();
  CallSignalEvent e = offer_event(offer_id, 5);
  e.kind = SignalKind::Hangup;
  e.call_id = call_id();
  e.payload = core::call::encode_end_payload(1);
  // The call id and sequence would be accepted; the scope key alone makes the owner drop this
  // hangup.
  e.scope_key = Bytes(48, 0x77);
  post_event(e);
  EXPECT_TRUE(ctx().call());
  for (const auto& entry : ctx().ledger().entries()) EXPECT_NE(entry.scope_key, e.scope_key);
}

}  // namespace intake_test
}  // namespace talvir::desktop::call
