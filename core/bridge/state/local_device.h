#pragma once
// The installation's own participant id in every group or channel it belongs to.
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/locked.h"

namespace talvir::core::state {

struct LocalDevice {
  Locked<std::map<GroupId, ParticipantId>> pids{"local_device"};
};

std::optional<ParticipantId> local_device_pid(LocalDevice& d, const GroupId& group);
std::vector<std::pair<GroupId, ParticipantId>> local_device_entries(LocalDevice& d);
void local_device_set(LocalDevice& d, const GroupId& group, const ParticipantId& pid);
void local_device_remove(LocalDevice& d, const GroupId& group);

}  // namespace talvir::core::state
