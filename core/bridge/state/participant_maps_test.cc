/*
 * Exercises the avatar, nickname and block operations on bare maps without a lock, except for one
 * test that drives the locked wrappers from several threads. The block tests share a fixture whose
 * fake clock supplies the current time, so an expiry is reached by advancing the clock instead of
 * waiting. The tests check stored entries as well as return values, because flags such as
 * announce_pending and for_me are visible only in the map.
 */
#include "core/bridge/state/participant_maps.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <thread>

#include "base/clock.h"
#include "base/test_ids.h"

namespace talvir::core::state {
namespace participant_maps_test {
using test_ids::gid;
using test_ids::pid;

// The highest possible revision; adding 1 to it would wrap to 0, which the two saturation checks
// rule out.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(Avatars, SizeAndRevisionRules) {
  AvatarMap m;
  const GroupId g = gid(1);
  const ParticipantId p = pid(1);
  EXPECT_FALSE(put_avatar_if_newer(m, g, p, 0, Bytes(10, 1)));  // revision 0, nothing stored
  EXPECT_FALSE(put_avatar_if_newer(m, g, p, 1, Bytes{}));
  // One byte over the limit is refused, while exactly 32,768 bytes are accepted below.
  EXPECT_FALSE(put_avatar_if_newer(m, g, p, 1, Bytes(kAvatarMaxBytes + 1, 1)));
  // A refusal must not leave a default entry behind, since an avatar entry has to hold at least
  // one byte.
  EXPECT_TRUE(m.empty());
  EXPECT_TRUE(put_avatar_if_newer(m, g, p, 4, Bytes(kAvatarMaxBytes, 2)));
  // An equal revision loses just like a lower one, so the 5-byte images leave the 32,768-byte one
  // in place.
  EXPECT_FALSE(put_avatar_if_newer(m, g, p, 4, Bytes(5, 3)));
  EXPECT_FALSE(put_avatar_if_newer(m, g, p, 3, Bytes(5, 3)));
  EXPECT_EQ(avatar_entry(m, g, p)->first, 4u);
  EXPECT_EQ(avatar_entry(m, g, p)->second.size(), kAvatarMaxBytes);
  EXPECT_EQ(avatar_bytes_at(m, g, p, 4)->size(), kAvatarMaxBytes);
  // Bytes come back only for the exact stored revision: asking for 3 while 4 is stored gives none,
  // not the newer image.
  EXPECT_EQ(avatar_bytes_at(m, g, p, 3), std::nullopt);
  EXPECT_EQ(avatar_bytes_at(m, g, pid(2), 4), std::nullopt);
}

TEST(Avatars, OwnBumpsAndFlags) {
  AvatarMap m;
  const GroupId g = gid(1);
  const ParticipantId own = pid(1);
  // A refused bump uses up no revision: after two refusals the first accepted image still gets 1.
  EXPECT_EQ(bump_own_avatar(m, g, own, Bytes{}), (AvatarBump{false, 0}));
  EXPECT_EQ(bump_own_avatar(m, g, own, Bytes(kAvatarMaxBytes + 1, 0)), (AvatarBump{false, 0}));
  EXPECT_EQ(bump_own_avatar(m, g, own, Bytes(3, 1)), (AvatarBump{true, 1}));
  EXPECT_EQ(bump_own_avatar(m, g, own, Bytes(3, 2)), (AvatarBump{true, 2}));
  EXPECT_TRUE(m.at({g, own}).announce_pending);
  // A higher received revision replaces the own entry and clears the flag.
  EXPECT_TRUE(put_avatar_if_newer(m, g, own, 7, Bytes(3, 3)));
  EXPECT_FALSE(m.at({g, own}).announce_pending);
  flag_avatar(m, g, own);
  EXPECT_TRUE(m.at({g, own}).announce_pending);
  // Flagging a member without an entry must not create one, as it would have no image to announce.
  flag_avatar(m, g, pid(9));
  EXPECT_EQ(m.count({g, pid(9)}), 0u);
  // Set directly because counting up to it is not practical. The bump still stores the new image,
  // but the revision stays at the maximum.
  m.at({g, own}).revision = kMax;
  EXPECT_EQ(bump_own_avatar(m, g, own, Bytes(1, 1)), (AvatarBump{true, kMax}));
}

TEST(Nicknames, RevisionRules) {
  NicknameMap m;
  const GroupId g = gid(1);
  const ParticipantId p = pid(2);
  EXPECT_TRUE(put_nickname_if_newer(m, g, p, 0, "first"));  // a first value at revision 0
  EXPECT_FALSE(put_nickname_if_newer(m, g, p, 0, "same"));
  // Clearing is stored as a value with its own revision. The entry stays at 5 without a name,
  // which is what lets it refuse "again" at revision 5 below.
  EXPECT_TRUE(put_nickname_if_newer(m, g, p, 5, std::nullopt));
  EXPECT_EQ(nickname_entry(m, g, p), (std::pair<uint64_t, std::optional<std::string>>{5, std::nullopt}));
  EXPECT_EQ(nickname_of(m, g, p), std::nullopt);  // cleared
  EXPECT_FALSE(put_nickname_if_newer(m, g, p, 5, "again"));
  EXPECT_TRUE(put_nickname_if_newer(m, g, p, 6, "Bob"));
  EXPECT_EQ(nickname_of(m, g, p), "Bob");
  EXPECT_EQ(nickname_revision(m, g, p), 6u);
  EXPECT_EQ(nickname_revision(m, g, pid(3)), std::nullopt);
}

TEST(Nicknames, OwnBumpsCountUpAndSaturate) {
  NicknameMap m;
  const GroupId g = gid(1);
  const ParticipantId own = pid(1);
  EXPECT_EQ(bump_own_nickname(m, g, own, "a"), 1u);
  EXPECT_EQ(bump_own_nickname(m, g, own, "b"), 2u);
  // Clearing the own nickname is a change like any other and takes the next revision, 3.
  EXPECT_EQ(bump_own_nickname(m, g, own, std::nullopt), 3u);
  EXPECT_TRUE(m.at({g, own}).announce_pending);
  // Revision 4 beats the own 3, and the flag goes with the replaced value, which no longer needs
  // announcing.
  EXPECT_TRUE(put_nickname_if_newer(m, g, own, 4, "relayed"));
  EXPECT_FALSE(m.at({g, own}).announce_pending);
  flag_nickname(m, g, own);
  EXPECT_TRUE(m.at({g, own}).announce_pending);
  m.at({g, own}).revision = kMax;
  EXPECT_EQ(bump_own_nickname(m, g, own, "z"), kMax);
}

// Members' records arriving concurrently from several threads: the highest
// revision is the one left, whatever the interleaving.
TEST(Nicknames, NewestWinsUnderConcurrentUpdates) {
  Nicknames nicknames;
  Avatars avatars;
  const GroupId g = gid(1);
  const ParticipantId p = pid(2);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Seeding with the thread index makes each sequence repeatable, so the expected maximum can
      // be worked out afterwards without sharing anything between the threads.
      std::mt19937_64 gen(t);
      for (int i = 0; i < kPerThread; ++i) {
        // Draws run from 1 to 100,000, leaving out 0, which avatars refuse. Both values are
        // derived from the revision, so when two threads draw the same one it does not matter
        // which is stored first.
        const uint64_t rev = gen() % 100'000 + 1;
        nicknames.with([&](NicknameMap& m) { (void)put_nickname_if_newer(m, g, p, rev, std::to_string(rev)); });
        avatars.with([&](AvatarMap& m) { (void)put_avatar_if_newer(m, g, p, rev, to_bytes(std::to_string(rev))); });
      }
    });
  }
  for (auto& th : threads) th.join();
  uint64_t max = 0;
  // Replays the generators with one draw per step, as in the threads; an extra draw in either loop
  // would make the two sequences differ.
  for (int t = 0; t < kThreads; ++t) {
    std::mt19937_64 gen(t);
    for (int i = 0; i < kPerThread; ++i) max = std::max<uint64_t>(max, gen() % 100'000 + 1);
  }
  auto n = nicknames.lock();
  EXPECT_EQ(nickname_revision(*n, g, p), max);
  EXPECT_EQ(nickname_of(*n, g, p), std::to_string(max));
  auto a = avatars.lock();
  EXPECT_EQ(avatar_entry(*a, g, p)->first, max);
  EXPECT_EQ(to_string(avatar_entry(*a, g, p)->second), std::to_string(max));
}

struct BlocksTest : ::testing::Test {
  FakeClock clock{1'700'000'000'000};
  // Read anew on each call, so an expression using now() after clock.advance sees the later time.
  uint64_t now() const { return static_cast<uint64_t>(clock.wall_secs()); }
  BlockMap m;
  GroupId g = gid(1);
  ParticipantId own = pid(1), blocker = pid(2), other = pid(3);
};

TEST_F(BlocksTest, BlockRecordTowardItsBlockerOnlyUntilItEnds) {
  apply_block_update(m, g, own, true, false, false, blocker, now() + 60);
  // for_me is not passed in; it comes out as the opposite of for_all, true here and false in the
  // next test.
  EXPECT_TRUE(m.at({g, own}).for_me);
  EXPECT_TRUE(block_applies(m, g, own, blocker, BlockKind::Plain, now()));
  EXPECT_FALSE(block_applies(m, g, own, other, BlockKind::Plain, now()));
  EXPECT_FALSE(block_applies(m, g, own, blocker, BlockKind::Priority, now()));
  EXPECT_EQ(block_remaining_secs(m, g, own, blocker, BlockKind::Plain, now()), 60u);
  EXPECT_EQ(block_remaining_secs(m, g, own, other, BlockKind::Plain, now()), std::nullopt);

  clock.advance(std::chrono::seconds(59));
  // 60 seconds minus the 59 that passed leaves 1, the last second in which the block applies.
  EXPECT_EQ(block_remaining_secs(m, g, own, blocker, BlockKind::Plain, now()), 1u);
  clock.advance(std::chrono::seconds(1));  // expires_at == now: no longer applies
  EXPECT_FALSE(block_applies(m, g, own, blocker, BlockKind::Plain, now()));
  EXPECT_EQ(block_remaining_secs(m, g, own, blocker, BlockKind::Plain, now()), std::nullopt);
  drop_expired_blocks(m, now());
  EXPECT_TRUE(m.empty());
}

TEST_F(BlocksTest, ForAllAppliesTowardEveryoneWithoutEnd) {
  apply_block_update(m, g, own, false, true, true, blocker, std::nullopt);
  EXPECT_FALSE(m.at({g, own}).for_me);
  EXPECT_TRUE(block_applies(m, g, own, other, BlockKind::Priority, now()));
  EXPECT_FALSE(block_applies(m, g, own, other, BlockKind::Plain, now()));
  // No end means no remaining time, although the block applies. None here must not be read as
  // unrestricted; block_applies answers that.
  EXPECT_EQ(block_remaining_secs(m, g, own, other, BlockKind::Priority, now()), std::nullopt);
  EXPECT_TRUE(priority_block_active(m, g, own, now()));
  clock.advance(std::chrono::hours(24 * 365));
  EXPECT_TRUE(block_applies(m, g, own, other, BlockKind::Priority, now()));
  drop_expired_blocks(m, now());
  EXPECT_EQ(m.size(), 1u);
}

TEST_F(BlocksTest, PriorityBlockActiveIgnoresWhomItIsToward) {
  apply_block_update(m, g, own, false, true, false, blocker, now() + 10);
  EXPECT_TRUE(priority_block_active(m, g, own, now()));
  clock.advance(std::chrono::seconds(10));
  EXPECT_FALSE(priority_block_active(m, g, own, now()));
  EXPECT_FALSE(priority_block_active(m, g, other, now()));
}

TEST_F(BlocksTest, RecordWithNeitherFlagLiftsTheRestriction) {
  apply_block_update(m, g, own, true, true, true, blocker, std::nullopt);
  apply_block_update(m, g, other, true, false, false, blocker, std::nullopt);
  // for_all alone restricts nothing, so the entry is removed instead of being kept with both kinds
  // off. The entry of the other member is untouched.
  apply_block_update(m, g, own, false, false, true, blocker, std::nullopt);
  EXPECT_EQ(m.count({g, own}), 0u);
  EXPECT_FALSE(block_applies(m, g, own, other, BlockKind::Plain, now()));
  EXPECT_EQ(m.count({g, other}), 1u);
}

TEST_F(BlocksTest, RestoredEntryWithoutBlockerRestrictsNobodyUnlessForAll) {
  // Written straight into the map, since this state has for_me set but no blocker. With nobody to
  // compare the peer against, block_applies matches no one, while priority_block_active does not
  // look at the peer and still reports the restriction.
  m[{g, own}] = BlockEntry{std::nullopt, true, true, true, false, std::nullopt};
  EXPECT_FALSE(block_applies(m, g, own, blocker, BlockKind::Plain, now()));
  EXPECT_TRUE(priority_block_active(m, g, own, now()));
}

}  // namespace participant_maps_test
}  // namespace talvir::core::state
