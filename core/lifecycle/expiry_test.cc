// Lifetimes end on each device's own clock, with no invitation code live
// and no message between the devices.
#include <gtest/gtest.h>

#include <chrono>

#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/lifecycle/handlers.h"
#include "core/routing/handlers.h"
#include "core/routing/routing.h"
#include "tests/peers/peers.h"

namespace talvir::core {
namespace expiry_test {

using tests::PeerBench;
using namespace std::chrono_literals;

state::UnixTime wall_of(const TalvirBridge& b, std::chrono::nanoseconds ahead = 0ns) {
  const int64_t ns = b.clock().wall_ns() + ahead.count();
  return {static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
}

void set_deadline(TalvirBridge& b, const GroupId& g, state::UnixTime at) {
  b.registry.expires_at.with([&](std::map<GroupId, state::UnixTime>& m) { m[g] = at; });
}

TEST(Expiry, ADeadlineEqualToNowEndsTheGroupOnEveryDevice) {
  auto made = PeerBench::create({});
  ASSERT_TRUE(made.ok()) << made.error();
  PeerBench& bench = **made;
  const GroupId g = bench.group();
  // A nanosecond short of the deadline the group stays.
  for (size_t i = 1; i <= 3; ++i) set_deadline(bench.core(i), g, wall_of(bench.core(i), 1ns));
  for (size_t i = 1; i <= 3; ++i) {
    bench.step(i);
    EXPECT_TRUE(entity_record(bench.core(i), g)) << i;
  }
  for (size_t i = 1; i <= 3; ++i) {
    TalvirBridge& b = bench.core(i);
    set_deadline(b, g, wall_of(b));
    b.blocks.with([&](state::BlockMap& m) {
      m[{g, bench.member(i).pid}] =
          state::BlockEntry{static_cast<uint64_t>(b.clock().wall_secs()), true, false, false, true, {}};
    });
    ASSERT_FALSE(has_live_invites(b));
    bench.step(i);
    EXPECT_FALSE(entity_record(b, g)) << i;
    EXPECT_FALSE(state::local_device_pid(b.local_device, g)) << i;
    EXPECT_TRUE(b.blocks.lock()->empty()) << i;
    EXPECT_TRUE(b.registry.expires_at.lock()->empty()) << i;
  }
}

TEST(Expiry, ALifetimeThatRanOutWhileClosedEndsAtStartUp) {
  auto made = PeerBench::create({});
  ASSERT_TRUE(made.ok()) << made.error();
  PeerBench& bench = **made;
  const GroupId g = bench.group();
  TalvirBridge& b = bench.core(2);
  set_deadline(b, g, {static_cast<uint64_t>(b.clock().wall_secs()) + 10, 0});
  ASSERT_TRUE(persist_snapshot_locked(b));
  bench.clock().advance(10s);
  ASSERT_TRUE(bench.restart(2));
  EXPECT_FALSE(entity_record(bench.core(2), g));
  EXPECT_FALSE(state::local_device_pid(bench.core(2).local_device, g));
  // The others keep it until their own sweep.
  EXPECT_TRUE(entity_record(bench.core(3), g));
}

TEST(Expiry, ABlockEndingLaterStaysAndTheActiveGroupGoesHome) {
  auto made = PeerBench::create({});
  ASSERT_TRUE(made.ok()) << made.error();
  PeerBench& bench = **made;
  const GroupId g = bench.group();
  TalvirBridge& b = bench.core(1);
  bench.open_dialog(1, 2);
  const uint64_t now = static_cast<uint64_t>(b.clock().wall_secs());
  b.blocks.with([&](state::BlockMap& m) {
    m[{g, bench.member(2).pid}] = state::BlockEntry{now + 1, true, false, true, false, {}};
    m[{g, bench.member(3).pid}] = state::BlockEntry{now, true, false, true, false, {}};
  });
  expire_entities(b);
  EXPECT_EQ(b.blocks.lock()->size(), 1u);
  EXPECT_TRUE(b.blocks.lock()->count({g, bench.member(2).pid}));
  set_deadline(b, g, wall_of(b));
  expire_entities(b);
  EXPECT_FALSE(entity_record(b, g));
  EXPECT_EQ(read_ui(b).screen, state::Screen::Main);
  EXPECT_FALSE(*b.active_entity.lock());
}

// The member's deadline comes from the owner's settings. A one-day group made by core 2
// (or made unlimited by member 1 and saved as one day, then renamed), joined
// by core 3 later: the owner keeps it at +86,399 s and ends it at +86,401 s,
// the joiner the same from the settings' arrival, each restarted on a clock
// that far on.
TEST(Expiry, AOneDayGroupEndsOnTheOwnerAndOnTheMemberWhoJoinedLater) {
  for (bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "saved as one day" : "created as one day");
    for (int64_t offset : {86'399, 86'401}) {
      auto made = PeerBench::create({.members = 1, .stepped_clock = true, .spares = 2, .size_limit = 5});
      ASSERT_TRUE(made.ok()) << made.error();
      PeerBench& bench = **made;
      const size_t owner = saved ? 1 : 2;
      const size_t joiner = 3;
      TalvirBridge& o = bench.core(owner);
      bench.go_online(owner);
      auto form = [&](std::string name, Lifetime lifetime) {
        auto u = o.ui.lock();
        u->create_group_name = std::move(name);
        u->create_group_size = 5;
        u->create_group_lifetime = lifetime;
      };
      GroupId g = bench.group();
      if (saved) {
        *o.active_entity.lock() = g;
        form("bench", Lifetime::Days1);
        save_group_settings(o);
      } else {
        form("day", Lifetime::Days1);
        submit_create_group(o);
        g = **o.active_entity.lock();
      }
      const int64_t began = bench.stepped().wall_secs();
      bench.stepped().advance(500s);
      if (saved) {
        // A later save that keeps the lifetime does not move the deadline.
        form("renamed", Lifetime::Days1);
        save_group_settings(o);
        bench.stepped().advance(500s);
      }
      dispatch_action(o, act::GenerateGroupInvite{});
      const auto code = read_ui(o).invite_code;
      ASSERT_TRUE(code);
      ASSERT_EQ(bench.join_with_code(joiner, *code, std::nullopt, owner), LastError::None);
      const int64_t arrived = bench.stepped().wall_secs();
      bench.step(joiner);
      auto deadline = [&](size_t i) -> std::optional<uint64_t> {
        auto m = bench.core(i).registry.expires_at.lock();
        auto it = m->find(g);
        return it == m->end() ? std::nullopt : std::optional(it->second.secs);
      };
      EXPECT_EQ(deadline(owner), static_cast<uint64_t>(began + 86'400));
      // The settings frame is plain, so the lifetime it brings leaves the
      // joiner a full day from its arrival.
      EXPECT_EQ(deadline(joiner), static_cast<uint64_t>(arrived + 86'400));
      for (size_t i : {owner, joiner}) ASSERT_TRUE(persist_snapshot_locked(bench.core(i))) << i;
      for (size_t i : {owner, joiner}) {
        const int64_t start = i == owner ? began : arrived;
        bench.stepped().set_wall_ms((start + offset) * 1000);
        ASSERT_TRUE(bench.restart(i)) << i;
        EXPECT_EQ(entity_record(bench.core(i), g).has_value(), offset < 86'400) << i << " at +" << offset;
      }
    }
  }
}

}  // namespace expiry_test
}  // namespace talvir::core
