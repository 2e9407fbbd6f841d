#pragma once
// Erasing what this device keeps of a group: whole, when the group or channel
// ended here, or per participant, when some members went and the group goes on.
// `cascade_terminated_entity` and `cascade_ui` are declared in the folder's handlers.h.
#include "base/ids.h"

namespace talvir::core {

class TalvirBridge;

// False, with nothing changed, when the engine holds no identity for the
// group or the snapshot before the deletion cannot be written; false also
// after a failed deletion, with the queued revocation taken back.
bool try_cascade_terminated_entity(TalvirBridge& b, const GroupId& group);
// The registry-side erasure of one group; also all that leaving runs after
// it deleted the group itself.
void cascade_registry(TalvirBridge& b, const GroupId& group);

}  // namespace talvir::core
