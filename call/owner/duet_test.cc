// Whole calls between two owners back to back.
#include <gtest/gtest.h>

#include "call/owner/testing/duet.h"

namespace talvir::desktop::call {
namespace duet_test {

using testing::Duet;
using testing::DuetOptions;
using testing::DuetSide;

// Reads the live snapshot, so it gives the phase at this moment, while phases() and end_message()
// read the history kept by the sink.
CallPhase phase(const DuetSide& s) { return static_cast<CallPhase>(s.owner.handle->snapshot_call_state().phase); }

// The published phases of a side, each change once.
std::vector<CallPhase> phases(const DuetSide& s) {
  // Only neighbouring repeats collapse: Active, Active, Failed gives Active, Failed, but a phase
  // entered again later is listed again. Views that change something other than the phase
  // therefore add nothing.
  std::vector<CallPhase> out;
  for (uint8_t p : s.sink->phases())
    if (out.empty() || out.back() != static_cast<CallPhase>(p)) out.push_back(static_cast<CallPhase>(p));
  return out;
}

// Returns the reason of the first end only, or "" if no call ended. Orderly ends are found too,
// since end_call publishes the Failed phase for every reason.
std::string end_message(const DuetSide& s) {
  for (const auto& v : s.sink->views())
    if (v.phase == static_cast<uint8_t>(CallPhase::Failed)) return v.message;
  return "";
}

using P = CallPhase;

TEST(CallDuet, AnAnsweredCallBecomesActiveOnBothSidesAndEndsCleanly) {
  std::vector<std::string> lines;
  Duet d(DuetOptions{}, [&](const std::string& l) { lines.push_back(l); });
  d.run();
  // Failed stands in both lists although the call ends in order: it is the phase that carries the
  // end reason.
  EXPECT_EQ(phases(d.a), (std::vector<P>{P::ConfirmOutgoing, P::FetchingMedia, P::Outgoing, P::Connecting, P::Active,
                                         P::Failed, P::Hidden}));
  EXPECT_EQ(phases(d.b), (std::vector<P>{P::Incoming, P::Answering, P::Connecting, P::Active, P::Failed, P::Hidden}));
  EXPECT_EQ(end_message(d.a), "ended");
  EXPECT_EQ(end_message(d.b), "remote_ended");
  EXPECT_FALSE(d.a.service->active_call);
  EXPECT_FALSE(d.b.service->active_call);
  // Must be an ASSERT, because front() on an empty vector is undefined.
  ASSERT_FALSE(lines.empty());
  // The call id is taken from the first view A published, so the expected line does not depend on
  // a fixed id.
  EXPECT_EQ(lines.front(), R"({"t":0,"side":"A","view":{"phase":"CONFIRM_OUTGOING","peer_name":"Bob","call_id":")" +
                               *d.a.sink->views().front().call_id + R"(","muted":false,"message":""}})");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      R"({"t":100,"side":"A","frame":{"kind":"OFFER","seq":1,"epoch":0,"outcome":"Sent"}})"),
            lines.end());
  EXPECT_NE(
      std::find(
          lines.begin(), lines.end(),
          R"({"t":100,"side":"A","frame":{"kind":"CANDIDATES","seq":2,"epoch":0,"outcome":"Sent","count":0,"end":true}})"),
      lines.end());
}

TEST(CallDuet, NoAnswerEndsBothSidesAtTheGrantsEnd) {
  // The grant lasts 30 s here, and the time limit below is built from it.
  Duet d(DuetOptions{.grant_ttl_ms = 30'000, .no_answer = true});
  d.run();
  EXPECT_EQ(end_message(d.b), "no_answer");
  EXPECT_EQ(d.b.service->sends.back().signal.kind, SignalKind::Decline);
  // A's own timer and B's DECLINED race; either ends A.
  std::string a_end = end_message(d.a);
  EXPECT_TRUE(a_end == "no_answer" || a_end == "declined") << a_end;
  // The bound comes to 34,200 ms. Its 4,000 is the delay after which end_call has the overlay
  // dismissed, so the run may last past the end of the call itself.
  EXPECT_LE(d.t_ms(), 100 + 30'000 + 4'000 + 100);
}

TEST(CallDuet, SimultaneousCallsLeaveOneCallPresented) {
  Duet d(DuetOptions{.simultaneous = true});
  // The run is cut at 3 s so that the surviving call is still up when the live phases are read
  // below.
  d.run(3'000);
  // A's id is the smaller, so A's core sets glare on B's offer.
  EXPECT_EQ(end_message(d.a), "superseded");
  EXPECT_NE(std::find(phases(d.a).begin(), phases(d.a).end(), P::Incoming), phases(d.a).end());
  auto b_kinds = d.b.service->sent_kinds();
  EXPECT_NE(std::find(b_kinds.begin(), b_kinds.end(), SignalKind::Busy), b_kinds.end());
  // A is Active although end_message gave "superseded": that was the end of its first call, and
  // the live phase belongs to the call that replaced it.
  EXPECT_EQ(phase(d.a), P::Active);
  EXPECT_EQ(phase(d.b), P::Active);
  // The surviving call is the one B placed, so on B's side it is still an outgoing one.
  EXPECT_TRUE(d.b.owner.context->call()->outgoing);
}

TEST(CallDuet, ACalleeInAnotherCallAnswersBusy) {
  Duet d(DuetOptions{.b_busy = true});
  d.run(10'000);
  EXPECT_EQ(end_message(d.a), "busy");
  // B's own call to Carol must be undisturbed: still unconfirmed and still the one shown.
  EXPECT_EQ(phase(d.b), P::ConfirmOutgoing);
  EXPECT_EQ(d.b.owner.handle->snapshot_call_state().peer_name, "Carol");
}

TEST(CallDuet, ALossIsRecoveredByOneRestart) {
  // The side that loses its connection is also the one that hangs up, so the expected end messages
  // swap between the two rounds.
  for (char side : {'A', 'B'}) {
    SCOPED_TRACE(side);
    Duet d(DuetOptions{.hangup = side, .lose = side});
    d.run();
    EXPECT_EQ(end_message(side == 'A' ? d.a : d.b), "ended");
    EXPECT_EQ(end_message(side == 'A' ? d.b : d.a), "remote_ended");
    for (const DuetSide* s : {&d.a, &d.b}) {
      auto p = phases(*s);
      EXPECT_NE(std::find(p.begin(), p.end(), P::Reconnecting), p.end());
    }
    auto a_sends = d.a.service->sends;
    // A sends the epoch 1 offer in both rounds, so the restart offer comes from the caller even
    // when the loss is set on B.
    EXPECT_TRUE(std::any_of(a_sends.begin(), a_sends.end(), [](const auto& s) {
      return s.signal.kind == SignalKind::Offer && s.signal.media_epoch == 1;
    }));
  }
}

TEST(CallDuet, ARestartThatNeverReconnectsEndsMediaFailedAfter20Seconds) {
  Duet d(DuetOptions{.lose = 'A', .reconnect = false});
  d.run();
  EXPECT_EQ(end_message(d.a), "media_failed");
  EXPECT_EQ(end_message(d.b), "remote_ended");
  const auto& b_sends = d.b.service->sends;
  auto restart_answer = std::find_if(b_sends.begin(), b_sends.end(), [](const auto& s) {
    return s.signal.kind == SignalKind::Answer && s.signal.media_epoch == 1;
  });
  // Stops the test before restart_answer is dereferenced for its time below.
  ASSERT_NE(restart_answer, b_sends.end());
  const auto& a_sends = d.a.service->sends;
  // The hangup must be the last frame A sent, since its send time is what the next check measures.
  EXPECT_EQ(a_sends.back().signal.kind, SignalKind::Hangup);
  // The answer reaches A 20 ms after it was sent; CONNECTING then has 20 s.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(a_sends.back().at - restart_answer->at).count(),
            20 + 20'000);
}

TEST(CallDuet, RetryAfterDelaysEveryFrameOfTheCallerOnce) {
  Duet d(DuetOptions{.retry_after_ms = 200});
  d.run();
  EXPECT_EQ(end_message(d.a), "ended");
  const auto& sends = d.a.service->sends;
  // Guards the indexing below.
  ASSERT_GE(sends.size(), 4u);
  // The refused attempt has its own entry in sends, so entry 0 is the refusal and entry 1 the
  // attempt that went through, exactly 200 ms later.
  EXPECT_EQ(sends[0].outcome.kind, SendOutcome::Kind::RetryAfter);
  EXPECT_EQ(sends[1].outcome.kind, SendOutcome::Kind::Sent);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(sends[1].at - sends[0].at).count(), 200);
}

// Every OFFER or ANSWER a side sends is followed at once by one empty
// CANDIDATES frame with the end flag, under the same epoch; applying the
// peer's answer adds none.
TEST(CallDuet, EachOwnDescriptionIsFollowedByExactlyOneEndFrame) {
  for (std::optional<char> lose : {std::optional<char>(), std::optional<char>('A')}) {
    SCOPED_TRACE(lose ? "with a restart" : "plain");
    Duet d(DuetOptions{.lose = lose});
    d.run();
    for (const DuetSide* s : {&d.a, &d.b}) {
      SCOPED_TRACE(s->name);
      const auto& sends = s->service->sends;
      size_t descriptions = 0, ends = 0;
      for (size_t i = 0; i < sends.size(); ++i) {
        const OutgoingSignal& sig = sends[i].signal;
        if (sig.kind == SignalKind::Offer || sig.kind == SignalKind::Answer) {
          ++descriptions;
          // A description in last place has no end frame, and reading entry i + 1 would run past
          // the vector.
          ASSERT_LT(i + 1, sends.size());
          EXPECT_EQ(sends[i + 1].signal.kind, SignalKind::Ice) << "frame " << i + 1;
          EXPECT_EQ(sends[i + 1].signal.media_epoch, sig.media_epoch);
        }
        // The check above looks forward from each description and this one looks back from each
        // ICE frame. Together they pair them one to one, so a stray or doubled end frame fails.
        if (sig.kind != SignalKind::Ice) continue;
        ++ends;
        // i is unsigned, so i - 1 at index 0 would wrap round to a huge index.
        ASSERT_GT(i, 0u);
        const SignalKind before = sends[i - 1].signal.kind;
        EXPECT_TRUE(before == SignalKind::Offer || before == SignalKind::Answer) << "frame " << i;
        auto c = core::call::decode_candidates_payload(sig.payload);
        ASSERT_TRUE(c);
        EXPECT_TRUE(c->candidates.empty());
        EXPECT_TRUE(c->end_of_candidates);
      }
      // Each side describes itself once per epoch, by offer or by answer: one description in a
      // plain call, two when a restart adds epoch 1.
      EXPECT_EQ(descriptions, lose ? 2u : 1u);
      EXPECT_EQ(ends, descriptions);
    }
  }
}

}  // namespace duet_test
}  // namespace talvir::desktop::call
