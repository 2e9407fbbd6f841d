#pragma once
// The acknowledgement of a priority message arrives as a plain relay frame,
// outside the group's encryption. Because nothing authenticates it, a
// receiver only lets it mark a message that this client itself sent in that
// group and that still waits for its acknowledgement.
#include "base/bytes.h"
#include "base/ids.h"
#include "core/bridge/messaging/relay_frames.h"

namespace talvir::core {

class TalvirBridge;

// The inbox step for a relay frame that arrived in the mailbox of `inbox_group`.
// Marks the own priority message of that transaction acknowledged and answers
// true; drops the frame (false) when it is malformed, names another group
// than the one whose inbox carried it, or matches no own priority message of
// that group that is still unacknowledged.
bool accept_priority_ack(TalvirBridge& b, const GroupId& inbox_group, ByteView frame);

}  // namespace talvir::core
