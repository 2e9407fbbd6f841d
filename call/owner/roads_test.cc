// The caller's and the callee's roads, activation, candidates, reconnection
// and the ends.
#include "call/owner/testing/owner_fixture.h"

namespace talvir::desktop::call {
namespace roads_test {

using std::chrono::milliseconds;

// Drives the call owner through whole calls with a scripted service, platform and media session,
// for both the calling and the called side. A test arranges its conditions, starts a call with a
// tap or an incoming offer, feeds in signals, session events and time, then checks phase, view
// message, sent signals, stages and logs. Posted actions and session events need run() before
// their effect can be checked. Time is the fixture's own clock, so deadlines are tested to the
// millisecond. Media behaviour is set through configure before the call creates its session, and
// table tests reuse one fixture, restoring it after each case.
class RoadsTest : public OwnerFixture {
 protected:
  int64_t ms_since(MonoTime t) { return std::chrono::duration_cast<milliseconds>(clock.mono() - t).count(); }
  // Gives one number for each Ice signal sent, in sending order. A frame that carries just the end
  // mark counts as 0, so {8, 3, 0} means two batches and then the end. Each Ice payload has to
  // decode, as the result is dereferenced directly.
  std::vector<size_t> candidate_counts() {
    std::vector<size_t> out;
    for (const auto& s : service->sends)
      if (s.signal.kind == SignalKind::Ice)
        out.push_back(core::call::decode_candidates_payload(s.signal.payload)->candidates.size());
    return out;
  }
};

// ---- outgoing ----

TEST_F(RoadsTest, TapShowsConfirmationAndASecondTapIsIgnored) {
  tap();
  EXPECT_EQ(phase(), CallPhase::ConfirmOutgoing);
  EXPECT_EQ(view().peer_name, "Bob");
  EXPECT_TRUE(ctx().call()->outgoing);
  EXPECT_TRUE(service->has_stage(CallStage::outgoing_requested));
  // The instance tells the same call from a replacement: a second call to Bob would show the same
  // phase and name, but not the same number.
  uint64_t instance = ctx().call()->instance;
  tap();
  EXPECT_EQ(ctx().call()->instance, instance);
  EXPECT_EQ(logs.back(), "[TALVIR_CALL] outgoing_requested ignored busy");
  EXPECT_TRUE(service->sends.empty());
}

// Each case breaks one step on the way to a sent offer. The outcome has the same shape wherever
// the break is: no call left, Cancel as the last signal, the slot free, and FetchingMedia as the
// logged stage. Cancel goes out even where no offer was sent before it.
TEST_F(RoadsTest, FailuresWhilePlacingACallEndItWithCancelled) {
  struct Case {
    const char* name;
    void (*arrange)(RoadsTest&);
    const char* reason;
  };
  const Case cases[] = {
      {"capability", [](RoadsTest& t) { t.service->capability = false; }, "incompatible"},
      {"slot taken", [](RoadsTest& t) { t.service->claim_ok = false; }, "busy"},
      {"telecom", [](RoadsTest& t) { t.platform->allow = false; }, "telecom_denied"},
      {"admit", [](RoadsTest& t) { t.platform->admit_out = false; }, "telecom_denied"},
      {"no grant", [](RoadsTest& t) { t.service->grant.reset(); }, "transport_failed"},
      {"ttl 0",
       [](RoadsTest& t) {
         // A grant that exists but has no lifetime ends the call with the same reason as no grant
         // at all.
         t.service->grant = RealtimeGrant{"g", 0};
       },
       "transport_failed"},
      {"no turn", [](RoadsTest& t) { t.service->turn.reset(); }, "transport_failed"},
      {"no session", [](RoadsTest& t) { t.media->fail = true; }, "media_failed"},
      {"offer failed",
       [](RoadsTest& t) {
         t.media->configure = [](testing::ScriptedMediaSession& s) { s.offer = err(std::string("x")); };
       },
       "media_failed"},
      {"blank offer",
       [](RoadsTest& t) {
         // An offer of nothing but whitespace counts as a media failure, although the session
         // reported success.
         t.media->configure = [](testing::ScriptedMediaSession& s) { s.offer = std::string(" \r\n"); };
       },
       "media_failed"},
      {"send failed",
       [](RoadsTest& t) {
         // Just the Offer fails; other kinds succeed, so the Cancel that follows can still go out.
         t.service->on_send = [](const OutgoingSignal& s, uint64_t) {
           return s.kind == SignalKind::Offer ? SendOutcome::failed() : SendOutcome::sent();
         };
       },
       "transport_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    place_call();
    EXPECT_FALSE(ctx().call());
    EXPECT_EQ(view().message, c.reason);
    EXPECT_EQ(last_sent().kind, SignalKind::Cancel);
    EXPECT_FALSE(service->active_call);  // the slot is released whatever happened
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        std::string("[TALVIR_CALL] fail reason=") + c.reason + " stage=FetchingMedia"),
              logs.end());
    *service = testing::ScriptedCallService(clock);
    *platform = testing::RecordingPlatform();
    // Service and platform are replaced whole, but media keeps its object, so each field a case
    // changes must be put back by hand here. A new case that touches another media field needs its
    // own line, or it leaks into the next case.
    media->fail = false;
    media->configure = nullptr;
  }
}

// The allowance is the smaller of the grant's ttl and 60,000 ms: 90,000 becomes 60,000, while
// 15,000 stays. It runs from before the offer is ready, so time spent preparing the offer is taken
// from the time left to ring.
TEST_F(RoadsTest, GrantTtlCapsTheDeadlineAndArmsTheNoAnswerTimer) {
  struct Case {
    uint64_t ttl;
    uint64_t allowance;
  };
  for (const Case c : {Case{90'000, 60'000}, Case{15'000, 15'000}}) {
    SCOPED_TRACE(c.ttl);
    service->grant = RealtimeGrant{"g", c.ttl};
    // Holding the session's reply lets time pass between the grant and the finished offer;
    // otherwise both would fall on the same instant.
    media->configure = [](testing::ScriptedMediaSession& s) { s.hold_replies = true; };
    place_call();
    EXPECT_EQ(ctx().call()->allowance_ms, c.allowance);
    advance(1'000);  // the offer is ready a second later
    session().release_replies();
    run();
    ASSERT_EQ(phase(), CallPhase::Outgoing);
    MonoTime sent = clock.mono();
    // With a ttl of 15,000, 1,000 ms are already gone. Another 13,999 reach 14,999, where the call
    // still waits, and the last 1 ms ends it, 14,000 ms after the offer was sent.
    advance(static_cast<int64_t>(c.allowance) - 1'001);
    EXPECT_EQ(phase(), CallPhase::Outgoing);
    advance(1);
    EXPECT_EQ(view().message, "no_answer");
    EXPECT_EQ(ms_since(sent), static_cast<int64_t>(c.allowance) - 1'000);
    EXPECT_EQ(last_sent().kind, SignalKind::Cancel);
    EXPECT_EQ(core::call::decode_end_payload(last_sent().payload), 4);
  }
}

// The held offer uses up the whole 5,000 ms. Reaching the deadline exactly already counts as too
// late, so the offer is not sent and Cancel is the sole signal. The reason is expired, not
// no_answer, because the peer was never asked.
TEST_F(RoadsTest, AnOfferReadyAfterTheDeadlineExpires) {
  service->grant = RealtimeGrant{"g", 5'000};
  media->configure = [](testing::ScriptedMediaSession& s) { s.hold_replies = true; };
  place_call();
  advance(5'000);
  session().release_replies();
  run();
  EXPECT_EQ(view().message, "expired");
  EXPECT_EQ(kinds(), std::vector<SignalKind>{SignalKind::Cancel});
}

// Answer and media connection may come in either order, and neither is enough alone. Connecting
// first leaves the phase at Outgoing until the answer arrives; answering first moves it to
// Connecting until the session connects.
TEST_F(RoadsTest, RingingOnlyInOutgoingAndActiveNeedsAllFourFlagsInEitherOrder) {
  for (bool connect_first : {false, true}) {
    SCOPED_TRACE(connect_first);
    place_call();
    receive(SignalKind::Ringing, {});
    EXPECT_EQ(view().message, "peer_ringing");
    if (connect_first) {
      session().connect();
      run();
      EXPECT_EQ(phase(), CallPhase::Outgoing);
      answer_from_peer();
    } else {
      answer_from_peer();
      EXPECT_EQ(phase(), CallPhase::Connecting);
      receive(SignalKind::Ringing, {});  // changes nothing now
      EXPECT_EQ(phase(), CallPhase::Connecting);
      EXPECT_EQ(view().message, "");
      session().connect();
      run();
    }
    EXPECT_EQ(phase(), CallPhase::Active);
    EXPECT_TRUE(session().audio_active);
    EXPECT_TRUE(service->has_stage(CallStage::active));
    // An active call has no deadline, so neither the no-answer timer nor the connecting timer may
    // survive to end it.
    EXPECT_FALSE(ctx().call()->timer);
    // A tap during a call is ignored, so this call must end before the next pass can place its
    // own.
    h().post_action(CallOverlayAction::EndCurrent, id_text());
    run();
  }
}

// The second answer carries a different description, yet apply_answer is issued once: the first
// answer wins and the later one does not replace it.
TEST_F(RoadsTest, ASecondAnswerWhileTheFirstIsAppliedIsDropped) {
  media->configure = [](testing::ScriptedMediaSession& s) { s.hold_replies = true; };
  place_call();
  session().release_replies();
  run();
  answer_from_peer();
  receive(SignalKind::Answer, core::call::encode_answer_payload("v=0 other").value());
  EXPECT_EQ(std::count(session().commands.begin(), session().commands.end(), "apply_answer"), 1);
}

// The limit is 20,000 ms, reached at 19,999 + 1. The call has been answered by now, so the peer is
// told with Hangup, where an unanswered outgoing call would send Cancel.
TEST_F(RoadsTest, ConnectingForTwentySecondsEndsWithHangup) {
  place_call();
  answer_from_peer();
  ASSERT_EQ(phase(), CallPhase::Connecting);
  advance(19'999);
  EXPECT_EQ(phase(), CallPhase::Connecting);
  advance(1);
  EXPECT_EQ(view().message, "media_failed");
  EXPECT_EQ(last_sent().kind, SignalKind::Hangup);
}

// These steps run once the call is answered and connected, so a failure here sends Hangup rather
// than the Cancel used while placing a call. Route and audio failures share the reason
// media_failed.
TEST_F(RoadsTest, ActivationFailuresSendHangup) {
  struct Case {
    const char* name;
    void (*arrange)(RoadsTest&);
    const char* reason;
  };
  const Case cases[] = {
      {"microphone", [](RoadsTest& t) { t.platform->microphone = false; }, "permission_denied"},
      {"activate", [](RoadsTest& t) { t.platform->activate = false; }, "telecom_denied"},
      {"route", [](RoadsTest& t) { t.platform->route = false; }, "media_failed"},
      {"audio", [](RoadsTest& t) { t.media->configure = [](testing::ScriptedMediaSession& s) { s.audio_ok = false; }; },
       "media_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This must come before the call is made, since the audio case acts through configure, which
    // shapes the session as it is created.
    c.arrange(*this);
    make_active_caller();
    EXPECT_EQ(view().message, c.reason);
    EXPECT_EQ(last_sent().kind, SignalKind::Hangup);
    *platform = testing::RecordingPlatform();
    media->configure = nullptr;
  }
}

// ---- incoming ----

TEST_F(RoadsTest, AnIncomingOfferIsPresentedRungAndAnswered) {
  // A lifetime below 60,000 ms becomes the allowance unchanged, as the 30,000 checked below shows.
  service->validation = RealtimeGrant{"", 30'000};
  incoming_offer(offer_id);
  EXPECT_EQ(phase(), CallPhase::Incoming);
  EXPECT_EQ(id_text(), call_id_text(offer_id));
  // Ringing goes out on presentation, before the user has done anything; Answer follows only when
  // the user accepts.
  EXPECT_EQ(kinds(), std::vector<SignalKind>{SignalKind::Ringing});
  EXPECT_EQ(ctx().call()->allowance_ms, 30'000u);
  EXPECT_TRUE(service->has_stage(CallStage::incoming_presented));
  answer_incoming();
  EXPECT_EQ(phase(), CallPhase::Connecting);
  EXPECT_EQ(kinds(), (std::vector<SignalKind>{SignalKind::Ringing, SignalKind::Answer}));
  EXPECT_EQ(core::call::decode_answer_payload(last_sent().payload), std::string(testing::kScriptedAnswer));
  session().connect();
  run();
  EXPECT_EQ(phase(), CallPhase::Active);
}

// The called side caps its allowance at 60,000 ms too, here down from 300,000. Since the call was
// never answered, it ends with Decline.
TEST_F(RoadsTest, NobodyAnsweringDeclinesAtTheDeadline) {
  service->validation = RealtimeGrant{"", 300'000};
  incoming_offer(offer_id);
  EXPECT_EQ(ctx().call()->allowance_ms, 60'000u);
  advance(59'999);
  EXPECT_EQ(phase(), CallPhase::Incoming);
  advance(1);
  EXPECT_EQ(view().message, "no_answer");
  EXPECT_EQ(last_sent().kind, SignalKind::Decline);
}

TEST_F(RoadsTest, AnsweringAfterTheDeadlineBeforeTheTimerRanExpires) {
  service->validation = RealtimeGrant{"", 1'000};
  // The clock moves inside the send itself, so the full 1,000 ms pass while the offer is still
  // being handled and before a timer gets a chance to fire.
  service->on_send = [this](const OutgoingSignal& s, uint64_t) {
    if (s.kind == SignalKind::Ringing) clock.advance(milliseconds(1'000));  // a slow relay
    return SendOutcome::sent();
  };
  incoming_offer(offer_id);
  ASSERT_TRUE(ctx().call());  // the re-armed timer is 1 ms away
  // Answering must compare the time with the deadline itself and not rely on the timer having
  // ended the call. That is why the reason is expired and not no_answer.
  answer_incoming();
  EXPECT_EQ(view().message, "expired");
  EXPECT_EQ(last_sent().kind, SignalKind::Decline);
}

// A refusal by the slot, admission or presentation step is reported to the caller as Busy. An
// offer whose validated lifetime is 0 gets no Busy. Only the last case gets as far as the
// platform's presentation.
TEST_F(RoadsTest, RefusedOffersAnswerBusyOrAreIgnored) {
  struct Case {
    const char* name;
    void (*arrange)(RoadsTest&);
    bool busy;
    bool presented;
  };
  const Case cases[] = {
      {"slot taken", [](RoadsTest& t) { t.service->claim_ok = false; }, true, false},
      {"ttl 0",
       [](RoadsTest& t) {
         t.service->validation = RealtimeGrant{"", 0};
       },
       false, false},
      {"admit refused", [](RoadsTest& t) { t.platform->admit_in = false; }, true, false},
      {"presentation refused", [](RoadsTest& t) { t.platform->presented = false; }, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    incoming_offer(offer_id);
    EXPECT_FALSE(ctx().call());
    // Sends can be empty when an offer is ignored, so that is tested before last_sent() is read.
    EXPECT_EQ(!service->sends.empty() && last_sent().kind == SignalKind::Busy, c.busy);
    // The attempt is recorded even when the platform refuses it, so the last case counts 1
    // although nothing stayed on screen.
    EXPECT_EQ(std::count(platform->calls.begin(), platform->calls.end(), "present_incoming"), c.presented ? 1 : 0);
    *service = testing::ScriptedCallService(clock);
    *platform = testing::RecordingPlatform();
    // A new call id keeps anything remembered about this offer from deciding the next case.
    offer_id[0]++;
  }
}

// The checks at 0, 500 and 2,000 ms use up the three queued failures, and the fourth, at 5,500 ms,
// passes. The waits between them are 500, 1,500 and 3,500 ms.
TEST_F(RoadsTest, AnOfferFailingThreeChecksIsPresentedAboutFiveAndAHalfSecondsAfterArrival) {
  service->capability_queue = {false, false, false};
  MonoTime arrived = clock.mono();
  incoming_offer(offer_id);
  EXPECT_EQ(ctx().retry_scheduled().size(), 1u);
  advance(5'499);
  EXPECT_FALSE(ctx().call());
  advance(1);
  ASSERT_TRUE(ctx().call());
  EXPECT_EQ(ms_since(arrived), 5'500);
  EXPECT_EQ(phase(), CallPhase::Incoming);
  // Once the offer is presented, both retry tables must be empty, so that no later retry handles
  // it again.
  EXPECT_TRUE(ctx().retry_scheduled().empty());
  EXPECT_TRUE(ctx().retry_attempts().empty());
}

TEST_F(RoadsTest, AnOfferThatKeepsFailingIsRetriedWithin60SecondsThenForgotten) {
  service->capability = false;
  std::vector<int64_t> checks;
  MonoTime arrived = clock.mono();
  incoming_offer(offer_id);
  // The repeat joins the retry already pending instead of starting a second one, so a single
  // delayed job remains.
  incoming_offer(offer_id, 2);  // the same offer again while its retry is pending
  EXPECT_EQ(ctx().pending_delayed(), 1u);
  checks.clear();
  // The bound of 20 rounds stops the loop even if retries never ended; ten checks are expected.
  for (int i = 0; i < 20 && (ctx().pending_delayed() > 0 || checks.empty()); ++i) {
    int before = service->capability_calls;
    auto next = ctx().next_deadline();
    if (!next) break;
    // Jumping exactly to the next deadline makes each recorded time the moment the check was due.
    advance(std::chrono::duration_cast<milliseconds>(*next - clock.mono()).count());
    // A step that ran no new capability check adds no time to the list.
    if (service->capability_calls > before) checks.push_back(ms_since(arrived));
  }
  // The waits grow through 500, 1,500, 3,500 and 7,500 ms and then stay at 7,500. After 58,000 the
  // next check would fall at 65,500, past the 60-second limit, so the offer is dropped and its
  // retry entries go with it.
  EXPECT_EQ(checks, (std::vector<int64_t>{500, 2'000, 5'500, 13'000, 20'500, 28'000, 35'500, 43'000, 50'500, 58'000}));
  EXPECT_EQ(ctx().pending_delayed(), 0u);
  EXPECT_TRUE(ctx().retry_scheduled().empty());
  EXPECT_TRUE(ctx().retry_attempts().empty());
  EXPECT_FALSE(ctx().call());
}

TEST_F(RoadsTest, ADeclinedCallsReplayedOfferIsNotPresentedAgain) {
  incoming_offer(offer_id);
  h().post_action(CallOverlayAction::DeclineIncoming, id_text());
  run();
  EXPECT_EQ(last_sent().kind, SignalKind::Decline);
  advance(4'000);
  // The first presentation is already in the record, so the replay is judged by this count staying
  // the same.
  size_t presented = std::count(platform->calls.begin(), platform->calls.end(), "present_incoming");
  incoming_offer(offer_id, 1);
  EXPECT_FALSE(ctx().call());
  EXPECT_EQ(std::count(platform->calls.begin(), platform->calls.end(), "present_incoming"),
            static_cast<long>(presented));
}

TEST_F(RoadsTest, AnswerFailuresDecline) {
  struct Case {
    const char* name;
    void (*arrange)(RoadsTest&);
    const char* reason;
  };
  const Case cases[] = {
      {"accept", [](RoadsTest& t) { t.platform->accept = false; }, "telecom_denied"},
      {"microphone", [](RoadsTest& t) { t.platform->microphone = false; }, "permission_denied"},
      {"no turn", [](RoadsTest& t) { t.service->turn.reset(); }, "transport_failed"},
      {"no session", [](RoadsTest& t) { t.media->fail = true; }, "media_failed"},
      {"answer failed",
       [](RoadsTest& t) {
         t.media->configure = [](testing::ScriptedMediaSession& s) { s.answer = err(std::string("sdp")); };
       },
       "media_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The offer comes in while everything still works, and the fault is arranged afterwards. The
    // call is therefore presented normally and fails in the answering steps. As no Answer has been
    // sent, the peer gets Decline.
    incoming_offer(offer_id);
    c.arrange(*this);
    answer_incoming();
    EXPECT_EQ(view().message, c.reason);
    EXPECT_EQ(last_sent().kind, SignalKind::Decline);
    *service = testing::ScriptedCallService(clock);
    *platform = testing::RecordingPlatform();
    media->fail = false;
    media->configure = nullptr;
    offer_id[0]++;
  }
}

// ---- candidates ----

TEST_F(RoadsTest, NineteenEarlyCandidatesGoOutAsEightEightThreeThenTheEnd) {
  media->configure = [](testing::ScriptedMediaSession& s) {
    // Candidates found before the offer is sent are held back, then follow it in batches of at
    // most 8: 19 gives 8, 8 and 3. The end mark travels in a frame of its own, the trailing 0.
    s.candidates_before_offer = 19;
    s.report_done = true;
  };
  place_call();
  EXPECT_EQ(kinds(), (std::vector<SignalKind>{SignalKind::Offer, SignalKind::Ice, SignalKind::Ice, SignalKind::Ice,
                                              SignalKind::Ice}));
  EXPECT_EQ(candidate_counts(), (std::vector<size_t>{8, 8, 3, 0}));
  EXPECT_TRUE(core::call::decode_candidates_payload(last_sent().payload)->end_of_candidates);
  session().emit_candidate({"candidate:late 1 udp 1 127.0.0.1 7 typ relay", 0, "0"});
  run();
  EXPECT_EQ(candidate_counts().back(), 1u);  // after the offer: at once, on its own
}

TEST_F(RoadsTest, TheDesktopSessionSendsOneEmptyEndFrameAfterTheOffer) {
  media->configure = [](testing::ScriptedMediaSession& s) { s.report_done = true; };
  place_call();
  EXPECT_EQ(kinds(), (std::vector<SignalKind>{SignalKind::Offer, SignalKind::Ice}));
  auto c = core::call::decode_candidates_payload(last_sent().payload);
  EXPECT_TRUE(c->candidates.empty());
  EXPECT_TRUE(c->end_of_candidates);
}

// Candidates from the peer are kept until its answer is applied, then handed to the session in
// arrival order across frames. The end mark of the second frame waits with them and is passed on
// once.
TEST_F(RoadsTest, RemoteCandidatesWaitForTheAnswerAndKeepTheirOrder) {
  place_call();
  std::vector<CallCandidate> first{{"candidate:a", 0, "0"}, {"candidate:b", 0, "0"}};
  receive(SignalKind::Ice, core::call::encode_candidates_payload(first, false).value());
  receive(SignalKind::Ice,
          core::call::encode_candidates_payload(std::vector<CallCandidate>{{"candidate:c", 0, "0"}}, true).value());
  receive(SignalKind::Ice, Bytes{0xff, 0xff});  // unreadable: ignored
  EXPECT_TRUE(session().added.empty());
  answer_from_peer();
  ASSERT_EQ(session().added.size(), 3u);
  EXPECT_EQ(session().added[0].candidate, "candidate:a");
  EXPECT_EQ(session().added[2].candidate, "candidate:c");
  EXPECT_EQ(session().end_of_candidates_calls, 1);
  // With the answer applied, a candidate goes straight to the session, and one the session refuses
  // ends the call.
  session().add_ok = false;
  receive(SignalKind::Ice,
          core::call::encode_candidates_payload(std::vector<CallCandidate>{{"candidate:d", 0, "0"}}, false).value());
  EXPECT_EQ(view().message, "media_failed");
}

TEST_F(RoadsTest, EventsOfAnEndedCallChangeNothing) {
  place_call();
  // The session is taken now because last() will mean the second call's session after the next
  // place_call().
  auto old = media->last();
  h().post_action(CallOverlayAction::CancelOutgoing, id_text());
  run();
  place_call();
  // Counted after the second call has sent its own offer, so any increase could come only from the
  // old session's events.
  size_t sends = service->sends.size();
  old->emit_candidate({"candidate:x", 0, "0"});
  old->connect();
  old->fail("gone");
  run();
  EXPECT_EQ(service->sends.size(), sends);
  EXPECT_EQ(phase(), CallPhase::Outgoing);
}

// ---- reconnection ----

TEST_F(RoadsTest, TheCallerRestartsOnceUnderANewEpoch) {
  // On the first loss the caller itself sends a new offer, under epoch 1 and with an empty grant.
  // The matching answer leads back through Connecting to Active. That restart is available once:
  // the next loss sends RestartRequest, and 20,000 ms without help end the call.
  make_active_caller();
  session().lose(false);
  run();
  EXPECT_EQ(phase(), CallPhase::Reconnecting);
  EXPECT_EQ(ctx().call()->media_epoch, 1u);
  const OutgoingSignal& offer = last_sent();
  EXPECT_EQ(offer.kind, SignalKind::Offer);
  EXPECT_EQ(offer.media_epoch, 1u);
  EXPECT_TRUE(core::call::decode_offer_payload(offer.payload, 1)->grant.empty());
  receive(SignalKind::Answer, core::call::encode_answer_payload("v=0 restart answer").value(), std::nullopt, 1);
  EXPECT_EQ(phase(), CallPhase::Connecting);
  session().connect();
  run();
  EXPECT_EQ(phase(), CallPhase::Active);
  // A later loss: the caller asks like a callee, and the peer does not help.
  session().lose(false);
  run();
  EXPECT_EQ(last_sent().kind, SignalKind::RestartRequest);
  EXPECT_EQ(phase(), CallPhase::Reconnecting);
  advance(20'000);
  EXPECT_EQ(view().message, "media_failed");
  EXPECT_EQ(last_sent().kind, SignalKind::Hangup);
}

// The callee does not make a restart offer. It asks under the current epoch, 0, and moves to epoch
// 1 when the caller's offer brings it. Its second loss ends the call at once, without another
// request.
TEST_F(RoadsTest, TheCalleeAsksForARestartAndASecondLossEnds) {
  make_active_callee();
  session().lose(false);
  run();
  EXPECT_EQ(phase(), CallPhase::Reconnecting);
  EXPECT_EQ(last_sent().kind, SignalKind::RestartRequest);
  EXPECT_EQ(last_sent().media_epoch, 0u);
  auto restart = core::call::encode_offer_payload({}, "v=0 restart", 1).value();
  receive(SignalKind::Offer, restart, std::nullopt, 1);
  EXPECT_EQ(last_sent().kind, SignalKind::Answer);
  EXPECT_EQ(last_sent().media_epoch, 1u);
  // Sending the restart answer does not change the phase; the callee leaves Reconnecting when its
  // session connects. The caller, by contrast, goes through Connecting.
  EXPECT_EQ(phase(), CallPhase::Reconnecting);
  session().connect();
  run();
  EXPECT_EQ(phase(), CallPhase::Active);
  receive(SignalKind::RestartRequest, {}, std::nullopt, 1);  // to the callee: nothing
  EXPECT_EQ(phase(), CallPhase::Active);
  session().lose(false);
  run();
  EXPECT_EQ(view().message, "media_failed");
}

TEST_F(RoadsTest, RestartOffersWithAGrantOrAnOldEpochAreDropped) {
  make_active_callee();
  std::string g = "grant";
  auto with_grant =
      core::call::encode_offer_payload(ByteView(reinterpret_cast<const uint8_t*>(g.data()), g.size()), "v=0", 0)
          .value();
  // The offer reuses epoch 0, which the call already has, and carries a grant, whereas a genuine
  // restart brings a higher epoch and none. The active call must stay as it was.
  receive(SignalKind::Offer, with_grant, std::nullopt, 0);
  EXPECT_EQ(phase(), CallPhase::Active);
  EXPECT_EQ(ctx().call()->media_epoch, 0u);
}

// A loss that may recover starts a reconnection only from Active; during Connecting it just clears
// ice_connected and the phase stays. A final failure, lose(true), ends the call in this phase too.
TEST_F(RoadsTest, ALossOutsideActiveOnlyClearsConnectivityAndAFailedOneEnds) {
  place_call();
  answer_from_peer();
  session().lose(false);
  run();
  EXPECT_EQ(phase(), CallPhase::Connecting);
  EXPECT_FALSE(ctx().call()->ice_connected);
  session().lose(true);
  run();
  EXPECT_EQ(view().message, "media_failed");
  EXPECT_EQ(last_sent().kind, SignalKind::Hangup);
}

// ---- ends ----

TEST_F(RoadsTest, ExitDuringActiveSendsNothingButReleasesEverything) {
  // When the process goes away the peer is sent nothing, hence packet=None in the log, but the
  // slot, the session and the audio are still released locally.
  make_active_caller();
  size_t sends = service->sends.size();
  h().post_process_lost();
  run();
  EXPECT_EQ(service->sends.size(), sends);
  EXPECT_FALSE(service->active_call);
  EXPECT_TRUE(session().closed);
  EXPECT_FALSE(session().audio_active);
  EXPECT_EQ(service->stages.back().stage, CallStage::failed);
  EXPECT_EQ(service->stages.back().reason, "process_lost");
  EXPECT_EQ(view().message, "process_lost");
  EXPECT_EQ(logs.back(), "[TALVIR_CALL] end reason=process_lost stage=Active packet=None");
}

TEST_F(RoadsTest, TeardownRunsInOrder) {
  make_active_caller();
  // Both records are cleared so that they hold teardown steps alone. Each list fixes its own
  // order: audio stops before the session closes, and the platform is released before its call UI
  // is closed.
  platform->calls.clear();
  session().commands.clear();
  h().post_action(CallOverlayAction::EndCurrent, id_text());
  run();
  EXPECT_EQ(platform->calls, (std::vector<std::string>{"release_call_platform", "close_call_ui", "dismiss_incoming"}));
  EXPECT_EQ(session().commands, (std::vector<std::string>{"stop_audio", "close"}));
  EXPECT_EQ(service->stages.back().stage, CallStage::ended);
  EXPECT_EQ(logs.back(), "[TALVIR_CALL] end reason=ended stage=Active packet=Some(Hangup)");
}

TEST_F(RoadsTest, ThePeersHangupKeepsTheLedgerSoALateOfferIsIgnored) {
  make_active_callee();
  receive(SignalKind::Hangup, core::call::encode_end_payload(1));
  EXPECT_EQ(view().message, "remote_ended");
  // The ledger outlives the call, and this entry is what lets a late copy of the same offer be
  // recognised and dropped.
  EXPECT_TRUE(ctx().ledger().end_known(key, offer_id));
  incoming_offer(offer_id, 1);
  EXPECT_FALSE(ctx().call());
}

TEST_F(RoadsTest, ScopeDestroyedEndsTheCallOfThatScopeAndForgetsIt) {
  place_call();
  // A different scope key leaves the call alone; only the call's own key, posted next, ends it.
  h().post_scope_destroyed(Bytes(48, 0x01));
  run();
  EXPECT_TRUE(ctx().call());
  h().post_scope_destroyed(key);
  run();
  EXPECT_EQ(view().message, "scope_destroyed");
  EXPECT_EQ(last_sent().kind, SignalKind::Offer);  // no end frame
  // Unlike a hangup, destroying the scope also removes what was remembered of its calls.
  EXPECT_TRUE(ctx().ledger().entries().empty());
}

TEST_F(RoadsTest, AStaleTimerDoesNothing) {
  place_call();
  answer_from_peer();  // CONNECTING re-armed the timer: the no-answer timer is stale
  const CallRecord& r = *ctx().call();
  uint64_t old_generation = r.timer_generation - 1;
  // Instance and call id are the current ones, so the older generation is the one thing that marks
  // this timer as stale. The values are copied into the job, which therefore does not depend on
  // the record reference when it runs.
  h().post_job([instance = r.instance, id = r.call_id, old_generation](OwnerContext& c) {
    c.on_call_timer(instance, id, old_generation, "no_answer");
  });
  run();
  EXPECT_EQ(phase(), CallPhase::Connecting);
}

}  // namespace roads_test
}  // namespace talvir::desktop::call
