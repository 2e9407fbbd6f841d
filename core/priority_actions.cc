// Priority messages: the handlers stop silently until the priority flow lands.
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

void tap_priority_all(TalvirBridge&) {}
void toggle_priority_recipient(TalvirBridge&, uint8_t) {}
void set_priority_draft(TalvirBridge&, std::string) {}
void cancel_priority_compose(TalvirBridge&) {}
void send_priority(TalvirBridge&) {}
void acknowledge_priority(TalvirBridge&, uint32_t) {}
void send_channel_priority(TalvirBridge&, std::string) {}
void send_priority_file(TalvirBridge&, std::string, std::optional<std::string>) {}
void send_priority_files(TalvirBridge&, std::vector<OutgoingAttachment>) {}

}  // namespace talvir::core
