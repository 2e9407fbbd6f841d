/*
 * Turns the state records into JSON text, and the codes of enums into the names that text carries.
 * Each serialize function makes a writer of its own, fills it from start to end and gives the text
 * away with take(); the write functions add one object to a writer their caller has already
 * opened, which is how lists and single items come to share one shape. Names come from constant
 * tables indexed by code, with a fixed name for codes beyond the table. Keys and values must
 * alternate and each begin needs its end, so the order of calls is the structure of the output. An
 * optional record that is absent becomes null.
 */
#include "core/records/app_state.h"

namespace talvir::core::records {
namespace {

using core::state::Screen;

// The position is the screen's code: code 7 gives Chat. A new name must go where its code points,
// as one put in the middle would rename every screen after it.
constexpr std::string_view kScreens[] = {"Main",           "CreateGroup",     "EditGroup", "JoinGroup",   "JoinChannel",
                                         "GroupFeedOwner", "GroupFeedMember", "Chat",      "ChannelChat", "Settings"};
// Indexed by error code, including the entry without a name: taking it out would make code 9 give
// ClockWrong instead of DiskFull.
constexpr std::string_view kErrors[] = {"StorageUnavailable",
                                        "AttachmentUnreadable",
                                        "InvalidInviteCode",
                                        "InviteNotFound",
                                        "NetworkUnavailable",
                                        "InviteNotConfirmed",
                                        "Internal",
                                        "InvalidNickname",
                                        "",
                                        "DiskFull",
                                        "ClockWrong"};
constexpr std::string_view kNotices[] = {"MessageQueued", "PriorityQueued"};
constexpr std::string_view kLists[] = {"Groups", "Membership", "Channels"};
// Positions are codes and not days: code 3 gives Days7, and Days3 is code 2.
constexpr std::string_view kLifetimeNames[] = {"Days1", "Days2", "Days3", "Days7", "Days30", "Unlimited"};
constexpr std::string_view kJoinKinds[] = {"Group", "ChannelPlusOne"};
// Shares names with the transfer table below but not their codes: Sent is 2 here and 3 there,
// Failed is 3 here and 7 there. A code must be looked up in its own table.
constexpr std::string_view kDelivery[] = {"Sending", "Pending", "Sent", "Failed", "Received"};
constexpr std::string_view kTransfer[] = {"Preparing",   "Uploading", "Committed", "Sent",      "Announced",
                                          "Downloading", "Ready",     "Failed",    "Cancelled", "Unavailable"};

// The table's length is taken from its type, so a table that grows needs no change here. With the
// ten screens, index 9 is the last one looked up and 10 gives the fallback. The views point to
// string literals and stay valid after the call.
template <size_t N>
std::string_view pick(const std::string_view (&table)[N], size_t i, std::string_view beyond) {
  return i < N ? table[i] : beyond;
}

// An empty vector is written as an empty array; the key is there either way.
template <class T>
void list_field(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  w.key(key);
  w.begin_array();
  for (const auto& x : items) w.value(x);
  w.end_array();
}

// Apart from list_field because vector<bool> packs its elements and need not hand them out as
// plain bools. The loop copies each into a bool, which is what the writer then gets.
void bool_list_field(JsonWriter& w, std::string_view key, const std::vector<bool>& items) {
  w.key(key);
  w.begin_array();
  for (bool x : items) w.value(x);
  w.end_array();
}

}  // namespace

// The fallback is also the name of code 0, so a reader cannot tell an unknown code from Groups.
std::string_view entity_list_dto_name(EntityListDTO v) { return pick(kLists, static_cast<size_t>(v), "Groups"); }
std::string_view group_lifetime_dto_name(GroupLifetimeDTO v) {
  // A code of 6 or more reads as Unlimited, the same as the real code 5.
  return pick(kLifetimeNames, static_cast<size_t>(v), "Unlimited");
}
std::string_view join_kind_dto_name(JoinKindDTO v) { return pick(kJoinKinds, static_cast<size_t>(v), "Group"); }
std::string_view screen_name(Screen s) { return pick(kScreens, core::state::code_of(s), "Main"); }
std::string_view error_code_name(core::LastError e) { return pick(kErrors, core::code_of(e), ""); }
std::string_view offline_notice_dto_name(core::OfflineNotice n) { return pick(kNotices, core::code_of(n), ""); }
// Takes the raw byte, so values without a name can reach it: 5 and above read as Sending, like
// code 0.
std::string_view delivery_name(uint8_t status) { return pick(kDelivery, status, "Sending"); }
// Code 10 and above read as Unavailable, the same as the table's last entry.
std::string_view transfer_phase_name(uint8_t phase) { return pick(kTransfer, phase, "Unavailable"); }

// Writes every key on every call, whatever the state, so a reader may count on finding each of
// them. The whole state is one flat object apart from its arrays.
std::string serialize_app_state(const AppStateDTO& s) {
  JsonWriter w(2048);
  w.begin_object();
  w.field("screen", s.screen);
  w.field("overlay", s.overlay);
  w.field("previous_overlay", s.previous_overlay);
  w.field("menu_open", s.menu_open);
  w.field("consent_given", s.consent_given);
  // The counts are written as given and not taken from the lists that follow. Whoever fills the
  // record has to keep the two in step.
  w.field("groups_count", s.groups_count);
  w.field("membership_count", s.membership_count);
  w.field("channels_count", s.channels_count);
  list_field(w, "groups_list", s.groups_list);
  list_field(w, "membership_list", s.membership_list);
  list_field(w, "channels_list", s.channels_list);
  bool_list_field(w, "groups_regular_unread", s.groups_regular_unread);
  bool_list_field(w, "groups_priority_unread", s.groups_priority_unread);
  bool_list_field(w, "membership_regular_unread", s.membership_regular_unread);
  bool_list_field(w, "membership_priority_unread", s.membership_priority_unread);
  bool_list_field(w, "channels_regular_unread", s.channels_regular_unread);
  bool_list_field(w, "channels_priority_unread", s.channels_priority_unread);
  w.field("notify_groups_regular", s.notify_groups_regular);
  w.field("notify_groups_priority", s.notify_groups_priority);
  w.field("notify_membership_regular", s.notify_membership_regular);
  w.field("notify_membership_priority", s.notify_membership_priority);
  w.field("notify_channels_regular", s.notify_channels_regular);
  w.field("notify_channels_priority", s.notify_channels_priority);
  w.field("notify_global_regular", s.notify_global_regular);
  w.field("notify_global_priority", s.notify_global_priority);
  // The key is written apart from its value because the enum needs its name looked up first. Both
  // branches must write a value: a key left without one would be followed by the next key and
  // break the JSON.
  w.key("active_list");
  if (s.active_list)
    w.value(entity_list_dto_name(*s.active_list));
  else
    w.null();
  w.field("active_index", s.active_index);
  w.field("settings_delete_key_enabled", s.settings_delete_key_enabled);
  w.field("settings_screen_protection_disabled", s.settings_screen_protection_disabled);
  w.field("locale", s.locale);
  w.field("create_group_name", s.create_group_name);
  w.field("create_group_size", s.create_group_size);
  w.field("create_group_lifetime", group_lifetime_dto_name(s.create_group_lifetime));
  w.field("invite_code", s.invite_code);
  w.field("owner_restriction_slot", s.owner_restriction_slot);
  w.field("priority_count", s.priority_count);
  w.field("priority_all_active", s.priority_all_active);
  list_field(w, "priority_selected_slots", s.priority_selected_slots);
  w.field("priority_draft", s.priority_draft);
  w.key("priority_monitor_rows");
  w.begin_array();
  // One object per sender with its recipients nested inside: sender 2 with recipients 3 and 4
  // becomes an object with sender_slot 2 and recipient_slots [3,4]. Without rows the array is
  // empty.
  for (const auto& r : s.priority_monitor_rows) {
    w.begin_object();
    w.field("sender_slot", r.sender_slot);
    list_field(w, "recipient_slots", r.recipient_slots);
    w.end_object();
  }
  w.end_array();
  w.field("restriction_block_plain", s.restriction_block_plain);
  w.field("restriction_block_priority", s.restriction_block_priority);
  w.field("restriction_block_for_me", s.restriction_block_for_me);
  w.field("restriction_block_for_all", s.restriction_block_for_all);
  w.field("active_group_name", s.active_group_name);
  w.field("join_kind", join_kind_dto_name(s.join_kind));
  w.field("dialog_peer_slot", s.dialog_peer_slot);
  w.field("dialog_peer_name", s.dialog_peer_name);
  w.field("dialog_draft", s.dialog_draft);
  list_field(w, "chat_expanded", s.chat_expanded);
  list_field(w, "chat_selection", s.chat_selection);
  w.field("chat_selection_confirming", s.chat_selection_confirming);
  w.field("chat_block_remaining_secs", s.chat_block_remaining_secs);
  w.field("priority_block_remaining_secs", s.priority_block_remaining_secs);
  w.field("chat_history_unreadable", s.chat_history_unreadable);
  w.field("group_unreadable", s.group_unreadable);
  w.field("can_create_channel_here", s.can_create_channel_here);
  w.field("termination_delivery_failed", s.termination_delivery_failed);
  // Goes out as the record holds it: unlike the lifetime and the join kind, no name is looked up
  // here.
  w.field("last_error", s.last_error);
  w.field("join_in_progress", s.join_in_progress);
  w.field("persistence_active", s.persistence_active);
  w.field("offline_notice", s.offline_notice);
  w.field("connection", s.connection);
  w.end_object();
  // Called last, after the outer object is closed; the writer is not used again.
  return w.take();
}

// ---- participants ----

void write_participant(JsonWriter& w, const ParticipantDTO& p) {
  w.begin_object();
  // The object names its own slot, so a reader need not rely on its position in the array.
  w.field("slot_index", p.slot_index);
  w.field("display_name", p.display_name);
  w.field("is_occupied", p.is_occupied);
  w.field("is_self", p.is_self);
  w.field("note_available", p.note_available);
  w.field("unread_count", p.unread_count);
  w.field("priority_unacked", p.priority_unacked);
  w.field("priority_acked", p.priority_acked);
  w.end_object();
}

std::string serialize_participants(const std::vector<ParticipantDTO>& rows) {
  JsonWriter w;
  w.begin_array();
  for (const auto& p : rows) write_participant(w, p);
  w.end_array();
  return w.take();
}

// ---- dialogs ----

void write_dialog_address(JsonWriter& w, const DialogAddressDTO& a) {
  w.begin_object();
  w.field("group_id", a.group_id);
  w.field("peer_lo", a.peer_lo);
  w.field("peer_hi", a.peer_hi);
  w.end_object();
}

void write_attachment(JsonWriter& w, const AttachmentDTO& a) {
  w.begin_object();
  w.field("attachment_id", a.attachment_id);
  w.field("kind", a.kind);
  w.field("size", a.size);
  w.field("mime", a.mime);
  w.field("filename", a.filename);
  w.field("blurhash", a.blurhash);
  w.field("transfer", a.transfer);
  w.field("parts_total", a.parts_total);
  w.field("parts_done", a.parts_done);
  w.end_object();
}

// Used for the plain message list and for the dialog snapshot alike, so a field added or renamed
// here changes both outputs.
void write_message(JsonWriter& w, const MessageDTO& m) {
  w.begin_object();
  w.field("from_self", m.from_self);
  w.field("text", m.text);
  w.field("sent_at_unix", m.sent_at_unix);
  w.field("is_read", m.is_read);
  w.field("delivery", m.delivery);
  w.field("is_priority", m.is_priority);
  w.field("acknowledged", m.acknowledged);
  // A message without attachments still has the key, with an empty array.
  w.key("attachments");
  w.begin_array();
  for (const auto& a : m.attachments) write_attachment(w, a);
  w.end_array();
  w.end_object();
}

std::string serialize_messages(const std::vector<MessageDTO>& messages) {
  JsonWriter w;
  w.begin_array();
  for (const auto& m : messages) write_message(w, m);
  w.end_array();
  return w.take();
}

// Tells two cases apart: no snapshot gives null, while a dialog without messages gives an object
// with an empty messages array.
std::string serialize_dialog_snapshot(const std::optional<DialogSnapshotDTO>& s) {
  JsonWriter w;
  if (!s) {
    w.null();
    // The null is the whole document, so the function must leave before an object is begun.
    return w.take();
  }
  w.begin_object();
  w.key("address");
  write_dialog_address(w, s->address);
  w.key("messages");
  w.begin_array();
  for (const auto& m : s->messages) write_message(w, m);
  w.end_array();
  w.field("revision", s->revision);
  w.end_object();
  return w.take();
}

// ---- avatars, QR code, locales, files ----

std::string serialize_avatar_revisions(const std::vector<AvatarRevisionDTO>& rows) {
  JsonWriter w;
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object();
    w.field("slot_index", r.slot_index);
    w.field("revision", r.revision);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

std::string serialize_invite_qr(const std::optional<InviteQrDTO>& qr) {
  // Sized from the longest form of the list: "false" and its comma take six characters, "true" and
  // its comma five. A code of 21 by 21 has 441 modules, which gives 64 + 2646 = 2710, the 64 being
  // for the braces, keys and size. The null case needs only four characters.
  JsonWriter w(qr ? 64 + qr->dark.size() * 6 : 8);
  if (!qr) {
    w.null();
    return w.take();
  }
  w.begin_object();
  w.field("size", qr->size);
  // One flat list of booleans in the order held, with nothing to mark where a row ends.
  bool_list_field(w, "dark", qr->dark);
  w.end_object();
  return w.take();
}

std::string serialize_locales(const std::vector<LocaleDTO>& locales) {
  JsonWriter w;
  w.begin_array();
  for (const auto& l : locales) {
    w.begin_object();
    w.field("tag", l.tag);
    w.field("name", l.name);
    w.end_object();
  }
  w.end_array();
  return w.take();
}

namespace {
// The one shape of a picked file, for the list and the single file below, so both read alike.
void write_picked_file(JsonWriter& w, const PickedFileDTO& f) {
  w.begin_object();
  w.field("path", f.path);
  w.field("name", f.name);
  w.field("size", f.size);
  w.end_object();
}
}  // namespace

std::string serialize_picked_files(const std::vector<PickedFileDTO>& files) {
  JsonWriter w;
  w.begin_array();
  for (const auto& f : files) write_picked_file(w, f);
  w.end_array();
  return w.take();
}

// No file gives null, not an empty object; the list version above gives an empty array when there
// is nothing in it.
std::string serialize_picked_file(const std::optional<PickedFileDTO>& file) {
  JsonWriter w;
  if (file)
    write_picked_file(w, *file);
  else
    w.null();
  return w.take();
}

}  // namespace talvir::core::records
