/*
 * Looks up, lists and edits the map from group to own participant id, each call holding the map's
 * lock throughout. Results are copies, so the list from local_device_entries is a snapshot,
 * ordered by group, that later changes do not reach.
 */
#include "core/bridge/state/local_device.h"

namespace talvir::core::state {

using PidMap = std::map<GroupId, ParticipantId>;

std::optional<ParticipantId> local_device_pid(LocalDevice& d, const GroupId& group) {
  return d.pids.with([&](PidMap& m) -> std::optional<ParticipantId> {
    auto it = m.find(group);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<std::pair<GroupId, ParticipantId>> local_device_entries(LocalDevice& d) {
  return d.pids.with([](PidMap& m) { return std::vector<std::pair<GroupId, ParticipantId>>(m.begin(), m.end()); });
}

void local_device_set(LocalDevice& d, const GroupId& group, const ParticipantId& pid) {
  d.pids.with([&](PidMap& m) { m.insert_or_assign(group, pid); });
}

void local_device_remove(LocalDevice& d, const GroupId& group) {
  d.pids.with([&](PidMap& m) { m.erase(group); });
}

}  // namespace talvir::core::state
