/*
 * Turns the core's plain view records into the DTOs handed outward. build_ui_state converts the
 * whole view state in one pass; dialog_snapshot_to_dto converts a dialog, calling message_to_dto
 * for each message, which calls attachment_to_dto for each attachment. Enum values leave either as
 * names or as DTO enums cast from their numeric codes, so the numbering on both sides has to
 * agree. The functions keep no state and take no locks, working only on the records they are
 * given.
 */
#include "core/view_records.h"

#include "base/hex.h"

namespace talvir::core::records {
namespace {

// Indexed by the numeric value of ViewOverlay, so the order must follow that enum exactly.
// PrioritySend sits at 15, which shifts the later core overlays by one: core code 15 becomes view
// value 16 and reads "PersonalMute" here. A new overlay needs its name at the same position, or
// every later name is wrong.
constexpr std::string_view kOverlays[] = {"None",
                                          "About",
                                          "Legal",
                                          "ConsentInfo",
                                          "IosScreenNotice",
                                          "GroupsList",
                                          "MembershipList",
                                          "ChannelsList",
                                          "RemoveGroupConfirm",
                                          "LeaveGroupConfirm",
                                          "RemoveChannelConfirm",
                                          "LeaveChannelConfirm",
                                          "InviteCode",
                                          "OwnerRestriction",
                                          "PriorityList",
                                          "PrioritySend",
                                          "PersonalMute",
                                          "SelfProfileEdit",
                                          "SelfAvatarEdit",
                                          "RemoveParticipantConfirm",
                                          "NoNetwork"};
// Position must equal the numeric value of core::ConnectionState.
constexpr std::string_view kConnections[] = {"Offline", "Connecting", "Online"};

// N is deduced from the array, so the bound follows the table when names are added. With the 21
// overlay names, index 20 gives "NoNetwork" and index 21 gives the fallback instead of reading
// past the end.
template <size_t N>
std::string_view pick_name(const std::string_view (&table)[N], size_t i, std::string_view beyond) {
  return i < N ? table[i] : beyond;
}

}  // namespace

// The returned view points at static literals, so it stays valid for the life of the program. A
// value outside the table reads as "None".
std::string_view overlay_name(core::ViewOverlay o) { return pick_name(kOverlays, static_cast<size_t>(o), "None"); }
std::string_view connection_name(core::ConnectionState c) {
  return pick_name(kConnections, static_cast<size_t>(c), "Offline");
}

// Takes the view by value so that its strings and vectors can be moved out; a caller that passes a
// temporary or uses std::move avoids copying the lists. The received and unread totals are left
// out, because they stay inside the program. A field added to ViewState reaches the DTO only if it
// is also assigned here.
AppStateDTO build_ui_state(core::ViewState v) {
  AppStateDTO d;
  d.screen = screen_name(v.screen);
  d.overlay = overlay_name(v.overlay);
  // Without a previous overlay the field keeps its default, which stays distinct from the name
  // "None".
  if (v.previous_overlay) d.previous_overlay = overlay_name(*v.previous_overlay);
  d.menu_open = v.menu_open;
  d.consent_given = v.consent_given;
  d.groups_count = v.groups_count;
  d.membership_count = v.membership_count;
  d.channels_count = v.channels_count;
  d.groups_list = std::move(v.groups_list);
  d.membership_list = std::move(v.membership_list);
  d.channels_list = std::move(v.channels_list);
  d.groups_regular_unread = std::move(v.groups_regular_unread);
  d.groups_priority_unread = std::move(v.groups_priority_unread);
  d.membership_regular_unread = std::move(v.membership_regular_unread);
  d.membership_priority_unread = std::move(v.membership_priority_unread);
  d.channels_regular_unread = std::move(v.channels_regular_unread);
  d.channels_priority_unread = std::move(v.channels_priority_unread);
  d.notify_groups_regular = v.notify_groups_regular;
  d.notify_groups_priority = v.notify_groups_priority;
  d.notify_membership_regular = v.notify_membership_regular;
  d.notify_membership_priority = v.notify_membership_priority;
  d.notify_channels_regular = v.notify_channels_regular;
  d.notify_channels_priority = v.notify_channels_priority;
  d.notify_global_regular = v.notify_global_regular;
  d.notify_global_priority = v.notify_global_priority;
  // The cast carries the number over unchanged, so EntityListDTO must number its values as
  // core::code_of does for EntityList.
  if (v.active_list) d.active_list = static_cast<EntityListDTO>(core::code_of(*v.active_list));
  d.active_index = v.active_index;
  d.settings_delete_key_enabled = v.settings_delete_key_enabled;
  d.settings_screen_protection_disabled = v.settings_screen_protection_disabled;
  d.locale = std::move(v.locale);
  d.create_group_name = std::move(v.create_group_name);
  d.create_group_size = v.create_group_size;
  // Depends on the same agreement of codes, here between Lifetime and GroupLifetimeDTO.
  d.create_group_lifetime = static_cast<GroupLifetimeDTO>(core::code_of(v.create_group_lifetime));
  d.invite_code = std::move(v.invite_code);
  d.owner_restriction_slot = v.owner_restriction_slot;
  d.priority_count = v.priority_count;
  d.priority_all_active = v.priority_all_active;
  d.priority_selected_slots = std::move(v.priority_selected_slots);
  d.priority_draft = std::move(v.priority_draft);
  d.priority_monitor_rows.reserve(v.priority_monitor_rows.size());
  // The loop variable is a non-const reference so that each row's slot vector is moved rather than
  // copied. Row order is kept.
  for (auto& r : v.priority_monitor_rows)
    d.priority_monitor_rows.push_back(PriorityMonitorRowDTO{r.sender_slot, std::move(r.recipient_slots)});
  d.restriction_block_plain = v.restriction_block_plain;
  d.restriction_block_priority = v.restriction_block_priority;
  d.restriction_block_for_me = v.restriction_block_for_me;
  d.restriction_block_for_all = v.restriction_block_for_all;
  d.active_group_name = std::move(v.active_group_name);
  // Mapped by comparison rather than by cast, so any kind other than Channel becomes Group.
  d.join_kind = v.join_kind == core::state::JoinKind::Channel ? JoinKindDTO::ChannelPlusOne : JoinKindDTO::Group;
  d.dialog_peer_slot = v.dialog_peer_slot;
  d.dialog_peer_name = std::move(v.dialog_peer_name);
  d.dialog_draft = std::move(v.dialog_draft);
  d.chat_expanded = std::move(v.chat_expanded);
  d.chat_selection = std::move(v.chat_selection);
  d.chat_selection_confirming = v.chat_selection_confirming;
  d.chat_block_remaining_secs = v.chat_block_remaining_secs;
  d.priority_block_remaining_secs = v.priority_block_remaining_secs;
  d.chat_history_unreadable = v.chat_history_unreadable;
  d.group_unreadable = v.group_unreadable;
  d.can_create_channel_here = v.can_create_channel_here;
  d.termination_delivery_failed = v.termination_delivery_failed;
  // An empty optional and an explicit None are treated alike: both leave the field at its default,
  // so the name of None is never sent as an error.
  if (v.last_error && *v.last_error != core::LastError::None) d.last_error = error_code_name(*v.last_error);
  d.join_in_progress = v.join_in_progress;
  d.persistence_active = v.persistence_active;
  // Same folding of None into the default as for last_error.
  if (v.offline_notice && *v.offline_notice != core::OfflineNotice::None)
    d.offline_notice = offline_notice_dto_name(*v.offline_notice);
  d.connection = connection_name(v.connection);
  return d;
}

// Copies from a const view, so the source stays usable afterwards.
AttachmentDTO attachment_to_dto(const core::AttachmentView& a) {
  AttachmentDTO d;
  // An empty id leaves the DTO field at its default instead of encoding zero bytes.
  if (!a.attachment_id.empty()) {
    d.attachment_id = hex_encode(a.attachment_id);
  }
  d.kind = a.kind;
  d.size = a.size;
  d.mime = a.mime;
  d.filename = a.filename;
  d.blurhash = a.blurhash;
  d.transfer = transfer_phase_name(a.phase);
  d.parts_total = a.parts_total;
  d.parts_done = a.parts_done;
  return d;
}

// Attachments keep their order, since they are appended one by one after the reserve.
MessageDTO message_to_dto(const core::MessageView& m) {
  MessageDTO d;
  d.from_self = m.from_self;
  d.text = m.text;
  d.sent_at_unix = m.sent_at_unix;
  d.is_read = m.is_read;
  d.delivery = delivery_name(m.status);
  d.is_priority = m.is_priority;
  d.acknowledged = m.acknowledged;
  d.attachments.reserve(m.attachments.size());
  for (const auto& a : m.attachments) d.attachments.push_back(attachment_to_dto(a));
  return d;
}

// Messages keep the order of the snapshot, and the revision is passed through unchanged beside
// them.
DialogSnapshotDTO dialog_snapshot_to_dto(const core::DialogSnapshotView& s) {
  DialogSnapshotDTO d;
  d.address = s.address;
  d.messages.reserve(s.messages.size());
  for (const auto& m : s.messages) d.messages.push_back(message_to_dto(m));
  d.revision = s.revision;
  return d;
}

}  // namespace talvir::core::records
