/*
 * Runs pairs of ICE agents against each other over an in-memory link with a fake clock, then feeds
 * single agents hand-made STUN requests and candidates. The link moves what one agent's
 * poll_transmit gives into the other's handle_stun, and records state changes as they are polled
 * out. Time passes only when a step advances the clock, so the durations in the tests are counts
 * of 10 ms steps set against the ice_timing constants. The random sources are seeded fakes, and
 * loss is decided by a per-test function.
 */
#include "call/rtc/ice.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace talvir::rtc {
namespace ice_test {

using namespace std::chrono_literals;
namespace attr = turn::attr;

// The parse result is dereferenced unchecked, so the text must be a valid address with a port.
SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

Candidate relay(const SocketAddress& a) {
  // The ICE priority formula with type preference 0 for a relay, local preference 65535 and 256
  // minus component 1: 65535 * 256 + 255 = 16777215.
  return {"1", 1, "udp", (0u << 24) | (65535u << 8) | 255u, a.ip.to_string(), a.port, "relay"};
}

// Two agents on one in-memory link, driven in 10 ms steps of a fake clock.
// `drop` decides, per datagram, whether the link loses it.
struct Link {
  explicit Link(IceRole role_a = IceRole::Controlling, IceRole role_b = IceRole::Controlled)
      : a(role_a, creds_a, rng_a), b(role_b, creds_b, rng_b) {
    a.set_local_candidate(relay(addr_a));
    b.set_local_candidate(relay(addr_b));
  }
  // Members are initialised in the order of declaration, whatever the constructor's list says. The
  // agents take the credentials and random sources below, so they must stay declared after them;
  // the credentials in turn draw from the random sources.
  FakeClock clock;
  FakeRng rng_a{1}, rng_b{2};
  SocketAddress addr_a = addr("192.0.2.1:40000");
  SocketAddress addr_b = addr("192.0.2.2:50000");
  IceCredentials creds_a = random_ice_credentials(rng_a);
  IceCredentials creds_b = random_ice_credentials(rng_b);
  IceAgent a;
  IceAgent b;
  std::function<bool(const IceTransmit&)> drop = [](const IceTransmit&) { return false; };
  std::vector<IceState> states_a, states_b;
  size_t sent_by_a = 0;

  void exchange() {
    // Both sides get the credentials first, then the candidates. A failed ASSERT returns only from
    // this function, and the calling test goes on.
    a.set_remote_credentials(b.local_credentials());
    b.set_remote_credentials(a.local_credentials());
    ASSERT_TRUE(a.add_remote_candidate(relay(addr_b)).ok());
    ASSERT_TRUE(b.add_remote_candidate(relay(addr_a)).ok());
  }
  // Empties the queue of `from`. Answers that `to` makes meanwhile wait in its own queue until it
  // is pumped in turn.
  void pump(IceAgent& from, const SocketAddress& from_addr, IceAgent& to, const SocketAddress& to_addr) {
    while (auto t = from.poll_transmit()) {
      // Counted before the loss is decided, so sent_by_a is what A transmitted, not what B got.
      if (&from == &a) ++sent_by_a;
      // The address is compared first, so `drop` is asked only about datagrams meant for the other
      // agent, and its counters count only those.
      if (t->to != to_addr || drop(*t)) continue;
      to.handle_stun(clock.mono(), from_addr, t->data);
    }
  }
  void step() {
    a.handle_timeout(clock.mono());
    b.handle_timeout(clock.mono());
    // A is pumped before B, so B's answers to A reach it within the same step, while A's answers
    // to B leave in the next step, 10 ms later.
    pump(a, addr_a, b, addr_b);
    pump(b, addr_b, a, addr_a);
    while (auto s = a.poll_state()) states_a.push_back(*s);
    while (auto s = b.poll_state()) states_b.push_back(*s);
    clock.advance(10ms);
  }
  void run(std::chrono::milliseconds d) {
    // step() moves the clock that the loop tests: 200 ms makes 20 steps, the last of them at 190
    // ms.
    for (auto end = clock.mono() + d; clock.mono() < end;) step();
  }
  bool connected() const { return a.state() == IceState::Connected && b.state() == IceState::Connected; }
  // Stops at the limit without failing, so a test has to check connected() itself.
  void run_until_connected(std::chrono::milliseconds limit = 5s) {
    for (auto end = clock.mono() + limit; clock.mono() < end && !connected();) step();
  }
};

TEST(Ice, AgentsConnectOverALossyLinkAndNominateOnePair) {
  Link l;
  int n = 0;
  int every = 3;  // a third of everything lost while connecting
  // `every` is captured by reference, so assigning 10 later changes the loss rate of the same
  // link. One counter serves both directions.
  l.drop = [&](const IceTransmit&) { return ++n % every == 0; };
  l.exchange();
  l.run_until_connected();
  ASSERT_TRUE(l.connected());
  EXPECT_EQ(l.a.selected(), l.addr_b);
  EXPECT_EQ(l.b.selected(), l.addr_a);
  EXPECT_EQ(l.states_a, (std::vector{IceState::Checking, IceState::Connected}));
  EXPECT_EQ(l.states_b, (std::vector{IceState::Checking, IceState::Connected}));
  EXPECT_TRUE(l.a.has_consent());
  // Consent keeps the pair up through a minute of a tenth lost.
  every = 10;
  l.run(60s);
  EXPECT_TRUE(l.connected());
  // The list was never cleared, so two entries mean that not even a short Disconnected came up
  // during the minute.
  EXPECT_EQ(l.states_a.size(), 2u);
}

TEST(Ice, ThePeersCheckRepeatsOurUnansweredCheckAtOnce) {
  // The first check is lost, as a relay drops it while the peer's
  // permission for us does not exist yet; the peer's own check then gets
  // through and shows the path is open.
  for (bool a_first : {true, false}) {
    SCOPED_TRACE(a_first);
    Link l;
    bool dropped = false;
    const SocketAddress victim = a_first ? l.addr_b : l.addr_a;
    // std::exchange returns the old value: false the first time, which loses that datagram, and
    // true afterwards. The address test comes first, so traffic the other way does not use up the
    // one loss.
    l.drop = [&](const IceTransmit& t) { return t.to == victim && !std::exchange(dropped, true); };
    l.exchange();
    // The limit is the first retransmission delay: ten steps, at 0 to 90 ms. The lost check's own
    // timer cannot fire within them, so only the peer's check can have caused the repeat.
    l.run_until_connected(ice_timing::kFirstRetransmit);
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(l.connected());
  }
}

TEST(Ice, RoleConflictLeavesOneControllingAgent) {
  for (bool both_controlling : {true, false}) {
    SCOPED_TRACE(both_controlling);
    const IceRole both = both_controlling ? IceRole::Controlling : IceRole::Controlled;
    Link l(both, both);
    l.exchange();
    l.run_until_connected();
    ASSERT_TRUE(l.connected());
    // The agents start with equal roles, so one of them must have switched, whichever role both
    // began with.
    EXPECT_NE(l.a.role(), l.b.role());
    EXPECT_EQ(l.a.selected(), l.addr_b);
  }
}

TEST(Ice, BlackoutDisconnectsThenTheNextAnswerReconnectsAndThirtySecondsFail) {
  Link l;
  bool blackout = false;
  l.drop = [&](const IceTransmit&) { return blackout; };
  l.exchange();
  l.run_until_connected();
  ASSERT_TRUE(l.connected());
  l.run(3s);
  // Forgets the connecting phase, so the later comparison covers the blackout and the recovery
  // alone.
  l.states_a.clear();

  blackout = true;
  // Just past the 2.5 s of kDisconnectedAfter, and far short of the 30 s consent lifetime.
  l.run(2600ms);
  EXPECT_EQ(l.a.state(), IceState::Disconnected);
  EXPECT_EQ(l.b.state(), IceState::Disconnected);
  EXPECT_TRUE(l.a.has_consent());  // consent lasts 30 s
  blackout = false;
  // Longer than the longest randomised consent interval, 1.2 s, so a new check has time to go out
  // and be answered.
  l.run(1500ms);
  EXPECT_TRUE(l.connected());
  EXPECT_EQ(l.states_a, (std::vector{IceState::Disconnected, IceState::Connected}));

  blackout = true;
  l.run(29s);
  EXPECT_EQ(l.a.state(), IceState::Disconnected);
  // Brings the blackout to 30.5 s, past the 30 s lifetime even if consent was renewed just before
  // it began.
  l.run(1500ms);
  EXPECT_EQ(l.a.state(), IceState::Failed);
  EXPECT_FALSE(l.a.has_consent());
  // Failed is silent: nothing more goes out, and answers are not heard.
  const size_t sent = l.sent_by_a;
  blackout = false;
  l.run(5s);
  EXPECT_EQ(l.sent_by_a, sent);
  EXPECT_EQ(l.a.state(), IceState::Failed);
  EXPECT_FALSE(l.a.next_timeout());
}

TEST(Ice, MediaKeepsTheSelectedPairFromDisconnecting) {
  Link l;
  bool blackout = false;
  l.drop = [&](const IceTransmit&) { return blackout; };
  l.exchange();
  l.run_until_connected();
  blackout = true;
  for (int i = 0; i < 200; ++i) {  // 2 s
    // Handed to the agent directly, not over the link, so the blackout does not stop it.
    l.a.note_received(l.clock.mono(), l.addr_b);
    l.step();
  }
  EXPECT_EQ(l.a.state(), IceState::Connected);
  // Media from an address other than the selected pair's counts for nothing.
  for (int i = 0; i < 300; ++i) {
    // These 300 steps make 3 s, more than the 2.5 s of silence that disconnects.
    l.a.note_received(l.clock.mono(), addr("192.0.2.9:1"));
    l.step();
  }
  EXPECT_EQ(l.a.state(), IceState::Disconnected);
}

TEST(Ice, RestartChangesCredentialsAndKeepsThePairSelected) {
  Link l;
  l.exchange();
  l.run_until_connected();
  ASSERT_TRUE(l.connected());
  FakeRng fresh(9);
  const IceCredentials new_a = random_ice_credentials(fresh);
  const IceCredentials new_b = random_ice_credentials(fresh);
  l.a.restart(new_a);
  EXPECT_EQ(l.a.local_credentials(), new_a);
  // The answerer takes the offer at once; the answer reaches the offerer later.
  l.b.restart(new_b);
  l.b.set_remote_credentials(new_a);
  ASSERT_TRUE(l.b.add_remote_candidate(relay(l.addr_a)).ok());
  // For these 200 ms A still lacks B's new credentials. The gap is far below kDisconnectedAfter,
  // so neither side may leave Connected.
  l.run(200ms);
  EXPECT_TRUE(l.connected());
  l.a.set_remote_credentials(new_b);
  ASSERT_TRUE(l.a.add_remote_candidate(relay(l.addr_b)).ok());
  l.run(5s);
  EXPECT_TRUE(l.connected());
  EXPECT_EQ(l.a.selected(), l.addr_b);
  // Only the new credentials are answered now: once B moves on again, A's
  // consent checks go unanswered and A's consent runs out, while B's
  // checks, under A's current credentials, keep being answered.
  l.b.restart(random_ice_credentials(fresh));
  l.b.set_remote_credentials(new_a);
  l.run(31s);
  // B's checks kept arriving at A all this time, so being checked by the peer does not renew
  // consent; an answer to A's own check is needed.
  EXPECT_EQ(l.a.state(), IceState::Failed);
  EXPECT_EQ(l.b.state(), IceState::Connected);
}

TEST(Ice, PeerReflexiveCandidateFromAnUnknownAddress) {
  Link l;
  // A knows no candidate of B: B's check makes one.
  l.a.set_remote_credentials(l.b.local_credentials());
  // B alone knows an address to check, so the first check has to come from B.
  l.b.set_remote_credentials(l.a.local_credentials());
  ASSERT_TRUE(l.b.add_remote_candidate(relay(l.addr_a)).ok());
  l.run_until_connected();
  EXPECT_TRUE(l.connected());
  // B's later checks come from the same address and must not add a second pair.
  EXPECT_EQ(l.a.remote_candidate_count(), 1u);
  EXPECT_EQ(l.a.selected(), l.addr_b);
}

// Checks that lack integrity, the fingerprint or the right credentials are
// dropped without an answer.
TEST(Ice, ChecksWithoutValidIntegrityOrFingerprintAreDropped) {
  FakeRng rng;
  IceAgent agent(IceRole::Controlled, {"local", "localpasswordlocalpassw"}, rng);
  agent.set_local_candidate(relay(addr("192.0.2.1:1")));
  agent.set_remote_credentials({"peer", "peerpasswordpeerpasswor"});
  // Builds a request as the peer would: the username holds the receiver's ufrag before the
  // sender's, and the key is the receiver's password.
  auto check = [](std::string user, std::string pwd, bool fingerprint, bool tamper) {
    turn::StunMessage m;
    m.method = turn::method::kBinding;
    m.transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    m.add(attr::kUsername, to_bytes(user));
    m.add(attr::kPriority, Bytes{0x6e, 0, 1, 0xff});
    m.add(attr::kIceControlling, Bytes(8, 7));
    Bytes b = turn::stun_encode(m, as_bytes(pwd));
    // Altered after the integrity was computed but before the fingerprint, so the fingerprint
    // matches the altered bytes and the integrity alone can give it away. With a 20-byte header
    // and a 4-byte attribute header, byte 30 is the "p" of "peer".
    if (tamper) b[30] ^= 1;
    if (fingerprint) turn::stun_append_fingerprint(b);
    return b;
  };
  struct {
    const char* name;
    Bytes frame;
    bool answered;
  } cases[] = {
      {"valid", check("local:peer", "localpasswordlocalpassw", true, false), true},
      {"no fingerprint", check("local:peer", "localpasswordlocalpassw", false, false), false},
      {"wrong password", check("local:peer", "wrongpasswordwrongpassw", true, false), false},
      {"wrong ufrag", check("other:peer", "localpasswordlocalpassw", true, false), false},
      {"tampered under integrity", check("local:peer", "localpasswordlocalpassw", true, true), false},
      {"not stun", to_bytes("hello there, this is not stun"), false},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    agent.handle_stun(clock.mono(), addr("192.0.2.5:7"), c.frame);
    // One poll for each case: a datagram left over from the valid one would show up in the next,
    // which expects none.
    auto out = agent.poll_transmit();
    EXPECT_EQ(out.has_value(), c.answered) << c.name;
    if (!out) continue;
    EXPECT_TRUE(turn::stun_fingerprint_verifies(out->data));
    EXPECT_TRUE(turn::stun_integrity_verifies(out->data, as_bytes("localpasswordlocalpassw")));
    auto m = turn::stun_decode(out->data);
    EXPECT_EQ(turn::stun_decode_xor_address(*m->first(attr::kXorMappedAddress), m->transaction_id),
              addr("192.0.2.5:7"));
  }
}

TEST(Ice, RemoteCandidatesAreBoundedAndMustBeUdpAddresses) {
  FakeRng rng;
  IceAgent agent(IceRole::Controlling, {"l", "p"}, rng);
  for (uint16_t i = 0; i < kMaxRemoteCandidates; ++i)
    ASSERT_TRUE(agent.add_remote_candidate(relay(addr("192.0.2.7:1")) /* same address: no new pair */).ok());
  // Ports 2 to kMaxRemoteCandidates, together with port 1 from above, fill the list exactly.
  for (uint16_t i = 1; i < kMaxRemoteCandidates; ++i) {
    Candidate c = relay(addr("192.0.2.7:1"));
    c.port = static_cast<uint16_t>(1 + i);
    ASSERT_TRUE(agent.add_remote_candidate(c).ok());
  }
  Candidate more = relay(addr("192.0.2.8:1"));
  EXPECT_EQ(agent.add_remote_candidate(more).error(), "ice: too many candidates");
  // The list is full from here on, yet each candidate below gets its own error, so these checks
  // must come before the one on the count.
  Candidate tcp = relay(addr("192.0.2.8:1"));
  tcp.transport = "tcp";
  EXPECT_EQ(agent.add_remote_candidate(tcp).error(), "ice: not udp");
  Candidate mdns = relay(addr("192.0.2.8:1"));
  // A host name, not an IP address; the agent does no I/O and so cannot look it up.
  mdns.address = "f3a9.local";
  EXPECT_EQ(agent.add_remote_candidate(mdns).error(), "ice: unresolvable address");
  Candidate rtcp = relay(addr("192.0.2.8:1"));
  rtcp.component = 2;
  EXPECT_EQ(agent.add_remote_candidate(rtcp).error(), "ice: not component 1");
}

}  // namespace ice_test
}  // namespace talvir::rtc
