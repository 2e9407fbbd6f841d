/*
 * Checks the compose and monitor operations on a bare PriorityState, without the lock that wraps
 * it in use. Several tests look into the maps directly, because the query functions answer the
 * same for a missing entry and an empty one. The monitor tests pass the time as an argument, so
 * the edges of the 86'400-second window can be hit exactly.
 */
#include "core/bridge/state/priority.h"
#include "base/test_ids.h"

#include <gtest/gtest.h>

#include <limits>

namespace talvir::core::state {
namespace core_state_priority_test {
using test_ids::gid;
using test_ids::pid;

using Pids = std::vector<ParticipantId>;

TEST(PriorityCompose, DraftNeedsRecipients) {
  PriorityState s;
  const GroupId g = gid(1);
  set_compose_draft(s, g, "early");
  EXPECT_EQ(compose_draft(s, g), std::nullopt);
  toggle_compose_recipient(s, g, pid(1));
  set_compose_draft(s, g, "text");
  EXPECT_EQ(compose_draft(s, g), "text");
  toggle_compose_recipient(s, g, pid(1));  // the only recipient off: the draft goes too
  EXPECT_EQ(compose_draft(s, g), std::nullopt);
  EXPECT_TRUE(priority_selection(s, g).empty());
  // priority_selection would also be empty for a leftover empty list; this shows that the entry
  // itself is gone.
  EXPECT_EQ(s.recipients.count(g), 0u);
}

TEST(PriorityCompose, AddKeepsFirstPositionAndIgnoresEmptyInput) {
  PriorityState s;
  const GroupId g = gid(1);
  add_priority_recipients(s, g, {});
  EXPECT_EQ(s.recipients.count(g), 0u);
  add_priority_recipients(s, g, {pid(2), pid(3)});
  // 4 is appended, 2 is already listed, and the second 4 meets the one just added, so the list
  // becomes 2, 3, 4.
  add_priority_recipients(s, g, {pid(4), pid(2), pid(4)});
  EXPECT_EQ(priority_selection(s, g), (Pids{pid(2), pid(3), pid(4)}));
  // Switching 3 off and on again moves it to the end, because the list follows selection order.
  toggle_compose_recipient(s, g, pid(3));
  toggle_compose_recipient(s, g, pid(3));
  EXPECT_EQ(priority_selection(s, g), (Pids{pid(2), pid(4), pid(3)}));
  clear_priority_compose(s, g);
  EXPECT_TRUE(priority_selection(s, g).empty());
}

TEST(PriorityCompose, Restore) {
  PriorityState s;
  const GroupId g = gid(1);
  restore_priority_compose(s, g, {}, "lost");
  EXPECT_EQ(s.recipients.count(g), 0u);
  EXPECT_EQ(compose_draft(s, g), std::nullopt);
  restore_priority_compose(s, g, {pid(1), pid(2)}, "kept");
  EXPECT_EQ(priority_selection(s, g), (Pids{pid(1), pid(2)}));
  EXPECT_EQ(compose_draft(s, g), "kept");
  // The new list replaces {1, 2}, but the empty text does not overwrite "kept".
  restore_priority_compose(s, g, {pid(3)}, "");
  EXPECT_EQ(priority_selection(s, g), (Pids{pid(3)}));
  EXPECT_EQ(compose_draft(s, g), "kept");
}

TEST(PriorityMonitor, SameEventKeepsItsFirstTime) {
  PriorityState s;
  const GroupId g = gid(1);
  record_monitor_event(s, g, pid(1), pid(2), 7, 100);
  // Differs from the first record only in its time, which is not part of an event's identity.
  record_monitor_event(s, g, pid(1), pid(2), 7, 500);
  ASSERT_EQ(priority_monitor_events(s).size(), 1u);
  EXPECT_EQ(priority_monitor_events(s)[0].second.recorded_at, 100u);
}

// The end of the window is exclusive. At t + 86'399 both events of g count; at t + 86'400 the
// first has ended and the one recorded ten seconds later remains.
TEST(PriorityMonitor, WindowAndPruning) {
  PriorityState s;
  const GroupId g = gid(1), h = gid(2);
  const uint64_t t = 1'000'000;
  record_monitor_event(s, g, pid(1), pid(2), 1, t);
  record_monitor_event(s, g, pid(1), pid(3), 2, t + 10);
  record_monitor_event(s, h, pid(1), pid(2), 3, t);
  EXPECT_EQ(priority_monitor_count(s, g, t + 86'399), 2u);
  EXPECT_EQ(priority_monitor_count(s, g, t + 86'400), 1u);
  prune_priority_monitor(s, t + 86'400);
  EXPECT_EQ(priority_monitor_count(s, g, t + 86'400), 1u);
  EXPECT_EQ(s.monitor.count(h), 0u);  // a group left without events is removed
  ASSERT_EQ(s.monitor.count(g), 1u);
  EXPECT_EQ(s.monitor.at(g).size(), 1u);
  // Exactly the end of the last event's window, so g goes as well.
  prune_priority_monitor(s, t + 10 + 86'400);
  EXPECT_TRUE(s.monitor.empty());
}

// max - 5 plus the window would wrap around; the saturated end keeps the event fresh at max - 1
// through both the prune and the count.
TEST(PriorityMonitor, EventNearTheEndOfTimeNeverGoesStale) {
  PriorityState s;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  record_monitor_event(s, gid(1), pid(1), pid(2), 1, max - 5);
  prune_priority_monitor(s, max - 1);
  EXPECT_EQ(priority_monitor_count(s, gid(1), max - 1), 1u);
}

// The first two events share a pair and differ in txn, so they give one pair but two counts. (2,
// 1) is a pair of its own, as direction matters. The event recorded at 1 ends at 86'401 exactly
// and is left out, while those recorded at 100 last until 86'500.
TEST(PriorityMonitor, PairsAreListedOnce) {
  PriorityState s;
  const GroupId g = gid(1);
  record_monitor_event(s, g, pid(1), pid(2), 1, 100);
  record_monitor_event(s, g, pid(1), pid(2), 2, 100);
  record_monitor_event(s, g, pid(2), pid(1), 3, 100);
  record_monitor_event(s, g, pid(1), pid(3), 4, 100);
  record_monitor_event(s, g, pid(1), pid(4), 5, 1);  // stale at 86'401
  using Pairs = std::vector<std::pair<ParticipantId, ParticipantId>>;
  EXPECT_EQ(priority_monitor_pairs(s, g, 86'401), (Pairs{{pid(1), pid(2)}, {pid(1), pid(3)}, {pid(2), pid(1)}}));
  EXPECT_EQ(priority_monitor_count(s, g, 86'401), 4u);
}

TEST(PriorityForget, MonitorAndRecipients) {
  PriorityState s;
  const GroupId g = gid(1);
  record_monitor_event(s, g, pid(1), pid(2), 1, 100);
  record_monitor_event(s, g, pid(3), pid(1), 2, 100);
  record_monitor_event(s, g, pid(3), pid(4), 3, 100);
  add_priority_recipients(s, g, {pid(1), pid(4)});
  set_compose_draft(s, g, "d");

  // Neither sender, recipient nor chosen: nothing changes.
  PriorityState before = s;
  forget_priority_participant(s, g, pid(9));
  EXPECT_EQ(s.monitor, before.monitor);
  EXPECT_EQ(s.recipients, before.recipients);
  EXPECT_EQ(s.compose_drafts, before.compose_drafts);

  // Participant 1 sends one event and receives another, so both go and only 3 to 4 is left.
  // Participant 4 is still chosen, which keeps the draft.
  forget_priority_participant(s, g, pid(1));
  EXPECT_EQ(priority_monitor_count(s, g, 100), 1u);
  EXPECT_EQ(priority_selection(s, g), (Pids{pid(4)}));
  EXPECT_EQ(compose_draft(s, g), "d");

  // Removes the last event and the last recipient, so the group must vanish from all three maps.
  forget_priority_participant(s, g, pid(4));
  EXPECT_TRUE(s.monitor.empty());
  EXPECT_EQ(s.recipients.count(g), 0u);
  EXPECT_EQ(compose_draft(s, g), std::nullopt);
}

}  // namespace core_state_priority_test
}  // namespace talvir::core::state
