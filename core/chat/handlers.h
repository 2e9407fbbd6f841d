#pragma once
// The chat's handlers: messages and priority messages, dialog actions, the
// nickname and avatar exchange; and what its neighbours call of it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "parcel/types.h"

namespace talvir::core {

class TalvirBridge;

// Priority messages (priority_actions.cc).
void tap_priority_all(TalvirBridge& b);
void toggle_priority_recipient(TalvirBridge& b, uint8_t slot);
// Largest draft the core keeps, in UTF-8 bytes.
inline constexpr size_t kDraftMaxBytes = 24000;
void set_priority_draft(TalvirBridge& b, std::string text);
void cancel_priority_compose(TalvirBridge& b);
void send_priority(TalvirBridge& b);
void acknowledge_priority(TalvirBridge& b, uint32_t message_index);
void send_channel_priority(TalvirBridge& b, std::string text);
// Posts the acknowledgement frame of a priority message to the sender's mailbox.
void send_priority_ack(TalvirBridge& b, const GroupId& group, const ParticipantId& peer, uint64_t client_txn_id);
// The recipients that a compose of `own` reaches now: own id, former members
// and recipients toward whom the user's priority messages are blocked drop out.
std::vector<ParticipantId> deliverable_recipients(TalvirBridge& b, const GroupId& group, const ParticipantId& own,
                                                  const std::vector<ParticipantId>& chosen);
// Unicode white space removed at both ends.
std::string_view trim_white_space(std::string_view s);

// Messages (sending.cc) and local dialog actions (dialog_actions.cc).
void send_message(TalvirBridge& b, uint8_t peer_slot, std::string text);
void mark_dialog_read(TalvirBridge& b, uint8_t peer_slot);
// Ties a toggled selection index to the open dialog's row shown there now, so
// that a later deletion removes that row and no other.
void note_chat_selection(TalvirBridge& b, uint32_t index);
void confirm_delete_chat_selection(TalvirBridge& b);

// True when the plaintext was an avatar (resp. nickname) meta record.
bool receive_avatar_record(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext);
bool receive_nickname_record(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext);

// One priority message to one recipient (sending.cc); the row stays pending when it cannot be posted.
// False when it could not be stored: nothing stored, nothing posted, the
// error DiskFull (no room) or StorageUnavailable set, and the caller keeps
// the text.
bool send_priority_message(TalvirBridge& b, const GroupId& group, const ParticipantId& recipient, std::string text);
// True when the group has no other member or the frame reached at least one
// of them. Only the group's owner broadcasts. On true it clears the group's
// dirty mark itself, and only while the stored stamp is still the one sent,
// so callers never clear it.
bool send_group_settings(TalvirBridge& b, const GroupId& group);
void announce_own_nickname(TalvirBridge& b, const GroupId& group);
void announce_own_avatar(TalvirBridge& b, const GroupId& group);
// The parcel owner's steps when a message is deleted here: for each
// attachment of the row, the sender's grant is revoked at the relay and the
// parcel's files go.
void release_attachment_parcels(TalvirBridge& b, uint8_t slot, const std::vector<AttachmentId>& attachments);
// The parcel address of an attachment of the open dialog at that slot; none
// when no dialog is open there or no message of it carries the attachment.
std::optional<parcel::ParcelKey> resolve_attachment_target(TalvirBridge& b, uint8_t peer_slot,
                                                           const AttachmentId& attachment);

// At restore (core/routing/open.cc).
// Own rows left Sending by an earlier process go back to Pending, for the
// pump to send them again (sending.cc).
void pend_interrupted_sends(TalvirBridge& b);
// The next transaction number is above every own stored row's and every
// queued pending send's, whatever the snapshot said, so a lost snapshot write
// never makes a (sender, txn) pair that peers already saw (sending.cc).
void raise_txn_floor(TalvirBridge& b);

}  // namespace talvir::core
