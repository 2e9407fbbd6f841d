/*
 * Turns the records meant for the page into JSON text and the core's numeric codes into the names
 * the page sees. The write_ functions and field helpers append to a writer owned by the caller,
 * while each serialize_ function creates its own writer, fills it and returns the finished text.
 * Larger records are built by nesting these writers, as a snapshot does with its address, messages
 * and their attachments. Keys come out in the order of the calls, so moving a call changes the
 * text. The page state is written from a macro field list, with overloads choosing the form for
 * each field's type.
 */
#include "core/bridge/records/app_state.h"

namespace talvir::core::records {
namespace {

using core::state::Screen;

// In this and the following tables the position is the code: Main is 0, Chat is 7, Settings is 9.
// Inserting a name in the middle would rename every later code, so the order must follow the
// enum's codes.
constexpr std::string_view kScreens[] = {"Main",           "CreateGroup",     "EditGroup", "JoinGroup",   "JoinChannel",
                                         "GroupFeedOwner", "GroupFeedMember", "Chat",      "ChannelChat", "Settings"};
// The entry at index 8 must keep its place, so that DiskFull stays at 9, ClockWrong at 10 and
// TextTooLong at 11.
constexpr std::string_view kErrors[] = {"StorageUnavailable", "AttachmentUnreadable", "InvalidInviteCode",
                                        "InviteNotFound",     "NetworkUnavailable",   "InviteNotConfirmed",
                                        "Internal",           "InvalidNickname",      "",
                                        "DiskFull",           "ClockWrong",           "TextTooLong"};
constexpr std::string_view kNotices[] = {"MessageQueued", "PriorityQueued"};
// The order follows EntityListDTO. The same spellings are what the page sends back as "list" in
// its actions, so a rename has to be made on both sides.
constexpr std::string_view kLists[] = {"Groups", "Membership", "Channels"};
constexpr std::string_view kLifetimeNames[] = {"Days1", "Days2", "Days3", "Days7", "Days30", "Unlimited"};
constexpr std::string_view kJoinKinds[] = {"Group", "ChannelPlusOne"};
constexpr std::string_view kDelivery[] = {"Sending", "Pending", "Sent", "Failed", "Received"};
constexpr std::string_view kTransfer[] = {"Preparing",   "Uploading", "Committed", "Sent",      "Announced",
                                          "Downloading", "Ready",     "Failed",    "Cancelled", "Unavailable"};

// The table length N is deduced from the array, so a longer table needs no change here. A code
// past the end gives the caller's fallback instead of reading outside the array: with the five
// delivery names, 4 gives "Received" and 5 gives "Sending". The returned view points at a literal
// and stays valid.
template <size_t N>
std::string_view pick(const std::string_view (&table)[N], size_t i, std::string_view beyond) {
  return i < N ? table[i] : beyond;
}

// Writes a key and its array, so it must be called inside an open object. An empty vector gives
// [], not null. Elements go straight to the writer's value, so vectors of records need their own
// loop.
template <class T>
void list_field(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  w.key(key);
  w.begin_array();
  for (const auto& x : items) w.value(x);
  w.end_array();
}

// std::vector<bool> packs its elements and may yield proxy objects. Naming the loop variable bool
// hands the writer a real bool.
void bool_list_field(JsonWriter& w, std::string_view key, const std::vector<bool>& items) {
  w.key(key);
  w.begin_array();
  for (bool x : items) w.value(x);
  w.end_array();
}

}  // namespace

// The fallback differs by type: an out-of-range list becomes "Groups", a lifetime "Unlimited", a
// join kind "Group" and a screen "Main", so these fields always carry a usable name.
std::string_view entity_list_dto_name(EntityListDTO v) { return pick(kLists, static_cast<size_t>(v), "Groups"); }
std::string_view group_lifetime_dto_name(GroupLifetimeDTO v) {
  return pick(kLifetimeNames, static_cast<size_t>(v), "Unlimited");
}
std::string_view join_kind_dto_name(JoinKindDTO v) { return pick(kJoinKinds, static_cast<size_t>(v), "Group"); }
std::string_view screen_name(Screen s) { return pick(kScreens, core::state::code_of(s), "Main"); }
std::string_view error_code_name(core::LastError e) { return pick(kErrors, core::code_of(e), ""); }
std::string_view offline_notice_dto_name(core::OfflineNotice n) { return pick(kNotices, core::code_of(n), ""); }
std::string_view delivery_name(uint8_t status) { return pick(kDelivery, status, "Sending"); }
std::string_view transfer_phase_name(uint8_t phase) { return pick(kTransfer, phase, "Unavailable"); }

namespace {

// How each type of the page record is written under its key.
template <class T>
void put_page_field(JsonWriter& w, std::string_view key, const T& v) {
  w.field(key, v);
}
// More specialised than the template above, so vectors come here. The non-template overloads below
// win over both for their exact types. A new field type that the writer cannot take directly needs
// its own overload, declared before serialize_app_state.
template <class T>
void put_page_field(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  list_field(w, key, items);
}
void put_page_field(JsonWriter& w, std::string_view key, const std::vector<bool>& items) {
  bool_list_field(w, key, items);
}
// The key is written before the check, so an absent list still appears in the record, as null.
void put_page_field(JsonWriter& w, std::string_view key, const std::optional<EntityListDTO>& list) {
  w.key(key);
  if (list)
    w.value(entity_list_dto_name(*list));
  else
    w.null();
}
void put_page_field(JsonWriter& w, std::string_view key, GroupLifetimeDTO lifetime) {
  w.field(key, group_lifetime_dto_name(lifetime));
}
void put_page_field(JsonWriter& w, std::string_view key, JoinKindDTO kind) { w.field(key, join_kind_dto_name(kind)); }
// Each row becomes an object with its sender and a nested array of recipients. A sender without
// recipients keeps its key with [].
void put_page_field(JsonWriter& w, std::string_view key, const std::vector<PriorityMonitorRowDTO>& rows) {
  w.key(key);
  w.begin_array();
  for (const auto& r : rows) {
    w.begin_object();
    w.field("sender_slot", r.sender_slot);
    list_field(w, "recipient_slots", r.recipient_slots);
    w.end_object();
  }
  w.end_array();
}

}  // namespace

// The macro list that declares the members of AppStateDTO also drives the writing, so a field
// added there gets its key here without another edit.
std::string serialize_app_state(const AppStateDTO& s) {
  JsonWriter w(2048);
  w.begin_object();
// The key is the member's own spelling, so renaming a member renames what the page reads. The kind
// is unused because the member's type already selects the overload.
#define TALVIR_WRITE_FIELD(kind, name) put_page_field(w, #name, s.name);
  TALVIR_PAGE_STATE_FIELDS(TALVIR_WRITE_FIELD)
#undef TALVIR_WRITE_FIELD
  w.end_object();
  return w.take();
}

// ---- participants ----

void write_participant(JsonWriter& w, const ParticipantDTO& p) {
  // Writes one complete object without a key, so it fits as an array element or after a key the
  // caller has written.
  w.begin_object();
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
  // The kind goes out as its raw code, whereas transfer already holds a name when it gets here.
  w.field("kind", a.kind);
  w.field("size", a.size);
  w.field("mime", a.mime);
  w.field("filename", a.filename);
  w.field("blurhash", a.blurhash);
  w.field("transfer", a.transfer);
  w.field("parts_total", a.parts_total);
  w.field("parts_done", a.parts_done);
  w.field("waiting_for_room", a.waiting_for_room);
  w.end_object();
}

void write_message(JsonWriter& w, const MessageDTO& m) {
  w.begin_object();
  w.field("from_self", m.from_self);
  w.field("text", m.text);
  w.field("sent_at_unix", m.sent_at_unix);
  w.field("is_read", m.is_read);
  w.field("delivery", m.delivery);
  w.field("is_priority", m.is_priority);
  w.field("acknowledged", m.acknowledged);
  // The attachments are objects, so the array is opened by hand and each element goes through
  // write_attachment. A message without attachments still has the key, with [].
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

std::string serialize_dialog_snapshot(const std::optional<DialogSnapshotDTO>& s) {
  JsonWriter w;
  // Null is the entire text when there is no snapshot. A dialog that exists but has no messages
  // gives an object with "messages":[] instead, so the page can tell the two apart.
  if (!s) {
    w.null();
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
  // Six characters per module cover the longest case, "false" with its comma, and 64 covers the
  // keys, brackets and size. For 21 × 21 modules that is 64 + 441 * 6 = 2710. Without a code, 8 is
  // enough for null.
  JsonWriter w(qr ? 64 + qr->dark.size() * 6 : 8);
  if (!qr) {
    w.null();
    return w.take();
  }
  w.begin_object();
  w.field("size", qr->size);
  // The modules go out as one flat array, row by row, and the page needs "size" to find them: with
  // size 21, row 2 and column 3 are at index 2 * 21 + 3 = 45.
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
// Shared by the list and the single result, so a picked file has the same keys in both.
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

// No file gives null here, while serialize_picked_files answers an empty selection with [].
std::string serialize_picked_file(const std::optional<PickedFileDTO>& file) {
  JsonWriter w;
  if (file)
    write_picked_file(w, *file);
  else
    w.null();
  return w.take();
}

}  // namespace talvir::core::records
