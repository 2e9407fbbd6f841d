#pragma once
// The handlers of the page's actions that belong to no one subsystem:
// navigation (navigation.cc), group settings, the own profile, the dialog
// draft and the voice-call request (settings.cc).
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "core/bridge/state/action.h"

namespace talvir::core {

class TalvirBridge;

void navigate_back(TalvirBridge& b);
void select_entity_by_index(TalvirBridge& b, EntityList list, uint32_t index);
void open_channel_block(TalvirBridge& b, uint32_t index);
void tap_note(TalvirBridge& b, uint8_t slot);
// True when it handled the tap itself (no owner-restriction overlay follows).
bool long_tap_participant(TalvirBridge& b, uint8_t slot);
void tap_participant(TalvirBridge& b, uint8_t slot);
void long_tap_self_slot(TalvirBridge& b, uint8_t slot, SlotZone zone);

void open_group_settings(TalvirBridge& b);
void save_group_settings(TalvirBridge& b);
void set_own_avatar(TalvirBridge& b, Bytes image);
void set_own_nickname(TalvirBridge& b, EntityList list, uint32_t index, std::optional<std::string> nickname);
void tap_voice_call(TalvirBridge& b);
void set_dialog_draft(TalvirBridge& b, std::string text);

}  // namespace talvir::core
