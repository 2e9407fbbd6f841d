#pragma once
// The view state: everything the page draws, read from the core's parts one
// after the other (never under one lock across the whole build), as a plain
// owned record that may outlive every lock and cross threads.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/conn.h"
#include "core/state/codes.h"
#include "core/state/join.h"
#include "core/state/ui_state.h"

namespace talvir::core {

class TalvirBridge;

// The core's overlays with PrioritySend inserted at 15; only the view
// produces PrioritySend.
enum class ViewOverlay : uint8_t {
  None = 0,
  About = 1,
  Legal = 2,
  ConsentInfo = 3,
  IosScreenNotice = 4,
  GroupsList = 5,
  MembershipList = 6,
  ChannelsList = 7,
  RemoveGroupConfirm = 8,
  LeaveGroupConfirm = 9,
  RemoveChannelConfirm = 10,
  LeaveChannelConfirm = 11,
  InviteCode = 12,
  OwnerRestriction = 13,
  PriorityList = 14,
  PrioritySend = 15,
  PersonalMute = 16,
  SelfProfileEdit = 17,
  SelfAvatarEdit = 18,
  RemoveParticipantConfirm = 19,
  NoNetwork = 20,
};

constexpr ViewOverlay view_overlay_of(state::Overlay o) {
  const uint8_t c = state::code_of(o);
  return static_cast<ViewOverlay>(c < 15 ? c : c + 1);
}

struct PriorityMonitorRow {
  uint32_t sender_slot = 0;
  std::vector<uint32_t> recipient_slots;  // ascending, no repeats
  bool operator==(const PriorityMonitorRow&) const = default;
};

struct ViewState {
  state::Screen screen = state::Screen::Main;
  ViewOverlay overlay = ViewOverlay::None;
  std::optional<ViewOverlay> previous_overlay;
  bool menu_open = false;
  bool consent_given = false;
  uint32_t groups_count = 0;
  uint32_t membership_count = 0;
  uint32_t channels_count = 0;
  std::vector<std::string> groups_list;
  std::vector<std::string> membership_list;
  std::vector<std::string> channels_list;
  std::vector<bool> groups_regular_unread;
  std::vector<bool> groups_priority_unread;
  std::vector<bool> membership_regular_unread;
  std::vector<bool> membership_priority_unread;
  std::vector<bool> channels_regular_unread;
  std::vector<bool> channels_priority_unread;
  bool notify_groups_regular = false;
  bool notify_groups_priority = false;
  bool notify_membership_regular = false;
  bool notify_membership_priority = false;
  bool notify_channels_regular = false;
  bool notify_channels_priority = false;
  bool notify_global_regular = false;
  bool notify_global_priority = false;
  std::optional<EntityList> active_list;
  std::optional<uint32_t> active_index;
  bool settings_delete_key_enabled = false;
  bool settings_screen_protection_disabled = false;
  std::string locale;
  std::string create_group_name;
  uint8_t create_group_size = 0;
  Lifetime create_group_lifetime = Lifetime::Unlimited;
  std::optional<std::string> invite_code;
  std::optional<uint8_t> owner_restriction_slot;
  uint8_t priority_count = 0;
  bool priority_all_active = false;
  std::vector<uint8_t> priority_selected_slots;
  std::optional<std::string> priority_draft;
  std::vector<PriorityMonitorRow> priority_monitor_rows;
  bool restriction_block_plain = false;
  bool restriction_block_priority = false;
  bool restriction_block_for_me = false;
  bool restriction_block_for_all = false;
  std::optional<std::string> active_group_name;
  state::JoinKind join_kind = state::JoinKind::Group;
  std::optional<uint8_t> dialog_peer_slot;
  std::optional<std::string> dialog_peer_name;
  std::optional<std::string> dialog_draft;
  std::vector<uint32_t> chat_expanded;
  std::vector<uint32_t> chat_selection;
  bool chat_selection_confirming = false;
  std::optional<uint64_t> chat_block_remaining_secs;
  std::optional<uint64_t> priority_block_remaining_secs;
  // Part of the active group's stored chat history could not be read.
  bool chat_history_unreadable = false;
  // The active group's stored files could not be read: it is locked.
  bool group_unreadable = false;
  bool can_create_channel_here = false;
  bool termination_delivery_failed = false;
  std::optional<LastError> last_error;
  bool join_in_progress = false;
  bool persistence_active = false;
  std::optional<OfflineNotice> offline_notice;
  ConnectionState connection = ConnectionState::kOffline;
  // Kept inside the program (the notification thread reads them).
  uint64_t received_regular_total = 0;
  uint64_t received_priority_total = 0;
  uint32_t unread_regular_total = 0;
  uint32_t unread_priority_total = 0;

  bool operator==(const ViewState&) const = default;
};

// Never fails. With an active entity it prunes the priority monitor events
// of every group that are 24 hours old; everything else is only read.
ViewState build_view_state(TalvirBridge& b);

// Whether the core was opened over a persistent store that is still usable.
bool persistence_active(const TalvirBridge& b);

}  // namespace talvir::core
