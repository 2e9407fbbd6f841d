#pragma once
// The records the program hands to the page as command results: the page
// state record built from the core's view, and the smaller records of the
// participant strip, dialogs, avatars, the invitation QR code, locales and
// picked files. Every record is a compact JSON object with every key
// present, in declaration order, null for an absent value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "core/bridge/records/page_state_fields.h"
#include "core/bridge/state/codes.h"
#include "core/bridge/state/ui_state.h"

namespace talvir::core::records {

enum class EntityListDTO : uint8_t { Groups = 0, Membership = 1, Channels = 2 };
enum class GroupLifetimeDTO : uint8_t { Days1 = 0, Days2 = 1, Days3 = 2, Days7 = 3, Days30 = 4, Unlimited = 5 };
enum class JoinKindDTO : uint8_t { Group = 0, ChannelPlusOne = 1 };

std::string_view entity_list_dto_name(EntityListDTO v);
std::string_view group_lifetime_dto_name(GroupLifetimeDTO v);
std::string_view join_kind_dto_name(JoinKindDTO v);

// Names of the coded fields.
std::string_view screen_name(core::state::Screen s);
// Empty for LastError::None / OfflineNotice::None.
std::string_view error_code_name(core::LastError e);
std::string_view offline_notice_dto_name(core::OfflineNotice n);

struct PriorityMonitorRowDTO {
  uint32_t sender_slot = 0;
  std::vector<uint32_t> recipient_slots;
  bool operator==(const PriorityMonitorRowDTO&) const = default;
};

// The types the page record gives the kinds of the page state's fields: the
// view's codes become names, which point at static texts.
namespace page_types {
using namespace field_types;
using Screen = std::string_view;
using Overlay = std::string_view;
using OptOverlay = std::optional<std::string_view>;
using OptEntityList = std::optional<EntityListDTO>;
using Lifetime = GroupLifetimeDTO;
using MonitorRows = std::vector<PriorityMonitorRowDTO>;
using JoinKind = JoinKindDTO;
using OptLastError = std::optional<std::string_view>;
using OptOfflineNotice = std::optional<std::string_view>;
using Connection = std::string_view;

// What a field holds before it is filled: its type's zero, but a lifetime
// starts unlimited.
template <class T>
T start() {
  return T{};
}
template <>
inline Lifetime start<Lifetime>() {
  return Lifetime::Unlimited;
}
}  // namespace page_types

// The page state's fields (page_state_fields.h), one JSON key each.
struct AppStateDTO {
#define TALVIR_PAGE_FIELD(kind, name) page_types::kind name = page_types::start<page_types::kind>();
  TALVIR_PAGE_STATE_FIELDS(TALVIR_PAGE_FIELD)
#undef TALVIR_PAGE_FIELD
};

#define TALVIR_COUNT_FIELD(kind, name) +1
inline constexpr size_t kAppStateKeyCount = 0 TALVIR_PAGE_STATE_FIELDS(TALVIR_COUNT_FIELD);
#undef TALVIR_COUNT_FIELD

std::string serialize_app_state(const AppStateDTO& s);

// ---- participant strip ----
struct ParticipantDTO {
  uint8_t slot_index = 0;
  std::optional<std::string> display_name;
  bool is_occupied = false;
  bool is_self = false;
  bool note_available = false;
  uint32_t unread_count = 0;
  uint32_t priority_unacked = 0;
  uint32_t priority_acked = 0;
  bool operator==(const ParticipantDTO&) const = default;
};
void write_participant(JsonWriter& w, const ParticipantDTO& p);
std::string serialize_participants(const std::vector<ParticipantDTO>& rows);

// ---- dialogs ----
struct AttachmentDTO {
  std::string attachment_id;  // lower-case hex, two digits per byte
  uint8_t kind = 0;
  uint64_t size = 0;
  std::string mime;
  std::string filename;
  std::optional<std::string> blurhash;
  std::string_view transfer;
  uint64_t parts_total = 0;
  uint64_t parts_done = 0;
  bool waiting_for_room = false;
  bool operator==(const AttachmentDTO&) const = default;
};

struct MessageDTO {
  bool from_self = false;
  std::string text;
  uint64_t sent_at_unix = 0;
  bool is_read = false;
  std::string_view delivery;
  bool is_priority = false;
  bool acknowledged = false;
  std::vector<AttachmentDTO> attachments;
  bool operator==(const MessageDTO&) const = default;
};

// Group and participant ids as 36-character lower-case UUID texts; peer_lo is
// the participant whose 16 bytes are the smaller big-endian number.
struct DialogAddressDTO {
  std::string group_id;
  std::string peer_lo;
  std::string peer_hi;
  bool operator==(const DialogAddressDTO&) const = default;
};

struct DialogSnapshotDTO {
  DialogAddressDTO address;
  std::vector<MessageDTO> messages;
  uint64_t revision = 0;
  bool operator==(const DialogSnapshotDTO&) const = default;
};

// "Sending", "Pending", "Sent", "Failed", "Received" for 0..4; "Sending" beyond.
std::string_view delivery_name(uint8_t status);
// "Preparing" … "Unavailable" for 0..9; "Unavailable" beyond.
std::string_view transfer_phase_name(uint8_t phase);

// Appends every byte as two lower-case hexadecimal digits.

void write_dialog_address(JsonWriter& w, const DialogAddressDTO& a);
void write_message(JsonWriter& w, const MessageDTO& m);
void write_attachment(JsonWriter& w, const AttachmentDTO& a);
std::string serialize_messages(const std::vector<MessageDTO>& messages);
// "null" when there is no snapshot.
std::string serialize_dialog_snapshot(const std::optional<DialogSnapshotDTO>& s);

// ---- avatars, QR code, locales, files ----
struct AvatarRevisionDTO {
  uint8_t slot_index = 0;
  uint64_t revision = 0;
  bool operator==(const AvatarRevisionDTO&) const = default;
};
std::string serialize_avatar_revisions(const std::vector<AvatarRevisionDTO>& rows);

struct InviteQrDTO {
  uint32_t size = 0;
  std::vector<bool> dark;  // size × size modules, row by row
  bool operator==(const InviteQrDTO&) const = default;
};
std::string serialize_invite_qr(const std::optional<InviteQrDTO>& qr);

struct LocaleDTO {
  std::string tag;
  std::string name;
  bool operator==(const LocaleDTO&) const = default;
};
std::string serialize_locales(const std::vector<LocaleDTO>& locales);

struct PickedFileDTO {
  std::string path;
  std::string name;
  uint64_t size = 0;
  bool operator==(const PickedFileDTO&) const = default;
};
std::string serialize_picked_files(const std::vector<PickedFileDTO>& files);
std::string serialize_picked_file(const std::optional<PickedFileDTO>& file);

}  // namespace talvir::core::records
