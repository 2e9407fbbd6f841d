// Attachments need the parcel store, which the in-memory core does not have.
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

void handle_save_attachment(TalvirBridge&, uint8_t, Bytes, std::string) {}
void handle_cancel_attachment(TalvirBridge&, uint8_t, Bytes) {}
void handle_request_attachment_again(TalvirBridge&, uint8_t, Bytes) {}

}  // namespace talvir::core
