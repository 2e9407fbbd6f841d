#include "core/bridge/state/action.h"

#include <array>

namespace talvir::core {

namespace {

constexpr std::array<std::string_view, kActionCount> kActionNames{
    "toggle_consent",
    "tap_create_group",
    "tap_join_group",
    "tap_channel_plus_one",
    "toggle_menu",
    "menu_home",
    "menu_settings",
    "open_about",
    "open_legal",
    "toggle_delete_key_enabled",
    "toggle_screen_protection_disabled",
    "navigate_back",
    "close_overlay",
    "select_language",
    "set_group_name",
    "set_group_size",
    "set_group_lifetime",
    "submit_create_group",
    "submit_create_channel",
    "set_pending_channel_details",
    "open_group_settings",
    "save_group_settings",
    "set_own_avatar",
    "set_own_nickname",
    "generate_group_invite",
    "save_invite",
    "open_consent_info",
    "select_entity_by_index",
    "open_groups_list",
    "open_membership_list",
    "open_channels_list",
    "open_channel_block",
    "request_entity_removal",
    "confirm_entity_removal",
    "tap_note",
    "tap_priority_all",
    "tap_priority_count",
    "long_tap_participant",
    "tap_participant",
    "long_tap_self_slot",
    "request_remove_participant",
    "confirm_remove_participant",
    "request_leave_group",
    "confirm_leave_group",
    "submit_join_by_code",
    "submit_join_by_code_named",
    "poll_pending_invites",
    "send_file",
    "send_files",
    "send_priority_file",
    "send_priority_files",
    "save_attachment",
    "cancel_attachment",
    "request_attachment_again",
    "send_message",
    "voice_call",
    "call_overlay_action",
    "mark_dialog_read",
    "set_dialog_draft",
    "toggle_chat_message_expanded",
    "toggle_chat_message_selected",
    "cancel_chat_selection",
    "request_delete_chat_selection",
    "confirm_delete_chat_selection",
    "toggle_priority_recipient",
    "set_priority_draft",
    "cancel_priority_compose",
    "send_priority",
    "acknowledge_priority",
    "send_channel_priority",
    "set_participant_block",
};

// Label i is the name of the action whose label index is i.
constexpr std::array<std::string_view, kActionLabelCount> kLabels = [] {
  std::array<std::string_view, kActionLabelCount> out{};
  for (size_t k = 0; k < kActionCount; ++k) {
    if (k == 56) continue;
    out[action_label_index(static_cast<uint8_t>(k))] = kActionNames[k];
  }
  return out;
}();

}  // namespace

std::string_view action_name(uint8_t k) { return k < kActionCount ? kActionNames[k] : std::string_view{}; }

std::string_view action_label_at(uint8_t i) { return i < kActionLabelCount ? kLabels[i] : std::string_view{}; }

std::string_view action_label(uint8_t k) {
  return k < kActionCount ? kLabels[action_label_index(k)] : std::string_view{};
}

}  // namespace talvir::core
