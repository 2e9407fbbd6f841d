// STAND-INS for neighbour operations of a client without a relay path yet:
// the messaging, lifecycle and persistence work replaces each of these with
// the real operation of the same name. They keep to the callers' contracts as
// far as a client that posts nothing can.
#include <utility>

#include "chat/store.h"
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

bool send_files(TalvirBridge&, const GroupId&, const ParticipantId&, std::vector<OutgoingAttachment>,
                std::optional<std::string>, bool) {
  // No parcel store: nothing is accepted.
  return false;
}

// No pending sends to work on.
void pump_attachment_uploads(TalvirBridge&) {}

}  // namespace talvir::core
