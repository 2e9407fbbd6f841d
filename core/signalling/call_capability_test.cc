/*
 * Exercises announcing and checking call keys between two devices, a_ and b_, which share one
 * group and reach a loopback call service through a relay. A test publishes or ensures on one
 * device, then looks at the other device's verdict, at the entry the service stored, or at the
 * request counts. Alterations and injected faults on the service play the part of a spoiled entry
 * or a refused token. The MembershipGeneration tests at the end use no service and check the
 * generation alone, first from plain names and then from an engine's roster.
 */
#include "core/signalling/call_capability.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/hex.h"
#include "core/bridge/call/service.h"
#include "core/routing/routing.h"
#include "core/signalling/testing/call_fixture.h"
#include "mls/testing/memory_engine.h"

namespace talvir::core {
namespace call_capability_test {

using call_testing::Device;
using call_testing::gid;
using net::RelayErrorKind;
using tests::CallEndpoint;
using tests::PeerAlteration;
using tests::RelayEndpoint;
using tests::RelayFault;

class CallCapabilityTest : public call_testing::TwoDeviceTest {
 protected:
  CapabilityCheck check(Device& self, Device& peer) {
    // A new retry state per check keeps one check's spent refresh from reaching the next, and
    // without a delivery key no stored record is updated.
    mls::OutboundRetry retry;
    return check_call_capabilities(*self.b, group_, self.pid, peer.pid, retry,
                                   call::now_unix_ms(self.b->clock()) + 60'000, std::nullopt);
  }
};

TEST_F(CallCapabilityTest, AfterPublishingEnsureHoldsBothWays) {
  EXPECT_TRUE(publish_call_capability(*a_.b));
  EXPECT_TRUE(publish_call_capability(*b_.b));
  auto stored = service_.capability(a_.mailbox);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->hpke_kid.size(), 16u);
  // The round trip gives the same text only when the stored id is already in the exact form
  // hex_encode writes.
  EXPECT_EQ(stored->hpke_kid, hex_encode(*hex_decode(stored->hpke_kid)));
  // 32 bytes in base64 make ten full groups and one of two bytes: 11 groups of 4 characters, 44 in
  // all, the last ending in a single '='.
  EXPECT_EQ(stored->hpke_pub.size(), 44u);
  EXPECT_EQ(stored->hpke_pub.back(), '=');
  EXPECT_TRUE(ensure_call_capability(*a_.b, scope_of(a_, b_)));
  EXPECT_TRUE(ensure_call_capability(*b_.b, scope_of(b_, a_)));
  auto key = check(a_, b_);
  ASSERT_TRUE(std::holds_alternative<PeerCallKey>(key));
  auto pair = load_or_create_call_hpke_keys(*b_.b, group_);
  // The key a_ verified must be the very one b_ holds for the group, not merely one with a good
  // signature.
  EXPECT_EQ(std::get<PeerCallKey>(key).public_key, pair->public_key);
}

TEST_F(CallCapabilityTest, EnsureAnnouncesBeforeChecking) {
  EXPECT_TRUE(publish_call_capability(*b_.b));
  EXPECT_TRUE(ensure_call_capability(*a_.b, scope_of(a_, b_)));
  // B never announced to the service after A's call: A's own ensure made A known.
  EXPECT_TRUE(ensure_call_capability(*b_.b, scope_of(b_, a_)));
}

// B checks A's entry as the service spoils it; B keeps the real clock, so an
// entry that expires at the service's current second has lapsed for B.
TEST_F(CallCapabilityTest, SpoiledPeerEntries) {
  ASSERT_TRUE(publish_call_capability(*a_.b));
  ASSERT_TRUE(publish_call_capability(*b_.b));
  // Incompat means the entry was readable but not acceptable; Protocol means its text could not be
  // decoded at all.
  enum Want { Key, Incompat, Protocol };
  struct Case {
    PeerAlteration alteration;
    Want want;
  };
  // A wrong value or length ends as Incompatible, while broken base64 or non-hex text is a
  // protocol error. An upper-case key id decodes to the same bytes, so it still passes.
  const Case cases[] = {
      {PeerAlteration::None, Key},
      {PeerAlteration::SignatureBit, Incompat},
      {PeerAlteration::KeyIdValue, Incompat},
      {PeerAlteration::KeyIdShort, Incompat},
      {PeerAlteration::KeyIdLong, Incompat},
      {PeerAlteration::ExpiryNow, Incompat},
      {PeerAlteration::KeyLength, Incompat},
      {PeerAlteration::MissingField, Incompat},
      {PeerAlteration::BadBase64, Protocol},
      {PeerAlteration::KeyIdNonHex, Protocol},
      {PeerAlteration::KeyIdUpperCase, Key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.alteration));
    service_.set_alteration(c.alteration);
    auto r = check(b_, a_);
    switch (c.want) {
      case Key: EXPECT_TRUE(std::holds_alternative<PeerCallKey>(r)); break;
      case Incompat: EXPECT_TRUE(std::holds_alternative<Incompatible>(r)); break;
      case Protocol:
        ASSERT_TRUE(std::holds_alternative<net::RelayError>(r));
        EXPECT_EQ(std::get<net::RelayError>(r).kind, RelayErrorKind::Protocol);
        break;
    }
    // ensure folds both kinds of failure into false, and the alteration is still set, so it must
    // agree with the check just made.
    EXPECT_EQ(ensure_call_capability(*b_.b, scope_of(b_, a_)), c.want == Key);
  }
}

TEST_F(CallCapabilityTest, NotCompatibleOrPeerUnknown) {
  ASSERT_TRUE(publish_call_capability(*a_.b));
  // B never announced: the service knows no entry for B.
  EXPECT_TRUE(std::holds_alternative<Incompatible>(check(a_, b_)));
  // A null scope is answered with false.
  EXPECT_FALSE(ensure_call_capability(*a_.b, nullptr));
}

TEST_F(CallCapabilityTest, TwoUnauthorisedAnswersSpendOneRefresh) {
  ASSERT_TRUE(publish_call_capability(*b_.b));
  ASSERT_TRUE(publish_call_capability(*a_.b));  // A's token is cached now
  // Publishing has already fetched tokens, so only the growth from this point counts.
  size_t tokens = relay_->count(RelayEndpoint::Token);
  // The first 401 meets the announcement, which spends the refresh and repeats. The second meets
  // the check, which shares that spent refresh and therefore fails at once.
  service_.inject(CallEndpoint::Capability, RelayFault::with_status(401));
  service_.inject(CallEndpoint::Check, RelayFault::with_status(401));
  EXPECT_FALSE(ensure_call_capability(*a_.b, scope_of(a_, b_)));
  EXPECT_EQ(relay_->count(RelayEndpoint::Token), tokens + 1);
  // Two publishes, the refused announcement and its repeat; the refused
  // check is not repeated.
  EXPECT_EQ(service_.count(CallEndpoint::Capability), 4u);
  EXPECT_EQ(service_.count(CallEndpoint::Check), 1u);
  // One 401 is mended by the refresh.
  service_.inject(CallEndpoint::Check, RelayFault::with_status(401));
  // The earlier failure leaves nothing behind: each ensure has a refresh of its own.
  EXPECT_TRUE(ensure_call_capability(*a_.b, scope_of(a_, b_)));
}

TEST_F(CallCapabilityTest, StaleScopeAnswersFalseWithoutRequests) {
  ASSERT_TRUE(publish_call_capability(*b_.b));
  size_t before = service_.total_requests();
  // The peer id belongs to no member, so the scope is not current; wrong_self below fails because
  // its local id is b_'s, not a_'s.
  auto stranger = call::new_call_scope(group_, a_.pid, test_ids::tagged<ParticipantId>(0x62, 9));
  EXPECT_FALSE(ensure_call_capability(*a_.b, stranger));
  auto wrong_self = call::new_call_scope(group_, b_.pid, a_.pid);
  EXPECT_FALSE(ensure_call_capability(*a_.b, wrong_self));
  EXPECT_EQ(service_.total_requests(), before);
}

TEST_F(CallCapabilityTest, SoloGroupHasNoGenerationAndFailsPublishing) {
  const GroupId solo = gid(2);
  auto created = a_.b->mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::CreateGroup{solo, a_.pid}); });
  ASSERT_TRUE(std::holds_alternative<mls::GroupCreated>(created));
  register_group(a_, solo, a_.pid);
  // One member gives one distinct name, and a generation needs two.
  EXPECT_FALSE(derive_membership_generation(*a_.b, solo));
  EXPECT_TRUE(derive_membership_generation(*a_.b, group_));
  // Both devices must derive the same value from their own rosters, since the announcement's
  // signature covers it.
  EXPECT_EQ(derive_membership_generation(*a_.b, group_), derive_membership_generation(*b_.b, group_));
  // One group that cannot be announced makes the whole result false, yet does not stop the others.
  EXPECT_FALSE(publish_call_capability(*a_.b));
  EXPECT_TRUE(service_.capability(a_.mailbox));  // the other group was still announced
}

TEST_F(CallCapabilityTest, OneKeyPairPerGroupAcrossCalls) {
  ASSERT_TRUE(publish_call_capability(*b_.b));
  ASSERT_TRUE(ensure_call_capability(*a_.b, scope_of(a_, b_)));
  auto first = service_.capability(a_.mailbox).value();
  ASSERT_TRUE(ensure_call_capability(*a_.b, scope_of(a_, b_)));
  auto second = service_.capability(a_.mailbox).value();
  EXPECT_EQ(first.hpke_pub, second.hpke_pub);
  EXPECT_EQ(first.hpke_kid, second.hpke_kid);

  // A stored pair that cannot be opened is replaced, and the new key announced.
  bool broken = false;
  // The file is overwritten in place rather than removed, so the load finds a pair it cannot read
  // instead of none. The broken flag makes the test fail if no such file was found.
  for (const auto& f : std::filesystem::recursive_directory_iterator(a_.dir))
    if (f.path().filename() == "g_" + group_.to_hex() + ".callhpke") {
      std::ofstream(f.path(), std::ios::trunc | std::ios::binary) << "not a sealed pair";
      broken = true;
    }
  ASSERT_TRUE(broken);
  ASSERT_TRUE(ensure_call_capability(*a_.b, scope_of(a_, b_)));
  auto third = service_.capability(a_.mailbox).value();
  EXPECT_NE(third.hpke_pub, first.hpke_pub);
  // The pair now in the store must match what was announced, or peers would seal to a key this
  // device cannot open.
  EXPECT_EQ(load_or_create_call_hpke_keys(*a_.b, group_)->public_key, *base64_decode(third.hpke_pub));
}

// The capability thread and a call attempt meeting a group without a pair.
TEST_F(CallCapabilityTest, TwoThreadsCreatingAPairShareOne) {
  // A pair is created only once per group, so each of the 20 ids from 10 to 29 gives one fresh
  // race.
  for (uint8_t n = 10; n < 30; ++n) {
    const GroupId g = gid(n);
    std::atomic<int> ready{0};
    std::optional<call::CallHpkeKeyPair> one, two;
    auto run = [&](std::optional<call::CallHpkeKeyPair>& out) {
      ready++;
      // Both threads spin until the other has arrived, so that the two loads start as close
      // together as possible.
      while (ready.load() < 2) {
      }
      out = load_or_create_call_hpke_keys(*a_.b, g);
    };
    std::thread t1(run, std::ref(one)), t2(run, std::ref(two));
    t1.join();
    t2.join();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->public_key, two->public_key);
    // A later load must find the same pair, which shows that the one handed out is the one stored.
    EXPECT_EQ(load_or_create_call_hpke_keys(*a_.b, g)->public_key, one->public_key);
  }
}

TEST(MembershipGeneration, OrderAndRepeatsDoNotCount) {
  const std::string x = "p_" + std::string(64, 'a'), y = "p_" + std::string(64, 'b');
  auto g = membership_generation_of({x, y});
  ASSERT_TRUE(g);
  // 64 hex characters stand for 32 bytes.
  EXPECT_EQ(g->size(), 64u);
  EXPECT_EQ(*g, hex_encode(*hex_decode(*g)));
  EXPECT_EQ(membership_generation_of({y, x}), g);
  EXPECT_EQ(membership_generation_of({y, x, y}), g);
  EXPECT_NE(membership_generation_of({x, y, "p_c"}), g);
  // Repeats collapse before counting, so {x, x} holds one distinct name and gives none.
  EXPECT_FALSE(membership_generation_of({x, x}));
  EXPECT_FALSE(membership_generation_of({}));
}

// Through the core: the engine's member order and repeated members.
TEST(MembershipGeneration, FromTheEngineRoster) {
  // The bridge owns the engine through the unique_ptr; this raw pointer is kept only to change the
  // roster. make_engine must therefore run once, as a second call would give the same object two
  // owners.
  auto* engine = new mls::MemoryEngine();
  BridgeOptions o;
  o.start_threads = false;
  o.make_engine = [engine] { return std::unique_ptr<mls::MlsEngine>(engine); };
  auto b = new_bridge_state(o);
  const GroupId g = gid(3);
  const ParticipantId p1 = test_ids::tagged<ParticipantId>(0x64, 1), p2 = test_ids::tagged<ParticipantId>(0x64, 2);
  b->mls->with([&](mls::MlsEngine&) { engine->set_members(g, {p1, p2}); });
  auto ordered = derive_membership_generation(*b, g);
  ASSERT_TRUE(ordered);
  // Swapped and with p2 twice, this still reduces to the same two mailboxes.
  b->mls->with([&](mls::MlsEngine&) { engine->set_members(g, {p2, p1, p2}); });
  EXPECT_EQ(derive_membership_generation(*b, g), ordered);
  b->mls->with([&](mls::MlsEngine&) { engine->set_members(g, {p1}); });
  EXPECT_FALSE(derive_membership_generation(*b, g));
}

}  // namespace call_capability_test
}  // namespace talvir::core
