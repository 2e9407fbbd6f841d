// Group settings and own profile: the handlers stop silently until they land.
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

void open_group_settings(TalvirBridge&) {}
void save_group_settings(TalvirBridge&) {}
void set_own_avatar(TalvirBridge&, Bytes) {}
void set_own_nickname(TalvirBridge&, EntityList, uint32_t, std::optional<std::string>) {}
void tap_voice_call(TalvirBridge&) {}
void set_dialog_draft(TalvirBridge&, std::string) {}

}  // namespace talvir::core
