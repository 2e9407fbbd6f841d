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
#include "core/state/codes.h"
#include "core/state/ui_state.h"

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

// The coded names point at static texts.
struct AppStateDTO {
  std::string_view screen;
  std::string_view overlay;
  std::optional<std::string_view> previous_overlay;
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
  std::optional<EntityListDTO> active_list;
  std::optional<uint32_t> active_index;
  bool settings_delete_key_enabled = false;
  bool settings_screen_protection_disabled = false;
  std::string locale;
  std::string create_group_name;
  uint8_t create_group_size = 0;
  GroupLifetimeDTO create_group_lifetime = GroupLifetimeDTO::Unlimited;
  std::optional<std::string> invite_code;
  std::optional<uint8_t> owner_restriction_slot;
  uint8_t priority_count = 0;
  bool priority_all_active = false;
  std::vector<uint8_t> priority_selected_slots;
  std::optional<std::string> priority_draft;
  std::vector<PriorityMonitorRowDTO> priority_monitor_rows;
  bool restriction_block_plain = false;
  bool restriction_block_priority = false;
  bool restriction_block_for_me = false;
  bool restriction_block_for_all = false;
  std::optional<std::string> active_group_name;
  JoinKindDTO join_kind = JoinKindDTO::Group;
  std::optional<uint8_t> dialog_peer_slot;
  std::optional<std::string> dialog_peer_name;
  std::optional<std::string> dialog_draft;
  std::vector<uint32_t> chat_expanded;
  std::vector<uint32_t> chat_selection;
  bool chat_selection_confirming = false;
  std::optional<uint64_t> chat_block_remaining_secs;
  std::optional<uint64_t> priority_block_remaining_secs;
  bool chat_history_unreadable = false;
  bool group_unreadable = false;
  bool can_create_channel_here = false;
  bool termination_delivery_failed = false;
  std::optional<std::string_view> last_error;
  bool join_in_progress = false;
  bool persistence_active = false;
  std::optional<std::string_view> offline_notice;
  std::string_view connection;
};

inline constexpr size_t kAppStateKeyCount = 63;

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
