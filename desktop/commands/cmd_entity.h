#pragma once
// What the page reads besides the view state: the participant strip and its
// avatars, the open dialog, the invitation code on screen; and the camera
// start and the connection tick.
#include <optional>

#include "core/bridge/bridge.h"
#include "core/bridge/records/app_state.h"
#include "desktop/shell/command.h"

namespace talvir::desktop {

// The code the interface shows, rendered; none without a valid code.
std::optional<core::records::InviteQrDTO> active_invite_qr_matrix(core::TalvirBridge& b);
// Whole seconds left of the code on screen; none when it is not live.
std::optional<uint32_t> active_invite_seconds_left(core::TalvirBridge& b);

void register_entity_commands(shell::CommandTable& table);

}  // namespace talvir::desktop
