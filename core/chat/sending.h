#pragma once
// The road every sending path shares: posting one frame to the group's other
// members and moving the own row by the partner's answer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/result.h"
#include "chat/message.h"
#include "chat/types.h"
#include "core/bridge/net/status.h"
#include "core/bridge/state/codes.h"

namespace talvir::core {

class TalvirBridge;

// What the post to the dialog partner came to; NotAttempted when the partner
// has no mailbox name (or is not in the roster).
struct PostOutcome {
  enum class Kind : uint8_t { NotAttempted, Ok, Failed };
  Kind kind = Kind::NotAttempted;
  net::RelayError error;  // Failed only
  static PostOutcome ok() { return {Kind::Ok, {}}; }
  static PostOutcome failed(net::RelayError e) { return {Kind::Failed, e}; }
};

// Moves an own row and reports the move (or its refusal) as a failure event;
// true when the store made the move.
bool set_outgoing_status(TalvirBridge& b, const chat::DialogKey& key, const MessageId& id, chat::MessageStatus status);
// Pending, the group marked for the next persist cycle, and the notice shown.
void mark_outgoing_pending(TalvirBridge& b, const chat::DialogKey& key, const MessageId& id, OfflineNotice notice);
// A transport failure marks the relay unreachable; a delayed retry defers the probe.
void note_relay_outcome(TalvirBridge& b, const PostOutcome& outcome);

// Only while the core keeps its chat logs: the group goes to the next persist cycle.
void mark_group_dirty(TalvirBridge& b, const GroupId& group);

// Encrypts once for the group; the plaintext is wiped whatever the outcome.
// On failure `disk_full` (when given) tells whether the engine's state write
// found the disk full.
std::optional<Bytes> encrypt_for_group(TalvirBridge& b, const GroupId& group, Bytes plaintext,
                                       bool* disk_full = nullptr);
// A message record encoded and encrypted for the group.
std::optional<Bytes> encrypt_message(TalvirBridge& b, const GroupId& group, const chat::DialogMessageV1& m,
                                     bool* disk_full = nullptr);
// The device token, then the post to one mailbox; a token failure is the outcome.
PostOutcome post_frame(TalvirBridge& b, const std::string& base, const std::string& mailbox, ByteView frame);

// A send starts afresh: the store an earlier one could not write to is no
// longer its error.
void clear_unsaved_send_error(TalvirBridge& b);

// Posts the frame to every roster member but `own`, in roster order, whatever
// the partner's answer; gives the partner's answer.
PostOutcome post_to_members(TalvirBridge& b, const std::string& base, const GroupId& group,
                            const std::vector<ParticipantId>& roster, const ParticipantId& own,
                            const ParticipantId& partner, ByteView frame);
// The row follows the partner's answer; a transport failure shows `transport_notice`.
void apply_partner_outcome(TalvirBridge& b, const chat::DialogKey& key, const MessageId& id, const PostOutcome& outcome,
                           OfflineNotice transport_notice);

// Why a send is not durable.
struct Undurable {
  // DiskFull when the disk had no room.
  LastError error = LastError::StorageUnavailable;
  // The failed append could not be taken back: the group's log may hold the
  // row, and a start would bring it back.
  bool row_left_behind = false;
};

// Before a message's frame leaves: the transaction number reserved on disk
// and the group's journal (with the own row) written, so that after a crash
// the row is still there and its number is never handed out again. An error:
// not durable, nothing may be posted.
Result<void, Undurable> make_send_durable(TalvirBridge& b, const GroupId& group, uint64_t txn);
// The reservation alone; numbers are reserved a block at a time.
Result<void, LastError> reserve_txn(TalvirBridge& b, uint64_t txn);

}  // namespace talvir::core
