// Lifetimes end on each device's own clock, with no invitation code live
// and no message between the devices.
#include <gtest/gtest.h>

#include <chrono>

#include "core/handlers.h"
#include "core/persist.h"
#include "tests/peers/peers.h"

namespace talvir::core {
namespace {

using tests::PeerBench;
using namespace std::chrono_literals;

// The offset is added before the split so that it carries into the seconds: 5'999'999'999 ns and 1
// ns ahead give {6, 0}. The sum must not be negative, as both parts are cast to unsigned.
state::UnixTime wall_of(const TalvirBridge& b, std::chrono::nanoseconds ahead = 0ns) {
  const int64_t ns = b.clock().wall_ns() + ahead.count();
  return {static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
}

// Writes into this device's registry alone, so a test can give each device a deadline from its own
// clock.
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
  // The group survives only while the step leaves the clock less than 1 ns further on.
  for (size_t i = 1; i <= 3; ++i) {
    bench.step(i);
    EXPECT_TRUE(entity_record(bench.core(i), g)) << i;
  }
  for (size_t i = 1; i <= 3; ++i) {
    TalvirBridge& b = bench.core(i);
    set_deadline(b, g, wall_of(b));
    // This block ends at the current whole second, so it is due in the same step as the group.
    b.blocks.with([&](state::BlockMap& m) {
      m[{g, bench.member(i).pid}] = state::BlockEntry{static_cast<uint64_t>(b.clock().wall_secs()), true, false,
                                                        false, true, {}};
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
  // The fraction is dropped, so advancing 10 s is enough at any point within a second: from 100.4
  // the deadline is 110.0 and the clock then reads 110.4.
  set_deadline(b, g, {static_cast<uint64_t>(b.clock().wall_secs()) + 10, 0});
  // The deadline was set in memory only; the restarted core can know it just from this snapshot.
  ASSERT_TRUE(persist_snapshot_locked(b));
  bench.clock().advance(10s);
  // No step follows the restart, so start-up itself has to end the group.
  ASSERT_TRUE(bench.restart(2));
  // The core is looked up afresh, because the reference taken above belongs to the core before the
  // restart.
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
    // The two entries sit on either side of the limit: an end of now + 1 must stay, an end equal
    // to now must go.
    m[{g, bench.member(2).pid}] = state::BlockEntry{now + 1, true, false, true, false, {}};
    m[{g, bench.member(3).pid}] = state::BlockEntry{now, true, false, true, false, {}};
  });
  expire_entities(b);
  EXPECT_EQ(b.blocks.lock()->size(), 1u);
  EXPECT_TRUE(b.blocks.lock()->count({g, bench.member(2).pid}));
  // Only now does the test make the group itself due; the dialog opened above made it the active
  // one, so its end must also clear the active entity.
  set_deadline(b, g, wall_of(b));
  expire_entities(b);
  EXPECT_FALSE(entity_record(b, g));
  EXPECT_EQ(read_ui(b).screen, state::Screen::Main);
  EXPECT_FALSE(*b.active_entity.lock());
}

}  // namespace
}  // namespace talvir::core
