#pragma once
// Participant blocks: setting or lifting one and telling the blocked
// participant, and taking in a record another member sent.
// `set_participant_block` is declared in the folder's handlers.h, the target's
// resolution (`participant_block_state`) in core/bridge/queries.h.
#include <cstdint>

#include "base/bytes.h"
#include "base/ids.h"

namespace talvir::core {

class TalvirBridge;

// The end of a block of `secs` seconds set at wall-clock `now_secs` (Unix
// seconds, negative before 1970): saturates at the largest value.
uint64_t block_expiry(int64_t now_secs, uint64_t secs);
// A kind-9 frame from the group's inbox. Applied only when its sender is a
// current member other than this device, the frame names this inbox's group,
// and a restriction toward everybody comes from the group's owner (either
// side of a channel). False when the frame was refused.
bool receive_block_record(TalvirBridge& b, const GroupId& inbox_group, ByteView frame);

}  // namespace talvir::core
