/*
 * Runs the mailbox helpers on a bridge state with a fake clock and no threads. Tests that need a
 * group create gid(1) with pid(1) as the member itself, so other ids stand for what the engine
 * does not know. The name check and the parcel id are plain functions and are tested without a
 * bridge.
 */
#include "core/bridge/mailboxes.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/test_ids.h"
#include "core/bridge/bridge.h"
#include "core/routing/routing.h"
#include "mls/engine.h"

namespace talvir::core {
namespace mailboxes_test {

GroupId gid(uint8_t n) { return test_ids::tagged<GroupId>(0x61, n); }
ParticipantId pid(uint8_t n) { return test_ids::tagged<ParticipantId>(0x62, n); }

struct Core {
  explicit Core(int64_t now_ms) : clock(now_ms) {
    BridgeOptions o;
    o.clock = &clock;
    o.start_threads = false;
    b = new_bridge_state(o);
  }
  // ASSERT_TRUE returns from this helper only, so a test goes on after a failed creation and its
  // own checks then report the rest.
  void create(const GroupId& g, const ParticipantId& self) {
    auto reply = b->mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::CreateGroup{g, self}); });
    ASSERT_TRUE(std::holds_alternative<mls::GroupCreated>(reply));
  }
  // Declared before the bridge state, which was given its address, so that it is destroyed after
  // `b` is released.
  FakeClock clock;
  std::shared_ptr<TalvirBridge> b;
};

TEST(Mailboxes, ProofIsStampedWithTheWallClockInWholeSeconds) {
  struct Case {
    int64_t now_ms;
    uint64_t stamp;
  } cases[] = {{1'700'000'000'999, 1'700'000'000}, {999, 0}, {-5'000, 0}};
  // 1'700'000'000'999 ms drops its 999 ms instead of rounding up, and -5'000 ms must give 0, not a
  // negative number wrapped into a huge unsigned stamp.
  for (const auto& c : cases) {
    Core core(c.now_ms);
    core.create(gid(1), pid(1));
    auto proof = prove_contour_mailbox(*core.b, gid(1));
    ASSERT_TRUE(proof) << c.now_ms;
    EXPECT_EQ(proof->stamp, c.stamp) << c.now_ms;
    // Compares a string with an optional, so an empty lookup fails here too.
    EXPECT_EQ(proof->mailbox, lookup_member_mailbox(*core.b, gid(1), pid(1)));
    EXPECT_EQ(proof->public_key.size(), 32u);
    EXPECT_EQ(proof->signature.size(), 64u);
  }
}

TEST(Mailboxes, UnknownGroupOrMemberGivesNone) {
  Core core(1'700'000'000'000);
  core.create(gid(1), pid(1));
  EXPECT_EQ(prove_contour_mailbox(*core.b, gid(2)), std::nullopt);
  EXPECT_EQ(lookup_member_mailbox(*core.b, gid(1), pid(2)), std::nullopt);
  EXPECT_EQ(lookup_member_mailbox(*core.b, gid(2), pid(1)), std::nullopt);
  EXPECT_EQ(build_join_mailbox_revocation(*core.b->mls, mls::JoinId{}), std::nullopt);
}

TEST(Mailboxes, OnlyTheRelaysOwnNameFormPasses) {
  const std::string hex64(64, 'a');
  // The refused names fail on length (65 or 67), on prefix, or, at the right length of 66, on a
  // single last character.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"p_" + hex64, true},
               {"p_" + std::string(32, '0') + std::string(32, 'f'), true},
               {"p_" + std::string(63, 'a'), false},
               {"p_" + hex64 + "0", false},
               {"p_" + std::string(63, 'a') + "A", false},
               {"q_" + hex64, false},
               {"p_" + std::string(63, 'a') + "\n", false},
               {"p_" + std::string(63, 'a') + "g", false}};
  for (const auto& c : cases) EXPECT_EQ(is_mailbox_name(c.name), c.ok) << c.name;
}

TEST(Mailboxes, ParcelCreationId) {
  EXPECT_EQ(parcel_creation_id(AttachmentId{}, 0), std::string(32, '0') + "-" + std::string(16, '0'));
  std::array<uint8_t, 16> raw{};
  // The largest value is 0x0f * 15 = 0xe1, so every product fits a byte and no two bytes are
  // alike, which shows up any change of order.
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(0x0f * i);
  EXPECT_EQ(parcel_creation_id(AttachmentId(raw), 0xabcdef0123456789ull),
            "000f1e2d3c4b5a69788796a5b4c3d2e1-abcdef0123456789");
}

}  // namespace mailboxes_test
}  // namespace talvir::core
