// Blocks set on one core reach the blocked member's core through the
// loopback relay; records that no member could have sent change nothing.
#include "core/lifecycle/blocks.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/test_ids.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/shared.h"
#include "core/bridge/view.h"
#include "core/routing/routing.h"
#include "tests/peers/peers.h"

namespace talvir::core {
namespace blocks_test {

using tests::PeerBench;

// With the clock at 1,700,000,000 the room left is kMax - 1,700,000,000. The second row asks for
// more and is clamped; the third asks for exactly that and adds up to kMax unaided, so the two
// rows pin both sides of the overflow check.
TEST(BlockExpiry, EndsAfterTheSpanAndSaturates) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    int64_t now;
    uint64_t secs;
    uint64_t want;
  } cases[] = {
      {1'700'000'000, 3'600, 1'700'003'600},
      {1'700'000'000, kMax - 5, kMax},
      {1'700'000'000, kMax - 1'700'000'000, kMax},
      {-5, 10, 10},  // a clock before 1970 counts the span alone
  };
  for (const auto& c : cases) EXPECT_EQ(block_expiry(c.now, c.secs), c.want) << c.now << " " << c.secs;
}

// Members 1 (the owner) and 2 act on member 3, each on its own core: a block goes out through
// dispatch_action, waits in the relay as a frame, and takes effect on core 3 once that core is
// stepped.
class BlocksBench : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = PeerBench::create({});
    ASSERT_TRUE(made.ok()) << made.error();
    bench_ = std::move(made).value();
    g_ = bench_->group();
    // set_participant_block returns at once on a core with no active group.
    for (size_t i = 1; i <= 3; ++i) *bench_->core(i).active_entity.lock() = g_;
  }

  // Core i restricts member 3 from the overlay its role opens.
  void block_member3(size_t i, act::SetParticipantBlock a) {
    TalvirBridge& b = bench_->core(i);
    // The action names no target: it is looked up from the pending state, so the slot has to be
    // stored before the dispatch, in the place that fits the role.
    if (i == 1)
      state::set_owner_restriction_target(b.pending, g_, 3);
    else
      state::set_personal_mute_target(b.pending, g_, 3);
    dispatch_action(b, a);
  }
  // Steps core 3 first, so that it takes in what the relay holds; a test that checks those frames
  // reads them before calling this.
  std::optional<state::BlockEntry> entry_of_member3() {
    bench_->step(3);
    auto m = *bench_->core(3).blocks.lock();
    auto it = m.find({g_, pid(3)});
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
  bool restricts_toward(size_t peer) {
    TalvirBridge& b = bench_->core(3);
    return b.blocks.with([&](state::BlockMap& m) {
      return state::block_applies(m, g_, pid(3), pid(peer), state::BlockKind::Plain, now_unix_secs(b));
    });
  }
  const ParticipantId& pid(size_t i) { return bench_->member(i).pid; }

  std::unique_ptr<PeerBench> bench_;
  GroupId g_;
};

TEST_F(BlocksBench, TheOwnersBlockForAllRestrictsTowardEverybodyUntilLifted) {
  block_member3(1, {true, false, false, true, std::nullopt});
  auto e = entry_of_member3();
  ASSERT_TRUE(e);
  // Core 1 stores its own entry without a blocker; the record carries the sender's id, so the copy
  // on core 3 names it.
  EXPECT_EQ(e->blocker, pid(1));
  EXPECT_TRUE(e->for_all);
  EXPECT_FALSE(e->expires_at);
  EXPECT_TRUE(restricts_toward(1));
  EXPECT_TRUE(restricts_toward(2));

  // With both kinds off the entry is erased on core 1, yet a record still goes out with both off,
  // and that is what lifts the block on core 3.
  block_member3(1, {false, false, false, false, std::nullopt});
  EXPECT_FALSE(bench_->core(1).blocks.lock()->count({g_, pid(3)}));
  auto held = bench_->frames_for(3);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back(), messaging::encode_block_record({g_, false, false, std::nullopt, false, pid(1)}));
  EXPECT_FALSE(entry_of_member3());
}

TEST_F(BlocksBench, AMembersBlockRestrictsOnlyTowardItselfEvenWhenAskedForAll) {
  const uint64_t now = now_unix_secs(bench_->core(2));
  block_member3(2, {true, true, true, false, 3'600});
  auto e = entry_of_member3();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->blocker, pid(2));
  // The end is worked out once, on core 2, and travels as an absolute time: core 3 does not count
  // the 3,600 s again from arrival.
  EXPECT_EQ(e->expires_at, now + 3'600);
  EXPECT_TRUE(restricts_toward(2));
  EXPECT_FALSE(restricts_toward(1));

  // The mute overlay always asks for everybody: a member's device stores and
  // tells it as toward itself, and the view shows what it stored.
  block_member3(2, {true, false, false, true, std::nullopt});
  auto mine = bench_->core(2).blocks.lock()->at({g_, pid(3)});
  EXPECT_TRUE(mine.plain && !mine.priority && mine.for_me && !mine.for_all);
  auto view = build_view_state(bench_->core(2));
  EXPECT_TRUE(view.restriction_block_plain && view.restriction_block_for_me && !view.restriction_block_for_all);
  auto held = bench_->frames_for(3);
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.back(), messaging::encode_block_record({g_, true, false, std::nullopt, false, pid(2)}));
  e = entry_of_member3();
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->for_all);
  EXPECT_TRUE(restricts_toward(2));
  EXPECT_FALSE(restricts_toward(1));
}

TEST_F(BlocksBench, RecordsNoMemberCouldHaveSentChangeNothing) {
  const GroupId other = test_ids::tagged<GroupId>(0x77, 1);
  const ParticipantId stranger = test_ids::tagged<ParticipantId>(0x77, 2);
  struct Case {
    const char* what;
    messaging::BlockRecord record;
  } cases[] = {
      {"a blocker who is not a member", {g_, true, true, std::nullopt, false, stranger}},
      {"a record for another group", {other, true, true, std::nullopt, false, pid(1)}},
      {"this device as its own blocker", {g_, true, true, std::nullopt, false, pid(3)}},
      {"a member's block for all", {g_, true, true, std::nullopt, true, pid(2)}},
  };
  // Each record fails a different check of receive_block_record. One bench serves all the cases,
  // so an entry let in by one would also fail those after it.
  for (const auto& c : cases) {
    bench_->relay().push_front(bench_->member(3).mailbox, messaging::encode_block_record(c.record));
    EXPECT_FALSE(entry_of_member3()) << c.what;
  }
  // The same road carries the owner's record.
  bench_->relay().push_front(bench_->member(3).mailbox,
                             messaging::encode_block_record({g_, true, false, std::nullopt, true, pid(1)}));
  // The refusals above would also pass if nothing posted this way arrived; a valid record taking
  // effect rules that out.
  EXPECT_TRUE(entry_of_member3());
}

}  // namespace blocks_test
}  // namespace talvir::core
