#include "core/bridge/view_records.h"

#include <type_traits>

#include "base/hex.h"

namespace talvir::core::records {
namespace {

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
constexpr std::string_view kConnections[] = {"Offline", "Connecting", "Online"};

template <size_t N>
std::string_view pick_name(const std::string_view (&table)[N], size_t i, std::string_view beyond) {
  return i < N ? table[i] : beyond;
}

}  // namespace

std::string_view overlay_name(core::ViewOverlay o) { return pick_name(kOverlays, static_cast<size_t>(o), "None"); }
std::string_view connection_name(core::ConnectionState c) {
  return pick_name(kConnections, static_cast<size_t>(c), "Offline");
}

namespace {

// Each kind of the page state from the view's type to the page record's: the
// coded fields become names; lists, texts and numbers move over as they are.
template <class T>
T page_value_of(T x) {
  return x;
}
std::string_view page_value_of(core::state::Screen s) { return screen_name(s); }
std::string_view page_value_of(core::ViewOverlay o) { return overlay_name(o); }
std::optional<std::string_view> page_value_of(std::optional<core::ViewOverlay> o) {
  if (!o) return std::nullopt;
  return overlay_name(*o);
}
std::optional<EntityListDTO> page_value_of(std::optional<core::EntityList> l) {
  if (!l) return std::nullopt;
  return static_cast<EntityListDTO>(core::code_of(*l));
}
GroupLifetimeDTO page_value_of(core::Lifetime l) { return static_cast<GroupLifetimeDTO>(core::code_of(l)); }
std::vector<PriorityMonitorRowDTO> page_value_of(std::vector<core::PriorityMonitorRow> rows) {
  std::vector<PriorityMonitorRowDTO> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(PriorityMonitorRowDTO{r.sender_slot, std::move(r.recipient_slots)});
  return out;
}
JoinKindDTO page_value_of(core::state::JoinKind k) {
  return k == core::state::JoinKind::Channel ? JoinKindDTO::ChannelPlusOne : JoinKindDTO::Group;
}
std::optional<std::string_view> page_value_of(std::optional<core::LastError> e) {
  if (!e || *e == core::LastError::None) return std::nullopt;
  return error_code_name(*e);
}
std::optional<std::string_view> page_value_of(std::optional<core::OfflineNotice> n) {
  if (!n || *n == core::OfflineNotice::None) return std::nullopt;
  return offline_notice_dto_name(*n);
}
std::string_view page_value_of(core::ConnectionState c) { return connection_name(c); }

}  // namespace

AppStateDTO build_ui_state(core::ViewState v) {
  AppStateDTO d;
  // The exact type check keeps a field from converting on its own (a number
  // into a flag, a code into a number) where its kind lacks a conversion.
#define TALVIR_COPY_FIELD(kind, name)                                                                 \
  static_assert(std::is_same_v<decltype(page_value_of(std::move(v.name))), page_types::kind>, #name); \
  d.name = page_value_of(std::move(v.name));
  TALVIR_PAGE_STATE_FIELDS(TALVIR_COPY_FIELD)
#undef TALVIR_COPY_FIELD
  return d;
}

AttachmentDTO attachment_to_dto(const core::AttachmentView& a) {
  AttachmentDTO d;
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
  d.waiting_for_room = a.waiting_for_room;
  return d;
}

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

DialogSnapshotDTO dialog_snapshot_to_dto(const core::DialogSnapshotView& s) {
  DialogSnapshotDTO d;
  d.address = s.address;
  d.messages.reserve(s.messages.size());
  for (const auto& m : s.messages) d.messages.push_back(message_to_dto(m));
  d.revision = s.revision;
  return d;
}

namespace {

// Room for a row's keys, numbers and names beside its texts; a text that
// needs escapes only makes the buffer grow once more.
constexpr size_t kRowRoom = 192;
constexpr size_t kAttachmentRoom = 256;
// What a frame around the answer adds (the shell's envelope).
constexpr size_t kFrameRoom = 64;

size_t json_size_guess(const chat::DialogSnapshot& s) {
  size_t n = kFrameRoom + 3 * 48;
  for (const auto& r : s.rows) {
    n += kRowRoom + r.text.size();
    for (const auto& a : r.attachments)
      n += kAttachmentRoom + a.mime.size() + a.filename.size() + (a.blurhash ? a.blurhash->size() : 0);
  }
  return n;
}

// write_message's fields, in its order, from the store's row.
void write_row(JsonWriter& w, core::TalvirBridge& b, const chat::ChatRow& row, const GroupId& group,
               const ParticipantId& own) {
  w.begin_object();
  w.field("from_self", row.sender == own);
  w.field("text", row.text);
  w.field("sent_at_unix", row.sent_at_unix);
  w.field("is_read", row.is_read);
  w.field("delivery", delivery_name(static_cast<uint8_t>(row.status)));
  w.field("is_priority", row.kind == chat::MessageKind::Priority);
  w.field("acknowledged", row.acknowledged);
  w.key("attachments");
  w.begin_array();
  for (const auto& a : core::row_attachments(b, row, group, own)) write_attachment(w, attachment_to_dto(a));
  w.end_array();
  w.end_object();
}

}  // namespace

std::string open_dialog_snapshot_json(core::TalvirBridge& b) {
  auto open = core::open_dialog_rows(b);
  if (!open) return serialize_dialog_snapshot(std::nullopt);
  const auto& key = open->key;
  JsonWriter w(json_size_guess(open->snapshot));
  w.begin_object();
  w.key("address");
  write_dialog_address(w, core::ids_to_text(key.group_id, key.pair_lo, key.pair_hi));
  w.key("messages");
  w.begin_array();
  for (const auto& row : open->snapshot.rows) write_row(w, b, row, key.group_id, open->own);
  w.end_array();
  w.field("revision", open->snapshot.revision);
  w.end_object();
  return w.take();
}

}  // namespace talvir::core::records
