/*
 * Runs two sessions against each other over an in-memory link and a fake clock, so that periodic
 * reports and the loss of consent are reached without waiting. Pair holds both ends; each step
 * fires their timers, carries A's output to B and then B's to A, and advances the clock by 10 ms.
 * Most tests negotiate, step until both ends have SRTP keys, and then examine the events and
 * errors Pair collected. Several edit the SDP text on its way to provoke a refusal.
 */
#include "call/rtc/session.h"

#include <gtest/gtest.h>

#include "call/rtc/rtp.h"

namespace talvir::rtc {
namespace session_test {

using namespace std::chrono_literals;

// Dereferences the parse result unchecked, so the text must be a valid address with port.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

// The priority of 0 is left for add_local_candidate to replace with its relay default.
Candidate relay(const SocketAddress& a) { return {"1", 1, "udp", 0, a.ip.to_string(), a.port, "relay"}; }

// Two sessions on an in-memory link with a fake clock, each at its relay
// address; what one transmits to the other's address arrives there.
struct Pair {
  FakeClock clock;
  // Declared before the sessions, which keep pointers to them: members are built in this order and
  // destroyed in reverse. Different seeds keep the ends from drawing the same credentials and
  // SSRC.
  FakeRng rng_a{11}, rng_b{22};
  SocketAddress addr_a = addr("198.51.100.1:49152");
  SocketAddress addr_b = addr("198.51.100.2:49153");
  std::unique_ptr<RtcSession> a = *RtcSession::create(clock.mono(), {&rng_a});
  std::unique_ptr<RtcSession> b = *RtcSession::create(clock.mono(), {&rng_b});
  std::vector<SessionEvent> events_a, events_b;
  std::optional<std::string> error_a, error_b;
  std::vector<std::string> dropped_b;  // what B refused of A's datagrams
  // Discards datagrams in both directions while timers and polling go on.
  bool blackout = false;
  size_t rtcp_a = 0;

  Pair() {
    EXPECT_TRUE(a->add_local_candidate(relay(addr_a)).ok());
    EXPECT_TRUE(b->add_local_candidate(relay(addr_b)).ok());
  }
  // Uses EXPECT because ASSERT needs a void function. On failure the empty string goes on to the
  // caller, whose own check then fails as well.
  std::string answer_for(const std::string& offer) {
    auto answer = b->accept_offer(offer);
    EXPECT_TRUE(answer.ok()) << answer.error();
    return answer.ok() ? *answer : "";
  }
  // A failed ASSERT leaves only this helper, so tests still check ready() themselves.
  void negotiate() {
    auto offer = a->create_offer();
    ASSERT_TRUE(offer.ok());
    const std::string answer = answer_for(offer->sdp);
    ASSERT_TRUE(a->accept_answer(offer->pending, answer).ok());
  }
  void drain(RtcSession& from, const SocketAddress& from_addr, RtcSession& to, const SocketAddress& to_addr,
             std::vector<SessionEvent>& events, std::optional<std::string>& error) {
    while (true) {
      auto o = from.poll_output();
      // A fatal error answers each further poll too, so the loop has to end here.
      if (!o.ok()) {
        error = o.error();
        return;
      }
      // A Timeout means the queue is empty; its instant is not needed, as step moves the clock by
      // a fixed amount.
      if (std::holds_alternative<Timeout>(*o)) return;
      if (auto* e = std::get_if<SessionEvent>(&*o)) {
        events.push_back(std::move(*e));
        continue;
      }
      auto& t = std::get<Transmit>(*o);
      // Counted before the blackout and destination checks, so this is what A sent, not what
      // arrived.
      if (&from == a.get() && classify(t.data) == PacketKind::Rtcp) ++rtcp_a;
      if (t.destination != to_addr || blackout) continue;
      auto h = to.handle_datagram(clock.mono(), from_addr, t.data);
      // Only B's refusals are recorded; those of A are passed over.
      if (!h.ok() && &to == b.get()) dropped_b.push_back(h.error());
    }
  }
  // A is drained first, so B's replies to A reach it within the same step, while what A makes of
  // them waits for the next one.
  void step() {
    a->handle_timeout(clock.mono());
    b->handle_timeout(clock.mono());
    drain(*a, addr_a, *b, addr_b, events_a, error_a);
    drain(*b, addr_b, *a, addr_a, events_b, error_b);
    clock.advance(10ms);
  }
  void run(std::chrono::milliseconds d) {
    for (auto end = clock.mono() + d; clock.mono() < end;) step();
  }
  bool ready() const { return a->srtp_ready() && b->srtp_ready(); }
  // 500 steps are 5 s of simulated time. An error ends the loop early, leaving the test to report
  // it.
  void run_until_ready() {
    for (int i = 0; i < 500 && !ready() && !error_a && !error_b; ++i) step();
  }
};

// Picks out the events of one type, in the order they were polled.
template <class T>
std::vector<T> of(const std::vector<SessionEvent>& events) {
  std::vector<T> out;
  for (const auto& e : events)
    if (auto* t = std::get_if<T>(&e)) out.push_back(*t);
  return out;
}

TEST(Session, OfferAnswerConnectsAndCarriesOpusBothWays) {
  Pair p;
  p.negotiate();
  p.run_until_ready();
  ASSERT_TRUE(p.ready()) << p.error_a.value_or("") << p.error_b.value_or("");
  EXPECT_EQ(p.a->payload_type(), kOpusPayloadType);
  EXPECT_EQ(p.b->mid(), p.a->mid());
  ASSERT_EQ(of<SrtpReady>(p.events_a).size(), 1u);
  EXPECT_EQ(of<SrtpReady>(p.events_a)[0].profile, SrtpProfile::AeadAes128Gcm);
  EXPECT_EQ(of<MediaAdded>(p.events_a).size(), 1u);
  EXPECT_EQ(of<MediaAdded>(p.events_b).size(), 1u);
  auto states = of<IceStateChanged>(p.events_b);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.back().state, IceState::Connected);

  // Each frame stands for 20 ms, or 960 samples at 48 kHz, though a step moves the clock by only
  // 10 ms. RTP timestamps follow media_time, not the clock.
  for (uint64_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(p.a->write(111, 1'700'000'000'000 + 20 * i, 960 * i, to_bytes("a" + std::to_string(i))).ok());
    ASSERT_TRUE(p.b->write(111, 1'700'000'000'000 + 20 * i, 960 * i, to_bytes("b" + std::to_string(i))).ok());
    p.step();
  }
  p.step();  // what B's last write made at A is polled in the next step
  auto at_b = of<MediaData>(p.events_b);
  auto at_a = of<MediaData>(p.events_a);
  ASSERT_EQ(at_b.size(), 5u);
  ASSERT_EQ(at_a.size(), 5u);
  EXPECT_EQ(to_string(at_b[3].payload), "a3");
  EXPECT_EQ(to_string(at_a[4].payload), "b4");
  EXPECT_EQ(at_b[0].payload_type, 111);
  // Unsigned subtraction gives 960 even if the random offset makes the timestamp wrap between the
  // two frames.
  EXPECT_EQ(at_b[1].rtp_timestamp - at_b[0].rtp_timestamp, 960u);
  // A payload type that was not negotiated is not sent.
  EXPECT_FALSE(p.a->write(96, 0, 0, to_bytes("x")).ok());

  // Reports every 5 s.
  p.rtcp_a = 0;
  // Little of the first interval has passed since the keys came, so the reports near 5 s and 10 s
  // after them fall inside this run and the one near 15 s does not.
  p.run(10100ms);
  EXPECT_EQ(p.rtcp_a, 2u);
}

TEST(Session, MediaOfAnotherPayloadTypeIsRefusedAloud) {
  Pair p;
  auto offer = p.a->create_offer();
  ASSERT_TRUE(offer.ok());
  // B answers 111 and expects it; A is told 96 and sends that.
  std::string answer = p.answer_for(offer->sdp);
  // The number stands in the media line, the rtpmap and the fmtp; all three change so that the
  // answer stays consistent.
  for (auto [from, to] : {std::pair{"SAVPF 111\r\n", "SAVPF 96\r\n"}, std::pair{"a=rtpmap:111 ", "a=rtpmap:96 "},
                          std::pair{"a=fmtp:111 ", "a=fmtp:96 "}})
    answer.replace(answer.find(from), std::string_view(from).size(), to);
  ASSERT_TRUE(p.a->accept_answer(offer->pending, answer).ok());
  p.run_until_ready();
  ASSERT_TRUE(p.ready());
  // Succeeds at A, which took 96 from the edited answer; the refusal has to come from B.
  ASSERT_TRUE(p.a->write(96, 0, 0, to_bytes("x")).ok());
  // Clears refusals left from connecting, so that the comparison below sees this packet's error
  // alone.
  p.dropped_b.clear();
  p.step();
  EXPECT_TRUE(of<MediaData>(p.events_b).empty());
  EXPECT_EQ(p.dropped_b, std::vector<std::string>{"rtp: payload type not negotiated"});
}

// Swaps the fingerprint once in the answer, which A then checks, and once in the offer, which B
// checks.
TEST(Session, AnswerWithAForgedFingerprintFailsBeforeAnyKey) {
  for (bool forge_answer : {true, false}) {
    SCOPED_TRACE(forge_answer ? "offerer checks" : "answerer checks");
    Pair p;
    auto offer = p.a->create_offer();
    ASSERT_TRUE(offer.ok());
    // Another certificate's fingerprint in place of the real one.
    auto other = *DtlsCertificate::generate();
    auto forge = [&](std::string sdp, const Fingerprint& real) {
      const std::string from = format_fingerprint(real);
      sdp.replace(sdp.find(from), from.size(), format_fingerprint(other->fingerprint()));
      return sdp;
    };
    // Chosen before B answers, because B stores the fingerprint it finds in the offer.
    std::string offer_sdp = forge_answer ? offer->sdp : forge(offer->sdp, p.a->fingerprint());
    std::string answer = p.answer_for(offer_sdp);
    if (forge_answer) answer = forge(answer, p.b->fingerprint());
    ASSERT_TRUE(p.a->accept_answer(offer->pending, answer).ok());
    // Runs for a fixed time, as the keys that run_until_ready waits for must not appear on both
    // sides.
    p.run(3s);
    const auto& error = forge_answer ? p.error_a : p.error_b;
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, kFingerprintMismatch);
    EXPECT_FALSE(p.a->srtp_ready() && p.b->srtp_ready());
    // Only the end that was given the wrong fingerprint is required to have no keys by itself.
    RtcSession& checker = forge_answer ? *p.a : *p.b;
    EXPECT_FALSE(checker.srtp_ready());
    // The write is refused with the stored fatal reason, not with the general message about
    // missing keys.
    EXPECT_EQ(checker.write(111, 0, 0, to_bytes("x")).error(), kFingerprintMismatch);
  }
}

TEST(Session, IceRestartKeepsTheDtlsAssociation) {
  Pair p;
  p.negotiate();
  p.run_until_ready();
  ASSERT_TRUE(p.ready());
  const std::string old_ufrag = p.a->ice().local_credentials().ufrag;
  auto restart = p.a->restart_ice();
  ASSERT_TRUE(restart.ok());
  EXPECT_EQ(restart->sdp.find("a=ice-ufrag:" + old_ufrag), std::string::npos);
  // B sees a ufrag it does not know, restarts its own agent and answers with new credentials too.
  const std::string answer = p.answer_for(restart->sdp);
  ASSERT_TRUE(p.a->accept_answer(restart->pending, answer).ok());
  p.run(2s);
  EXPECT_EQ(p.a->ice().state(), IceState::Connected);
  EXPECT_EQ(p.b->ice().state(), IceState::Connected);
  EXPECT_EQ(of<SrtpReady>(p.events_a).size(), 1u);  // no second handshake
  ASSERT_TRUE(p.a->write(111, 0, 0, to_bytes("after restart")).ok());
  p.step();
  ASSERT_FALSE(of<MediaData>(p.events_b).empty());
  EXPECT_EQ(to_string(of<MediaData>(p.events_b).back().payload), "after restart");
  // A later description with another certificate is another peer.
  auto again = p.a->create_offer();
  auto other = *DtlsCertificate::generate();
  std::string forged = again->sdp;
  const std::string real = format_fingerprint(p.a->fingerprint());
  forged.replace(forged.find(real), real.size(), format_fingerprint(other->fingerprint()));
  // The forged offer still carries A's current ufrag, so B does not restart ICE first; the
  // fingerprint comparison in apply_remote refuses it.
  EXPECT_EQ(p.b->accept_offer(forged).error(), "sdp: fingerprint changed");
}

TEST(Session, ConsentLossStopsMediaBothWays) {
  Pair p;
  p.negotiate();
  p.run_until_ready();
  ASSERT_TRUE(p.ready());
  p.blackout = true;
  // ICE consent lapses after 30 s without a reply, so 31 s of blackout takes the agents past it.
  p.run(31s);
  EXPECT_EQ(p.a->ice().state(), IceState::Failed);
  // Losing consent is not recorded as fatal, so the error is the one from write's own check.
  EXPECT_EQ(p.a->write(111, 0, 0, to_bytes("x")).error(), "rtp: no keys or consent");
  // Whatever still arrives is not taken.
  p.blackout = false;
  // Either outcome will do: B may still accept the frame, or may have failed already.
  ASSERT_TRUE(p.b->write(111, 0, 0, to_bytes("late")).ok() || p.b->ice().state() == IceState::Failed);
  const size_t before = of<MediaData>(p.events_a).size();
  p.step();
  EXPECT_EQ(of<MediaData>(p.events_a).size(), before);
}

TEST(Session, DescriptionErrors) {
  Pair p;
  // No offer has been made yet, so even the id the first offer will get matches nothing.
  EXPECT_EQ(p.a->accept_answer(PendingOffer{1}, "v=0\n").error(), "sdp: not the pending offer");
  auto offer = p.a->create_offer();
  ASSERT_TRUE(offer.ok());
  // A broken answer still uses up the pending offer.
  EXPECT_FALSE(p.a->accept_answer(offer->pending, "hello").ok());
  // The answer itself is good this time; the refusal comes from the id used up by the broken one.
  EXPECT_EQ(p.a->accept_answer(offer->pending, p.answer_for(offer->sdp)).error(), "sdp: not the pending offer");
  // An answer that leaves the DTLS role open is refused.
  auto second = p.a->create_offer();
  std::string answer = p.answer_for(second->sdp);
  // B answers active because A offers actpass, and 14 is the length of "a=setup:active".
  answer.replace(answer.find("a=setup:active"), 14, "a=setup:actpass");
  EXPECT_EQ(p.a->accept_answer(second->pending, answer).error(), "sdp: answer leaves the dtls role open");

  // A separate session without a candidate, for errors that Pair's constructor would rule out.
  auto bare = *RtcSession::create(p.clock.mono(), {&p.rng_a});
  EXPECT_EQ(bare->create_offer().error(), "offer: no local candidate");
  Candidate host = relay(p.addr_a);
  host.type = "host";
  EXPECT_EQ(bare->add_local_candidate(host).error(), "candidate: not a relay candidate");
  EXPECT_TRUE(bare->add_local_candidate(relay(p.addr_a)).ok());
  EXPECT_EQ(bare->add_local_candidate(relay(p.addr_b)).error(), "candidate: already set");
  EXPECT_FALSE(bare->add_remote_candidate("candidate:garbage").ok());
  // Remote candidates are taken even before any description has arrived.
  EXPECT_TRUE(bare->add_remote_candidate("candidate:2 1 udp 5 198.51.100.7 4000 typ relay").ok());
}

}  // namespace session_test
}  // namespace talvir::rtc
