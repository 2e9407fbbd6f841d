/*
 * Exercises the registry through its public methods, each test with its own instance, so sequences
 * start at 1 every time. Most tests wait with a zero timeout, which turns the wait into a plain
 * look at the front. The timing test passes its own clocks, so the 30-second cap is checked
 * without waiting for real time.
 */
#include "core/bridge/call/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/clock.h"
#include "base/testing/stepped_clock.h"

namespace talvir::core::call {
namespace core_call_registry_test {
using namespace std::chrono_literals;

// Only the first byte varies, which is enough to tell ids apart and to find each one again in a
// joined key.
template <class Id>
Id id(uint8_t b) {
  std::array<uint8_t, 16> a{};
  a[0] = b;
  return Id(a);
}
CallIdBytes cid(uint8_t b) {
  CallIdBytes c{};
  c[0] = b;
  return c;
}

TEST(CallRegistry, FrontStaysUntilTakenBySequence) {
  CallRegistry r;
  auto s1 = r.queue_call_event(OverlayAction{1});
  auto s2 = r.queue_call_event(OverlayAction{2});
  EXPECT_EQ(s1, 1u);
  EXPECT_EQ(s2, 2u);
  // Two waits in a row give the same event, because waiting does not remove it.
  auto a = r.wait_call_event(0ms), b = r.wait_call_event(0ms);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->sequence, 1u);
  EXPECT_EQ(b->sequence, 1u);
  EXPECT_FALSE(r.peek_call_event_key(s2));
  // The second event is queued but not at the front, so it cannot be taken out of turn.
  EXPECT_FALSE(r.take_call_event(s2));
  auto k = r.take_call_event(s1);
  ASSERT_TRUE(k);
  EXPECT_FALSE(*k);  // no durable key
  EXPECT_EQ(r.wait_call_event(0ms)->sequence, s2);
}

TEST(CallRegistry, StoredFrameQueuedOnce) {
  CallRegistry r;
  auto first = r.queue_call_event_once(OverlayAction{0}, Bytes{1, 2});
  auto again = r.queue_call_event_once(OverlayAction{0}, Bytes{1, 2});
  EXPECT_EQ(first, again);
  EXPECT_EQ(r.queued(), 1u);
  // The first star opens the answer for the front event, the second its durable key.
  EXPECT_EQ(**r.peek_call_event_key(first), (Bytes{1, 2}));
}

TEST(CallRegistry, ActiveSlotClaimReleaseAndScopeDestroyed) {
  CallRegistry r;
  auto g1 = id<GroupId>(1), g2 = id<GroupId>(2);
  auto me = id<ParticipantId>(10), peer = id<ParticipantId>(11), other = id<ParticipantId>(12);
  ASSERT_TRUE(r.claim_active_call(new_call_scope(g1, me, peer), cid(1)));
  EXPECT_FALSE(r.claim_active_call(new_call_scope(g2, me, peer), cid(2)));
  // Right scope with the wrong call, then the right call with the wrong peer: neither may free the
  // slot.
  EXPECT_FALSE(r.release_active_call(g1, me, peer, cid(9)));
  EXPECT_FALSE(r.release_active_call(g1, me, other, cid(1)));
  EXPECT_EQ(r.active_call_id_for_scope(g1, me, peer), cid(1));
  // Another peer of the same group does not match, so nothing is queued and the call stays active.
  r.queue_scope_destroyed(g1, other);
  EXPECT_EQ(r.queued(), 0u);
  r.queue_scope_destroyed(g1, std::nullopt);
  EXPECT_EQ(r.queued(), 1u);
  EXPECT_FALSE(r.active_call_id_for_scope(g1, me, peer));
  auto ev = r.wait_call_event(0ms);
  ASSERT_TRUE(ev);
  ASSERT_TRUE(std::holds_alternative<ScopeDestroyed>(ev->body));
  // The slot is free although the event about the old scope is still in the queue.
  EXPECT_TRUE(r.claim_active_call(new_call_scope(g2, me, peer), cid(2)));
  EXPECT_TRUE(r.release_active_call(g2, me, peer, cid(2)));
}

TEST(CallRegistry, CappedWaitAndWakeUp) {
  CallRegistry r;
  FakeClock clock;
  const MonoTime t0 = clock.mono();
  EXPECT_FALSE(r.wait_call_event_capped(60'000, false, clock));
  EXPECT_EQ(clock.mono(), t0) << "disabled: no wait at all";
  EXPECT_FALSE(r.wait_call_event_capped(60'000, true, clock));
  EXPECT_EQ(clock.mono() - t0, kMaxCallWait) << "an empty queue is waited on for the cap, not longer";

  // A waiter parked on the clock wakes for the event, well before its time.
  SteppedClock stepped;
  const MonoTime s0 = stepped.mono();
  std::optional<WaitedEvent> ev;
  std::thread waiter([&] { ev = r.wait_call_event_capped(60'000, true, stepped); });
  // Waits until the thread is asleep; otherwise the event could be queued first and the wake-up
  // would go untested.
  ASSERT_TRUE(stepped.parked(1));
  r.queue_call_event(OverlayAction{3});
  waiter.join();
  ASSERT_TRUE(ev);
  EXPECT_EQ(std::get<OverlayAction>(ev->body).action, 3);
  // The clock has not moved, so the waiter was woken by the event and not by its deadline.
  EXPECT_EQ(stepped.mono(), s0);
}

TEST(CallScope, KeyIsTheThreeIds) {
  auto s = new_call_scope(id<GroupId>(1), id<ParticipantId>(2), id<ParticipantId>(3));
  Bytes k = call_scope_key(*s);
  ASSERT_EQ(k.size(), 48u);
  EXPECT_EQ(k[0], 1);
  EXPECT_EQ(k[16], 2);
  EXPECT_EQ(k[32], 3);
}

}  // namespace core_call_registry_test
}  // namespace talvir::core::call
