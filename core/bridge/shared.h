#pragma once
// Small reads, frames and texts that the handlers of several subsystems share
// (shared.cc).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "core/bridge/state/registry.h"

namespace talvir::core {

class TalvirBridge;

std::optional<state::EntityRecord> entity_record(TalvirBridge& b, const GroupId& id);
// Current members in roster order, the own participant included; slot n is entry n - 1.
std::vector<ParticipantId> current_members(TalvirBridge& b, const GroupId& group);
// Wall-clock Unix seconds, 0 before 1970.
uint64_t now_unix_secs(TalvirBridge& b);

// The group-settings frame of a group from its record and stamp. Its time is
// when the owner's current lifetime began (the owner's deadline less the
// lifetime), so that members end the group when the owner does; without a
// deadline it is the stamp's own time. The version alone orders the frames.
Bytes group_settings_frame(TalvirBridge& b, const GroupId& group, const state::EntityRecord& rec,
                           const state::MetaLww& stamp);
// The caption text of one attachment: label, name and size.
std::string attachment_caption(uint8_t kind, std::string_view name, uint64_t size);
// Lower-case hex, two digits per byte.

}  // namespace talvir::core
