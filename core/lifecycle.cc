// Membership and removal of a client without a relay path yet: whatever
// needs other members stops.
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

void redeem_invite_code(TalvirBridge& b, std::string, std::optional<std::string>) {
  set_last_error(b, LastError::NetworkUnavailable);
}
void poll_pending_invites(TalvirBridge&) {}

}  // namespace talvir::core
