/*
 * Edits and queries a PriorityState that the caller passes in; no function here takes a lock. On
 * the compose side, removals that empty a recipient list also discard the group's draft, which
 * keeps the two maps consistent. On the monitor side, events are stored once and the count and
 * pair queries filter them by age, so their results do not depend on when pruning last ran.
 * Pruning only frees the memory of stale events.
 */
#include "core/bridge/state/priority.h"

#include <algorithm>
#include <limits>

namespace talvir::core::state {

namespace {
bool contains(const std::vector<ParticipantId>& list, const ParticipantId& pid) {
  return std::find(list.begin(), list.end(), pid) != list.end();
}
}  // namespace

void add_priority_recipients(PriorityState& s, const GroupId& group, const std::vector<ParticipantId>& participants) {
  // Must come before the operator[] below, which would create an empty recipient list for the
  // group.
  if (participants.empty()) return;
  auto& list = s.recipients[group];
  for (const ParticipantId& p : participants)
    if (!contains(list, p)) list.push_back(p);
}

void toggle_compose_recipient(PriorityState& s, const GroupId& group, const ParticipantId& pid) {
  auto& list = s.recipients[group];
  auto it = std::find(list.begin(), list.end(), pid);
  if (it == list.end()) {
    list.push_back(pid);
    return;
  }
  list.erase(it);
  // Destroys the vector that `list` refers to, so `list` must not be used after this call.
  if (list.empty()) clear_priority_compose(s, group);
}

std::vector<ParticipantId> priority_selection(const PriorityState& s, const GroupId& group) {
  auto it = s.recipients.find(group);
  return it == s.recipients.end() ? std::vector<ParticipantId>{} : it->second;
}

void set_compose_draft(PriorityState& s, const GroupId& group, std::string text) {
  auto it = s.recipients.find(group);
  // Covers both a group without an entry and one whose list is empty.
  if (it == s.recipients.end() || it->second.empty()) return;
  s.compose_drafts.insert_or_assign(group, std::move(text));
}

std::optional<std::string> compose_draft(const PriorityState& s, const GroupId& group) {
  auto it = s.compose_drafts.find(group);
  if (it == s.compose_drafts.end()) return std::nullopt;
  return it->second;
}

void clear_priority_compose(PriorityState& s, const GroupId& group) {
  s.recipients.erase(group);
  s.compose_drafts.erase(group);
}

// Replaces the current selection rather than merging into it, while an empty list changes nothing.
// Repeats keep their first position: {3, 1, 3} is stored as {3, 1}.
void restore_priority_compose(PriorityState& s, const GroupId& group, const std::vector<ParticipantId>& list,
                              std::string text) {
  if (list.empty()) return;
  std::vector<ParticipantId> unique;
  for (const ParticipantId& p : list)
    if (!contains(unique, p)) unique.push_back(p);
  s.recipients.insert_or_assign(group, std::move(unique));
  // An empty text leaves an earlier draft in place instead of erasing it.
  if (!text.empty()) s.compose_drafts.insert_or_assign(group, std::move(text));
}

void record_monitor_event(PriorityState& s, const GroupId& group, const ParticipantId& sender,
                          const ParticipantId& recipient, uint64_t txn, uint64_t recorded_at) {
  // insert does nothing when an equivalent event is present, so seeing a message again does not
  // extend its window.
  s.monitor[group].insert(MonitorEvent{sender, recipient, txn, recorded_at});
}

bool monitor_event_fresh(const MonitorEvent& e, uint64_t now) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The sum is clamped because a wrapped one would be a tiny number and make the event stale at
  // once. An event recorded at max - 5 ends at max, so it is still fresh at max - 1.
  const uint64_t end =
      e.recorded_at > kMax - kPriorityMonitorWindowSecs ? kMax : e.recorded_at + kPriorityMonitorWindowSecs;
  return now < end;
}

void prune_priority_monitor(PriorityState& s, uint64_t now) {
  for (auto it = s.monitor.begin(); it != s.monitor.end();) {
    std::erase_if(it->second, [&](const MonitorEvent& e) { return !monitor_event_fresh(e, now); });
    // Erasing invalidates the iterator, so the loop goes on from the one erase returns. Groups
    // left without events lose their entry.
    it = it->second.empty() ? s.monitor.erase(it) : std::next(it);
  }
}

uint32_t priority_monitor_count(const PriorityState& s, const GroupId& group, uint64_t now) {
  auto it = s.monitor.find(group);
  if (it == s.monitor.end()) return 0;
  uint32_t n = 0;
  // The count stops at the largest uint32_t instead of wrapping to 0.
  for (const MonitorEvent& e : it->second)
    if (monitor_event_fresh(e, now) && n < std::numeric_limits<uint32_t>::max()) ++n;
  return n;
}

std::vector<std::pair<ParticipantId, ParticipantId>> priority_monitor_pairs(const PriorityState& s,
                                                                            const GroupId& group, uint64_t now) {
  std::vector<std::pair<ParticipantId, ParticipantId>> out;
  auto it = s.monitor.find(group);
  if (it == s.monitor.end()) return out;
  // The set is ordered by (sender, recipient, txn), so equal pairs are adjacent.
  for (const MonitorEvent& e : it->second) {
    if (!monitor_event_fresh(e, now)) continue;
    std::pair pair{e.sender, e.recipient};
    // Comparing with the last pair is enough given that order; skipping stale events in between
    // does not separate equal pairs.
    if (out.empty() || out.back() != pair) out.push_back(pair);
  }
  return out;
}

// Stale events are included, since no time is passed in to filter by.
std::vector<std::pair<GroupId, MonitorEvent>> priority_monitor_events(const PriorityState& s) {
  std::vector<std::pair<GroupId, MonitorEvent>> out;
  for (const auto& [group, events] : s.monitor)
    for (const MonitorEvent& e : events) out.emplace_back(group, e);
  return out;
}

// Drops the events in which the participant is on either side, then takes them off the recipient
// list. The two steps are independent: a group without events still gets its recipients updated.
void forget_priority_participant(PriorityState& s, const GroupId& group, const ParticipantId& pid) {
  if (auto m = s.monitor.find(group); m != s.monitor.end()) {
    std::erase_if(m->second, [&](const MonitorEvent& e) { return e.sender == pid || e.recipient == pid; });
    if (m->second.empty()) s.monitor.erase(m);
  }
  auto r = s.recipients.find(group);
  if (r == s.recipients.end()) return;
  if (r->second.empty()) {
    clear_priority_compose(s, group);
    return;
  }
  auto it = std::find(r->second.begin(), r->second.end(), pid);
  // Someone who was not chosen leaves the selection and draft untouched.
  if (it == r->second.end()) return;
  r->second.erase(it);
  if (r->second.empty()) clear_priority_compose(s, group);
}

}  // namespace talvir::core::state
