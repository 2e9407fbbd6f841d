#pragma once
// The in-memory chat history: every dialog of every group with its rows,
// counters, revisions and change marks, and a per-group journal of changes
// that the persist cycle writes to the group's log. One lock guards it all;
// every operation takes it once, never calls out while holding it, and
// returns copies.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "base/locked.h"
#include "base/result.h"
#include "base/rng.h"
#include "chat/attachment_ref.h"
#include "chat/feed_record.h"
#include "chat/message.h"
#include "chat/persisted_row.h"
#include "chat/types.h"

namespace talvir::chat {

// Above every lock the core holds around the store; the store takes no other
// lock inside its own.
inline constexpr int kChatStoreLockRank = 600;

struct ChatRow {
  MessageId id;
  GroupId group_id;
  ParticipantId pair_lo;
  ParticipantId pair_hi;
  ParticipantId sender;
  uint64_t client_txn_id = 0;
  MessageKind kind = MessageKind::Plain;
  std::string text;
  uint64_t sent_at_unix = 0;
  std::optional<uint64_t> received_at_unix;
  MessageStatus status = MessageStatus::Sending;
  bool is_read = false;
  bool acknowledged = false;
  std::vector<AttachmentRef> attachments;

  DialogKey key() const { return DialogKey{group_id, pair_lo, pair_hi}; }
  bool operator==(const ChatRow&) const = default;
};

PersistedRow to_persisted_row(const ChatRow& row);
// Unknown status codes read as Sending, kind codes other than 1 as Plain.
ChatRow from_persisted_row(PersistedRow row);

struct DialogChange {
  uint64_t revision = 0;
  bool destroyed = false;
  bool operator==(const DialogChange&) const = default;
};

struct DialogChangeEntry {
  DialogKey key;
  DialogChange change;
  bool operator==(const DialogChangeEntry&) const = default;
};

struct DialogSnapshot {
  std::vector<ChatRow> rows;
  GroupId group_id;
  ParticipantId pair_lo;
  ParticipantId pair_hi;
  uint64_t revision = 0;
};

struct PendingRow {
  std::string text;
  MessageId id;
  ParticipantId recipient;
  uint64_t client_txn_id = 0;
  uint64_t sent_at_unix = 0;
  MessageKind kind = MessageKind::Plain;
  bool operator==(const PendingRow&) const = default;
};

struct AttachmentLocation {
  ParticipantId recipient;  // the member of the row's pair that is not its sender
  uint64_t client_txn_id = 0;
  bool operator==(const AttachmentLocation&) const = default;
};

// Two counts (or flags) of one group: Plain first, then Priority.
struct KindCounts {
  uint64_t plain = 0;
  uint64_t priority = 0;
  bool operator==(const KindCounts&) const = default;
};
struct UnreadFlags {
  bool plain = false;
  bool priority = false;
  bool operator==(const UnreadFlags&) const = default;
};

struct ChatState;

class ChatStore {
 public:
  // Real time and the operating system's random source.
  ChatStore();
  // Injected clock (sent and received times) and randomness (row ids, hash
  // keys); both must outlive the store.
  ChatStore(const Clock& clock, Rng& rng);
  ~ChatStore();
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  // ---- changes ----
  Result<MessageId, ChatError> append(const DialogKey& dialog, const ParticipantId& sender, std::string text,
                                      uint64_t client_txn_id, MessageKind kind, std::vector<AttachmentRef> attachments);
  Result<MessageId, ChatError> append_plain(const DialogKey& dialog, const ParticipantId& sender, std::string text,
                                            uint64_t client_txn_id);
  Result<MessageId, ChatError> append_with_kind(const DialogKey& dialog, const ParticipantId& sender, std::string text,
                                                uint64_t client_txn_id, MessageKind kind);
  Result<MessageId, ChatError> append_with_attachments(const DialogKey& dialog, const ParticipantId& sender,
                                                       std::string text, uint64_t client_txn_id, MessageKind kind,
                                                       std::vector<AttachmentRef> attachments);
  // Stores a decrypted message from `sender` addressed to `my_pid`. A repeat
  // of (sender, client_txn_id) in the dialog returns the stored row's id.
  Result<MessageId, ChatError> append_received(const GroupId& group, const ParticipantId& sender,
                                               const ParticipantId& my_pid, ByteView message);
  // The same for a message the caller has decoded (and cleaned) already.
  // `read_in_view`: the dialog is in view, so its rows are marked read in the
  // same step, and no reader ever sees the new row unread.
  Result<MessageId, ChatError> append_received(const GroupId& group, const ParticipantId& sender,
                                               const ParticipantId& my_pid, DialogMessageV1 msg,
                                               bool read_in_view = false);
  bool fail_attachment_messages(const GroupId& group, const AttachmentId& attachment_id);
  std::optional<uint64_t> touch_dialog(const DialogKey& dialog);
  bool remove_by_txn(const DialogKey& dialog, uint64_t client_txn_id);
  bool set_status(const DialogKey& dialog, const MessageId& id, MessageStatus status);
  bool remove_message(const DialogKey& dialog, const MessageId& id);
  uint64_t mark_read(const DialogKey& dialog);
  // The acknowledged row's client_txn_id.
  std::optional<uint64_t> acknowledge_priority(const DialogKey& dialog, const MessageId& id);
  bool acknowledge_priority_by_txn(const GroupId& group, const ParticipantId& sender, uint64_t client_txn_id);
  uint64_t purge_group(const GroupId& group);
  uint64_t destroy_dialog(const DialogKey& dialog);

  // ---- queries and counters ----
  std::optional<uint64_t> client_txn_of_attachment(const DialogKey& dialog, const AttachmentId& attachment_id);
  std::vector<AttachmentId> attachment_ids_of_group(const GroupId& group);
  std::optional<AttachmentLocation> locate_attachment(const GroupId& group, const AttachmentId& attachment_id);
  // After a restore: the group's rows by `sender` (the own participant) that
  // were still Sending, without attachments, are Pending again, since no
  // send of this process is under way for them. Gives how many.
  size_t pend_interrupted_sends(const GroupId& group, const ParticipantId& sender);
  // The largest client_txn_id among the group's rows sent by `sender`.
  std::optional<uint64_t> highest_txn_of_sender(const GroupId& group, const ParticipantId& sender);
  std::optional<ChatRow> row_by_txn(const DialogKey& dialog, const ParticipantId& sender, uint64_t client_txn_id);
  std::vector<ChatRow> dialog_rows(const DialogKey& dialog, size_t limit);
  DialogSnapshot dialog_snapshot(const DialogKey& dialog);
  // Sorted by revision, then group, pair_lo, pair_hi (bytewise).
  std::vector<DialogChangeEntry> changed_dialogs();
  bool clear_dialog_change(const DialogKey& dialog, uint64_t revision);
  std::optional<MessageStatus> status_of(const DialogKey& dialog, const MessageId& id);
  std::vector<DialogKey> dialogs_with_pending();
  // Pending rows without attachments: Priority first, then by client_txn_id.
  std::vector<PendingRow> pending_rows(const DialogKey& dialog);
  uint64_t unread_plain_count(const DialogKey& dialog);
  std::map<GroupId, UnreadFlags> unread_flags_by_group();
  std::map<GroupId, KindCounts> unread_counts_by_group();
  KindCounts received_totals();
  bool fold_received(const GroupId& group);
  bool fold_all_received();
  uint64_t unacknowledged_priority_count(const DialogKey& dialog);
  uint64_t acknowledged_priority_count(const DialogKey& dialog);

  // ---- replay, restore and the journal ----
  std::vector<PersistedRow> persisted_rows_of_group(const GroupId& group);
  void restore_rows(std::vector<PersistedRow> rows);
  std::vector<FeedRecord> take_journal(const GroupId& group);
  void requeue_journal(const GroupId& group, std::vector<FeedRecord> records);
  void apply_feed_records(const GroupId& group, std::vector<FeedRecord> records);
  void clear_journals();
  void recount_unread();

 private:
  uint64_t now_unix() const;

  const Clock& clock_;
  Rng& rng_;
  std::unique_ptr<Locked<ChatState>> state_;
};

}  // namespace talvir::chat
