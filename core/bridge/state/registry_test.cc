/*
 * Checks the registry through its free functions: listing and counting entities, applying settings
 * by newest stamp, and working out expiry. Tests that need a Registry build a fresh one, fill it
 * with registry_insert or through the lock_* guards, and read the outcome back through the same
 * guards. A guard used as a temporary lets go at the end of its statement, so the next call can
 * take its own locks. The last test holds two guards in the forbidden order on purpose.
 */
#include "core/bridge/state/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <thread>

namespace talvir::core::state {
namespace registry_test {

GroupId gid(uint8_t n) {
  std::array<uint8_t, 16> b{};
  b[15] = n;
  return GroupId(b);
}

EntityRecord record(EntityKind kind, EntityRole role, std::optional<std::string> name = "g") {
  EntityRecord r;
  r.kind = kind;
  r.my_role = role;
  r.name = std::move(name);
  r.lifetime = Lifetime::Days7;
  r.size_limit = 4;
  return r;
}

TEST(Registry, CountsAndPositionsFollowRegistrationOrder) {
  Registry reg;
  const GroupId a = gid(1), b = gid(2), c = gid(3), d = gid(4), e = gid(5);
  registry_insert(reg, a, record(EntityKind::Group, EntityRole::Owner));
  registry_insert(reg, b, record(EntityKind::ChannelPlusOne, EntityRole::Member));
  registry_insert(reg, c, record(EntityKind::Group, EntityRole::Member));
  EXPECT_EQ(registry_counts(reg), (EntityCounts{1, 1, 1}));
  EXPECT_EQ(entity_at(reg, EntityList::Channels, 0), b);
  EXPECT_EQ(entity_at(reg, EntityList::Channels, 1), std::nullopt);
  EXPECT_EQ(entity_at(reg, EntityList::Membership, 0), c);

  // Later entries of one list come after earlier ones, whatever lies between.
  registry_insert(reg, d, record(EntityKind::ChannelPlusOne, EntityRole::Owner));
  registry_insert(reg, e, record(EntityKind::Group, EntityRole::Owner));
  // The kind is decided before the role: d is owned, yet it counts as a channel and not as a
  // group. The counts read groups 2 (a, e), memberships 1 (c), channels 2 (b, d).
  EXPECT_EQ(registry_counts(reg), (EntityCounts{2, 1, 2}));
  EXPECT_EQ(entity_at(reg, EntityList::Channels, 1), d);
  EXPECT_EQ(entity_at(reg, EntityList::Groups, 1), e);
  EXPECT_EQ(entity_at(reg, EntityList::Groups, 2), std::nullopt);
}

TEST(Registry, IdWithoutRecordIsNeitherCountedNorReturned) {
  Registry reg;
  const GroupId ghost = gid(9), real = gid(1);
  // Puts an id without a record into the order list, ahead of the real one. Were it counted, real
  // would sit at position 1 instead of 0. The guard is gone at the semicolon, before
  // registry_insert runs.
  lock_ordered(reg)->push_back(ghost);
  registry_insert(reg, real, record(EntityKind::Group, EntityRole::Owner));
  EXPECT_EQ(registry_counts(reg), (EntityCounts{1, 0, 0}));
  EXPECT_EQ(entity_at(reg, EntityList::Groups, 0), real);
  EXPECT_EQ(entity_at(reg, EntityList::Groups, 1), std::nullopt);
}

TEST(Registry, InsertReplacesTheRecordAndListsTheIdOnce) {
  Registry reg;
  registry_insert(reg, gid(1), record(EntityKind::Group, EntityRole::Owner, "a"));
  registry_insert(reg, gid(1), record(EntityKind::Group, EntityRole::Owner, "b"));
  EXPECT_EQ(lock_ordered(reg)->size(), 1u);
  EXPECT_EQ(lock_entities(reg)->at(gid(1)).name, "b");
}

// One row of the stamp comparison. The version decides first and the time only breaks a tie: (4,
// 1) beats (3, 100), (3, 101) beats it too, and (2, 999) loses. An absent stamp behaves like (0,
// 0), so an incoming (0, 0) is not newer.
struct MetaCase {
  const char* name;
  std::optional<MetaLww> stored;  // stamp before
  uint64_t version;
  uint64_t updated_unix;
  bool applies;
};

TEST(ApplyGroupMeta, NewerStampOnly) {
  const MetaCase cases[] = {
      {"equal stamp", MetaLww{3, 100, false}, 3, 100, false},
      {"higher version, older time", MetaLww{3, 100, false}, 4, 1, true},
      {"same version, later time", MetaLww{3, 100, false}, 3, 101, true},
      {"lower version, later time", MetaLww{3, 100, false}, 2, 999, false},
      {"no stamp, version 1 time 0", std::nullopt, 1, 0, true},
      {"no stamp, version 0 time 1", std::nullopt, 0, 1, true},
      {"no stamp, version 0 time 0", std::nullopt, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    const GroupId g = gid(1);
    registry_insert(reg, g, record(EntityKind::Group, EntityRole::Member, "old"));
    if (c.stored) lock_group_meta(reg)->emplace(g, *c.stored);
    const EntityRecord before = lock_entities(reg)->at(g);
    EXPECT_EQ(apply_group_meta(reg, g, 9, 1, "new", c.version, c.updated_unix), c.applies);
    const EntityRecord after = lock_entities(reg)->at(g);
    // This guard lives to the end of the iteration, so the record is read before it and no other
    // lock is taken while it is held.
    auto meta = lock_group_meta(reg);
    if (c.applies) {
      EXPECT_EQ(after.name, "new");
      EXPECT_EQ(after.size_limit, 9);
      EXPECT_EQ(after.lifetime, Lifetime::Days2);
      ASSERT_EQ(meta->count(g), 1u);
      EXPECT_EQ(meta->at(g).version, c.version);
      EXPECT_EQ(meta->at(g).updated_unix, c.updated_unix);
    } else {
      EXPECT_EQ(after, before);
      if (c.stored) {
        EXPECT_EQ(meta->at(g), *c.stored);
      } else {
        EXPECT_EQ(meta->count(g), 0u);
      }
    }
  }
}

// A settings frame posted by anyone who knows a member's mailbox name: only
// stamps an honest owner can send are taken, and a lifetime it brings leaves
// the group at least a day. Stored: stamp (3, now - 1000), lifetime Days7.
struct ReceivedCase {
  const char* name;
  EntityRole role;
  std::optional<uint64_t> held;  // deadline before, seconds from now
  uint8_t lifetime_code;
  uint64_t version;
  int64_t updated;  // seconds from now
  ReceivedSettings taken;
  std::optional<int64_t> deadline;  // after, seconds from now
};

TEST(ApplyReceivedGroupMeta, RefusesStampsNoOwnerSendsAndGivesADaysGrace) {
  constexpr uint64_t kNow = 1'700'000'000;
  constexpr int64_t kDay = 86'400;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  constexpr uint64_t kStep = uint64_t{1} << 32;
  // A one-day lifetime saved 100 seconds ago would end in 86,300 seconds and is raised to 86,400;
  // seven days begun three days ago end in four and need no raising. A start may lie at most one
  // day ahead, an end at most one day back, and a version at most 2^32 past the stored 3. With a
  // deadline already within the day there is no raising: held 100, the frame's own 400 is taken.
  const ReceivedCase cases[] = {
      {"a save of one day just now", EntityRole::Member, std::nullopt, 0, 4, -100, ReceivedSettings::Applied, kDay},
      {"seven days begun three days ago", EntityRole::Member, std::nullopt, 3, 4, -3 * kDay, ReceivedSettings::Applied,
       4 * kDay},
      {"the owner's own device", EntityRole::Owner, std::nullopt, 0, 4, -100, ReceivedSettings::Refused, std::nullopt},
      {"begins a day ahead", EntityRole::Member, std::nullopt, 0, 4, kDay, ReceivedSettings::Applied, 2 * kDay},
      {"begins more than a day ahead", EntityRole::Member, std::nullopt, 5, 4, kDay + 1, ReceivedSettings::Refused,
       std::nullopt},
      {"ran out a day ago", EntityRole::Member, std::nullopt, 0, 4, -2 * kDay, ReceivedSettings::Applied, kDay},
      {"ran out more than a day ago", EntityRole::Member, std::nullopt, 0, 4, -2 * kDay - 1, ReceivedSettings::Refused,
       std::nullopt},
      {"version 2^32 past the stored", EntityRole::Member, std::nullopt, 5, 3 + kStep, 0, ReceivedSettings::Applied,
       std::nullopt},
      {"version more than 2^32 past", EntityRole::Member, std::nullopt, 5, 4 + kStep, 0, ReceivedSettings::Refused,
       std::nullopt},
      {"one day from the epoch, version 2^64 - 1", EntityRole::Member, std::nullopt, 0, kMax,
       -static_cast<int64_t>(kNow), ReceivedSettings::Refused, std::nullopt},
      {"thirty days cut to one that ends in a minute", EntityRole::Member, 20 * kDay, 0, 4, 60 - kDay,
       ReceivedSettings::Applied, kDay},
      {"a deadline within the day already: the frame's own", EntityRole::Member, 100, 0, 4, 400 - kDay,
       ReceivedSettings::Applied, 400},
      {"unlimited lifts the deadline", EntityRole::Member, 100, 5, 4, -100, ReceivedSettings::Applied, std::nullopt},
      {"an older stamp", EntityRole::Member, 100, 0, 3, -2000, ReceivedSettings::NotNewer, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    const GroupId g = gid(1);
    registry_insert(reg, g, record(EntityKind::Group, c.role, "old"));
    const MetaLww stored{3, kNow - 1000, false};
    lock_group_meta(reg)->emplace(g, stored);
    if (c.held) lock_expires_at(reg)->emplace(g, UnixTime{kNow + *c.held, 0});
    const EntityRecord before = lock_entities(reg)->at(g);
    // The sum is done signed so that a negative offset goes back in time; the epoch row gives
    // 1,700,000,000 - 1,700,000,000 = 0.
    const uint64_t updated = static_cast<uint64_t>(static_cast<int64_t>(kNow) + c.updated);
    EXPECT_EQ(apply_received_group_meta(reg, g, 9, c.lifetime_code, "new", c.version, updated, UnixTime{kNow, 0}),
              c.taken);
    const EntityRecord after = lock_entities(reg)->at(g);
    if (c.taken == ReceivedSettings::Applied) {
      EXPECT_EQ(after.name, "new");
      EXPECT_EQ(lock_group_meta(reg)->at(g), (MetaLww{c.version, updated, false}));
    } else {
      EXPECT_EQ(after, before);
      EXPECT_EQ(lock_group_meta(reg)->at(g), stored);
    }
    auto held = lock_expires_at(reg);
    if (c.taken != ReceivedSettings::Applied) {
      EXPECT_EQ(held->count(g), c.held ? 1u : 0u);
    } else if (c.deadline) {
      ASSERT_EQ(held->count(g), 1u);
      EXPECT_EQ(held->at(g), (UnixTime{static_cast<uint64_t>(static_cast<int64_t>(kNow) + *c.deadline), 0}));
    } else {
      EXPECT_EQ(held->count(g), 0u);
    }
  }
}

TEST(ApplyGroupMeta, UnregisteredGroupChangesNothing) {
  Registry reg;
  EXPECT_FALSE(apply_group_meta(reg, gid(7), 3, 0, "x", 5, 5));
  EXPECT_TRUE(lock_group_meta(reg)->empty());
  EXPECT_TRUE(lock_entities(reg)->empty());
}

TEST(ApplyGroupMeta, BadLifetimeKeptAbsentNameClearsDirtyAndExpiryStay) {
  Registry reg;
  const GroupId g = gid(1);
  registry_insert(reg, g, record(EntityKind::Group, EntityRole::Member, "named"));
  lock_group_meta(reg)->emplace(g, MetaLww{1, 10, true});
  lock_expires_at(reg)->emplace(g, UnixTime{5000, 7});
  // Lifetime code 7 is none of the known ones, so Days7 stays while the rest of the update is
  // applied. The absent name erases the old one rather than keeping it.
  ASSERT_TRUE(apply_group_meta(reg, g, 6, 7, std::nullopt, 2, 20));
  const EntityRecord r = lock_entities(reg)->at(g);
  EXPECT_EQ(r.lifetime, Lifetime::Days7);
  EXPECT_EQ(r.size_limit, 6);
  EXPECT_EQ(r.name, std::nullopt);
  // The stamp moves to (2, 20) but the dirty flag set before survives, and the deadline is not
  // recalculated, unlike with apply_received_group_meta.
  EXPECT_EQ(lock_group_meta(reg)->at(g), (MetaLww{2, 20, true}));
  EXPECT_EQ(lock_expires_at(reg)->at(g), (UnixTime{5000, 7}));
}

// Many members' settings arriving at once: the newest must be the one left.
TEST(ApplyGroupMeta, ConcurrentRecordsLeaveTheNewest) {
  Registry reg;
  const GroupId g = gid(1);
  registry_insert(reg, g, record(EntityKind::Group, EntityRole::Member));
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop changes t while threads run, so it is captured by value; the rest is shared by
    // reference and outlives the threads thanks to the joins below.
    threads.emplace_back([&, t] {
      // Each thread sends its share of the versions in a shuffled order, so
      // older records keep arriving after newer ones.
      std::vector<uint64_t> versions;
      // Thread t takes every eighth version: t = 0 sends 1, 9, 17 and so on, and t = 7 ends with
      // 1999 * 8 + 7 + 1 = 16,000. Together they cover 1 to 16,000 without a repeat, so exactly
      // one record is the newest.
      for (int i = 0; i < kPerThread; ++i) versions.push_back(static_cast<uint64_t>(i * kThreads + t + 1));
      std::shuffle(versions.begin(), versions.end(), std::mt19937_64(t));
      for (uint64_t version : versions) {
        (void)apply_group_meta(reg, g, static_cast<uint8_t>(version % 251), 0, std::to_string(version), version, 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  const uint64_t max = kThreads * kPerThread;
  EXPECT_EQ(lock_group_meta(reg)->at(g).version, max);
  const EntityRecord r = lock_entities(reg)->at(g);
  EXPECT_EQ(r.name, std::to_string(max));
  // Name, size and stamp all come from one version, so a stamp from one update with fields from
  // another would show here. 16,000 % 251 is 187.
  EXPECT_EQ(r.size_limit, max % 251);
}

TEST(Registry, ExpiryAfterLifetime) {
  // The lifetime is added to the seconds only, 1000 + 86,400 = 87,400, and the second field passes
  // through. Unlimited gives no expiry, and a sum beyond the range stops at the largest value
  // instead of wrapping round to an early time.
  EXPECT_EQ(expiry_after(UnixTime{1000, 5}, Lifetime::Days1), (UnixTime{87'400, 5}));
  EXPECT_EQ(expiry_after(UnixTime{0, 0}, Lifetime::Days30), (UnixTime{2'592'000, 0}));
  EXPECT_EQ(expiry_after(UnixTime{1000, 0}, Lifetime::Unlimited), std::nullopt);
  EXPECT_EQ(expiry_after(UnixTime{UINT64_MAX - 1, 0}, Lifetime::Days2)->secs, UINT64_MAX);
}

TEST(RegistryDeathTest, EntitiesBeforeOrderedIsALockOrderViolation) {
  if (!talvir::lock_rank::checking_enabled()) GTEST_SKIP() << "lock ranks are checked in debug builds";
  // The threadsafe style runs the test binary again for the child process instead of continuing
  // from a plain fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Registry reg;
  EXPECT_DEATH(
      {
        auto entities = lock_entities(reg);
        auto ordered = lock_ordered(reg);
      },
      "lock order violated");
}

}  // namespace registry_test
}  // namespace talvir::core::state
