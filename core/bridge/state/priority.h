#pragma once
// Per group: the priority message being composed (chosen recipients and the
// draft) and the priority messages seen during the last 24 hours. One lock
// over all of it; the operations work on the locked state.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/locked.h"
#include "core/bridge/state/lock_ranks.h"

namespace talvir::core::state {

inline constexpr uint64_t kPriorityMonitorWindowSecs = 86'400;

// Two events are the same event when sender, recipient and txn are equal.
struct MonitorEvent {
  ParticipantId sender;
  ParticipantId recipient;
  uint64_t txn = 0;
  uint64_t recorded_at = 0;  // Unix seconds
  bool operator==(const MonitorEvent&) const = default;
};

struct SameMonitorEvent {
  bool operator()(const MonitorEvent& a, const MonitorEvent& b) const {
    return std::tie(a.sender, a.recipient, a.txn) < std::tie(b.sender, b.recipient, b.txn);
  }
};
using MonitorSet = std::set<MonitorEvent, SameMonitorEvent>;

// Invariant: a group has a draft only while its recipient list is not empty.
struct PriorityState {
  std::map<GroupId, std::vector<ParticipantId>> recipients;  // in selection order
  std::map<GroupId, std::string> compose_drafts;
  std::map<GroupId, MonitorSet> monitor;
};

struct Priority : Locked<PriorityState> {
  Priority() : Locked<PriorityState>("priority", rank::kPriority) {}
};

void add_priority_recipients(PriorityState& s, const GroupId& group, const std::vector<ParticipantId>& participants);
void toggle_compose_recipient(PriorityState& s, const GroupId& group, const ParticipantId& pid);
std::vector<ParticipantId> priority_selection(const PriorityState& s, const GroupId& group);
// The text is dropped unless the group has recipients.
void set_compose_draft(PriorityState& s, const GroupId& group, std::string text);
std::optional<std::string> compose_draft(const PriorityState& s, const GroupId& group);
void clear_priority_compose(PriorityState& s, const GroupId& group);
void restore_priority_compose(PriorityState& s, const GroupId& group, const std::vector<ParticipantId>& list,
                              std::string text);

// Keeps the first recorded_at of an event seen twice.
void record_monitor_event(PriorityState& s, const GroupId& group, const ParticipantId& sender,
                          const ParticipantId& recipient, uint64_t txn, uint64_t recorded_at);
// An event is fresh while now < recorded_at + 24 h (the sum saturating).
bool monitor_event_fresh(const MonitorEvent& e, uint64_t now);
void prune_priority_monitor(PriorityState& s, uint64_t now);
uint32_t priority_monitor_count(const PriorityState& s, const GroupId& group, uint64_t now);
// Distinct (sender, recipient) pairs of the fresh events, ordered by their ids.
std::vector<std::pair<ParticipantId, ParticipantId>> priority_monitor_pairs(const PriorityState& s,
                                                                            const GroupId& group, uint64_t now);
std::vector<std::pair<GroupId, MonitorEvent>> priority_monitor_events(const PriorityState& s);
// A participant who left or was removed.
void forget_priority_participant(PriorityState& s, const GroupId& group, const ParticipantId& pid);

}  // namespace talvir::core::state
