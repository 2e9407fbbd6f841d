#pragma once
// What the shell (and the core itself) reads besides the view: dialogs,
// participant rows, avatars, nicknames, dialog change marks and call events.
// Every query locks the parts it needs one after the other and returns copies;
// none reports an error: missing state gives none, empty lists or zeros.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "chat/store.h"
#include "core/bridge/records/app_state.h"
#include "core/bridge/records/events.h"
#include "core/bridge/state/dialog.h"
#include "core/bridge/state/registry.h"

namespace talvir::core {

class TalvirBridge;

// Parcel states of an attachment; the shell writes them by name.
inline constexpr uint8_t kTransferUnavailable = 9;

struct AttachmentView {
  Bytes attachment_id;
  uint8_t kind = 0;
  uint64_t size = 0;
  std::string filename;
  std::string mime;
  std::optional<std::string> blurhash;
  uint8_t phase = kTransferUnavailable;
  uint64_t parts_total = 0;
  uint64_t parts_done = 0;
  // Its download waits for the file system to have room again.
  bool waiting_for_room = false;
  bool operator==(const AttachmentView&) const = default;
};

struct MessageView {
  bool from_self = false;
  std::string text;
  uint64_t sent_at_unix = 0;
  bool is_read = false;
  bool acknowledged = false;
  bool is_priority = false;
  uint8_t status = 0;  // chat::MessageStatus value
  std::vector<AttachmentView> attachments;
  bool operator==(const MessageView&) const = default;
};

struct DialogSnapshotView {
  records::DialogAddressDTO address;
  std::vector<MessageView> messages;
  uint64_t revision = 0;
};

// ---- dialogs ----
// The open dialog's key; none without a dialog, for slot 0, a slot without a
// member, or when the own participant of the group is not recorded.
std::optional<chat::DialogKey> open_dialog_key(TalvirBridge& b);
records::DialogAddressDTO ids_to_text(const GroupId& group, const ParticipantId& pair_lo, const ParticipantId& pair_hi);
MessageView dialog_row_dto(TalvirBridge& b, const chat::ChatRow& row, const GroupId& group, const ParticipantId& own);
// The row's attachments with their transfer progress; none without attachments.
std::vector<AttachmentView> row_attachments(TalvirBridge& b, const chat::ChatRow& row, const GroupId& group,
                                            const ParticipantId& own);
// The open dialog's rows as the store holds them, with its key and the own
// participant; none where open_dialog_snapshot has none.
struct OpenDialogRows {
  chat::DialogKey key;
  ParticipantId own;
  chat::DialogSnapshot snapshot;
};
std::optional<OpenDialogRows> open_dialog_rows(TalvirBridge& b);
std::vector<MessageView> dialog_page(TalvirBridge& b, uint32_t limit);
std::optional<DialogSnapshotView> open_dialog_snapshot(TalvirBridge& b);
// Removes nothing; the shell confirms each emitted change with ack_dialog_change.
std::vector<records::DialogChangedDTO> pending_dialog_changes(TalvirBridge& b);
// Either participant order is accepted; false for a text that is not a UUID
// or a revision that no longer matches.
bool ack_dialog_change(TalvirBridge& b, const records::DialogAddressDTO& address, uint64_t revision);

// ---- participants ----
std::vector<records::ParticipantDTO> participants_of_active_entity(TalvirBridge& b);
// The dialog with the participant in slot `slot`; none for slot 0, a slot past
// the member list, the own slot, or an unknown own participant.
std::optional<chat::DialogKey> dialog_of_slot(TalvirBridge& b, const GroupId& group, uint8_t slot);
uint32_t dialog_unread_of_slot(TalvirBridge& b, const GroupId& group, uint8_t slot);
// (unacknowledged, acknowledged)
std::pair<uint32_t, uint32_t> slot_priority_counts(TalvirBridge& b, const GroupId& group, uint8_t slot);
// The name of a participant without a nickname: the creator's label for slot 1
// of a Group, the numbered participant label otherwise.
std::string group_feed_temp_label(state::EntityKind kind, uint8_t n);
std::optional<std::string> dialog_peer_name(TalvirBridge& b, const std::optional<state::OpenDialog>& dialog);

// ---- avatars and nicknames ----
std::optional<Bytes> own_avatar(TalvirBridge& b);
std::optional<Bytes> avatar_bytes_of_active_slot(TalvirBridge& b, uint8_t slot, uint64_t revision);
std::vector<records::AvatarRevisionDTO> avatar_revisions_of_active_entity(TalvirBridge& b);

struct StoredAvatar {
  ParticipantId participant;
  uint64_t revision = 0;
  Bytes bytes;
  bool operator==(const StoredAvatar&) const = default;
};
struct StoredNickname {
  ParticipantId participant;
  uint64_t revision = 0;
  std::optional<std::string> text;  // none: the member cleared it
  bool operator==(const StoredNickname&) const = default;
};
std::optional<StoredAvatar> stored_avatar_of(TalvirBridge& b, const GroupId& group, const ParticipantId& pid);
std::optional<StoredNickname> stored_nickname_of(TalvirBridge& b, const GroupId& group, const ParticipantId& pid);

// ---- restrictions ----
// The participant whose restriction the interface shows for the group: in a
// channel the first member other than the user; in a group the member of the
// remembered owner-restriction (owner) or personal-mute (member) slot, from
// slot 2 on, never the user.
std::optional<ParticipantId> participant_block_state(TalvirBridge& b, const GroupId& group);

// ---- calls ----
// Settles the front call event when it carries this sequence; false (and
// nothing removed) otherwise or when its durable record cannot be settled.
bool ack_call_event(TalvirBridge& b, uint64_t sequence);

}  // namespace talvir::core
