// Sending: ordinary and priority messages and the owner's group settings go
// to every other member's relay mailbox. A message is encrypted once for the
// group and the same frame goes to everyone; only the dialog partner's answer
// decides the row. No lock is held across a relay request.
#include <limits>

#include "base/secret_bytes.h"
#include "chat/message.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/crash_points.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/parcel_client.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/chat/handlers.h"
#include "core/chat/sending.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace fe = failure_event;
using chat::MessageStatus;

namespace {

// Transaction numbers reserved on disk at a time.
constexpr uint64_t kTxnBlock = 64;

void wipe_buffer(Bytes& b) {
  secure_wipe(b.data(), b.capacity());
  b.clear();
}

fe::FailureOutcome outcome_of(MessageStatus s) {
  switch (s) {
    case MessageStatus::Pending: return fe::FailureOutcome::pending;
    case MessageStatus::Sent: return fe::FailureOutcome::sent;
    default: return fe::FailureOutcome::failed;
  }
}

void report_transition(fe::FailureStage stage, fe::FailureOutcome outcome) {
  fe::ScopedSpan span(fe::span_enter(stage));
  fe::record_outcome(fe::FailureClass::ok, fe::FailureReason::none, outcome, std::nullopt);
}

}  // namespace

// Only a core that keeps its chat logs, restored cleanly, has anything to write.
void mark_group_dirty(TalvirBridge& b, const GroupId& group) {
  if (persistence_usable(b.persist)) mark_dirty(b, group);
}

// ---- Own-row helpers.

bool set_outgoing_status(TalvirBridge& b, const chat::DialogKey& key, const MessageId& id, MessageStatus status) {
  if (!b.chat) return false;
  if (b.chat->set_status(key, id, status)) {
    // A row taken up for sending again is no outcome yet.
    if (status != MessageStatus::Sending) report_transition(fe::FailureStage::state_transition, outcome_of(status));
    return true;
  }
  auto now = b.chat->status_of(key, id);
  if (now && *now != status)
    report_transition(fe::FailureStage::user_action_result, fe::FailureOutcome::refused_by_owner);
  return false;
}

void mark_outgoing_pending(TalvirBridge& b, const chat::DialogKey& key, const MessageId& id, OfflineNotice notice) {
  set_outgoing_status(b, key, id, MessageStatus::Pending);
  mark_group_dirty(b, key.group_id);
  state::set_offline_notice(b.status, notice);
}

void note_relay_outcome(TalvirBridge& b, const PostOutcome& outcome) {
  if (outcome.kind != PostOutcome::Kind::Failed) return;
  if (outcome.error.kind == net::RelayErrorKind::Transport) {
    b.conn.mark_offline(b.clock().mono(), random_jitter());
  } else if (outcome.error.kind == net::RelayErrorKind::Retry && outcome.error.delay_secs) {
    b.conn.defer_probe(b.clock().mono(), std::min(*outcome.error.delay_secs, kRetryAfterCapSecs), random_jitter());
  }
}

// ---- Posting.

PostOutcome post_frame(TalvirBridge& b, const std::string& base, const std::string& mailbox, ByteView frame) {
  // A device token the relay no longer knows is replaced once, so that one
  // expired token does not fail every later message.
  auto posted = net::request_with_reauth(
      b.net_auth, base, [&](std::string_view token) { return net::post_outbox(base, token, mailbox, frame); });
  if (!posted.ok()) return PostOutcome::failed(posted.error());
  (void)relay_answered(b, b.clock().mono());
  return PostOutcome::ok();
}

// ---- Durable before the frame leaves.

LastError unstored_error(bool no_space) { return no_space ? LastError::DiskFull : LastError::StorageUnavailable; }

Result<void, LastError> reserve_txn(TalvirBridge& b, uint64_t txn) {
  if (!persistence_usable(b.persist)) return {};  // nothing outlives this process
  auto& block = b.txn_block;
  std::lock_guard<std::mutex> g(block.mu);
  if (txn < block.durable) return {};
  const uint64_t ceiling =
      txn > std::numeric_limits<uint64_t>::max() - kTxnBlock ? std::numeric_limits<uint64_t>::max() : txn + kTxnBlock;
  uint64_t cur = block.ceiling.load();
  while (cur < ceiling && !block.ceiling.compare_exchange_weak(cur, ceiling)) {
  }
  // The snapshot carries the ceiling as its next number.
  bool no_space = false;
  if (!persist_snapshot_locked(b, &no_space)) return err(unstored_error(no_space));
  block.durable = ceiling;
  return {};
}

Result<void, Undurable> make_send_durable(TalvirBridge& b, const GroupId& group, uint64_t txn) {
  // The number first: when it cannot be reserved, nothing of the row is on
  // disk yet, and the send can be taken back whole.
  if (auto reserved = reserve_txn(b, txn); !reserved) return err(Undurable{reserved.error(), false});
  mark_group_dirty(b, group);
  // Only this group's records need be on disk: another group's log that
  // does not write holds up none of its sends.
  const PersistCycle cycle = run_persist_cycle(b);
  if (!cycle.durable(group)) return err(Undurable{unstored_error(cycle.no_space), cycle.left_behind.contains(group)});
  testing::reach_point("send.durable");
  return {};
}

// A new own row, and whether its records are on disk. One whose records did
// not get there goes again, since a restart would not bring it back: it is
// never shown as queued, and the caller gives the text back. Its removal
// follows it in the journal, so that the log, once it writes again, ends
// without it. Only when the failed append left the row whole in the log
// does it stay, not durable: the caller leaves it Pending for the pump,
// which stores it before it sends it.
struct OwnRow {
  MessageId id;
  bool durable = true;
};

Result<OwnRow, LastError> store_own_row(TalvirBridge& b, const chat::DialogKey& key, const ParticipantId& own,
                                        const std::string& text, uint64_t txn, chat::MessageKind kind) {
  auto id = b.chat->append_with_kind(key, own, text, txn, kind);
  if (!id.ok()) return err(LastError::StorageUnavailable);
  if (auto stored = make_send_durable(b, key.group_id, txn); !stored) {
    if (stored.error().row_left_behind) return OwnRow{*id, false};
    (void)b.chat->remove_message(key, *id);
    mark_group_dirty(b, key.group_id);
    return err(stored.error().error);
  }
  return OwnRow{*id, true};
}

PostOutcome post_to_members(TalvirBridge& b, const std::string& base, const GroupId& group,
                            const std::vector<ParticipantId>& roster, const ParticipantId& own,
                            const ParticipantId& partner, ByteView frame) {
  PostOutcome outcome;
  // Written to: the answer is about to come.
  b.wake.note_fresh(group, b.clock().mono());
  for (const auto& member : roster) {
    if (member == own) continue;
    auto mailbox = lookup_member_mailbox(b, group, member);
    if (!mailbox) continue;
    PostOutcome result = post_frame(b, base, *mailbox, frame);
    if (member == partner) outcome = result;
  }
  return outcome;
}

void apply_partner_outcome(TalvirBridge& b, const chat::DialogKey& key, const MessageId& id, const PostOutcome& outcome,
                           OfflineNotice transport_notice) {
  note_relay_outcome(b, outcome);
  if (outcome.kind == PostOutcome::Kind::Failed && outcome.error.kind == net::RelayErrorKind::Transport) {
    mark_outgoing_pending(b, key, id, transport_notice);
    return;
  }
  MessageStatus to = MessageStatus::Failed;
  if (outcome.kind == PostOutcome::Kind::Ok)
    to = MessageStatus::Sent;
  else if (outcome.kind == PostOutcome::Kind::Failed && outcome.error.retryable())
    to = MessageStatus::Pending;
  set_outgoing_status(b, key, id, to);
  mark_group_dirty(b, key.group_id);
}

std::optional<Bytes> encrypt_for_group(TalvirBridge& b, const GroupId& group, Bytes plaintext, bool* disk_full) {
  auto reply = b.mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::EncryptOutbound{group, plaintext}); });
  wipe_buffer(plaintext);
  auto* enc = std::get_if<mls::Encrypted>(&reply);
  if (!enc) {
    auto* failed = std::get_if<mls::CommandFailed>(&reply);
    if (disk_full) *disk_full = failed && failed->disk_full;
    return std::nullopt;
  }
  return std::move(enc->ciphertext);
}

std::optional<Bytes> encrypt_message(TalvirBridge& b, const GroupId& group, const chat::DialogMessageV1& m,
                                     bool* disk_full) {
  auto encoded = chat::encode_v1(m);
  if (!encoded.ok()) return std::nullopt;
  return encrypt_for_group(b, group, std::move(encoded).value(), disk_full);
}

void clear_unsaved_send_error(TalvirBridge& b) {
  b.status.last_error.with([](LastError& e) {
    if (e == LastError::DiskFull || e == LastError::StorageUnavailable || e == LastError::TextTooLong)
      e = LastError::None;
  });
}

// ---- Ordinary messages.

void send_message(TalvirBridge& b, uint8_t slot, std::string text) {
  if (!b.chat || text.empty()) return;
  clear_unsaved_send_error(b);
  auto open = state::open_dialog(b.dialog);
  if (!open || slot == 0 || open->slot != slot) return;
  const GroupId group = open->group;
  const auto roster = current_members(b, group);
  if (slot > roster.size()) return;
  const ParticipantId partner = roster[slot - 1];
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return;
  const auto key = chat::DialogKey::of(group, *own, partner);
  // Nothing is stored and nothing leaves: the text waits in the draft, and
  // the user is told why.
  auto keep_text = [&](LastError why) {
    state::store_dialog_draft(b.dialog, group, slot, std::move(text));
    set_last_error(b, why);
  };
  // Above the limit every recipient refuses it: refused here, as the page does.
  if (text.size() > chat::kMaxTextBytes) return keep_text(LastError::TextTooLong);
  // The draft goes once the row is stored.
  auto store_row = [&](uint64_t txn) -> std::optional<OwnRow> {
    auto row = store_own_row(b, key, *own, text, txn, chat::MessageKind::Plain);
    if (!row.ok()) return keep_text(row.error()), std::nullopt;
    state::clear_dialog_draft(b.dialog, group, slot);
    return *row;
  };

  if (partner == *own) {
    auto row = store_row(b.txn_seq.fetch_add(1));
    if (!row) return;
    set_outgoing_status(b, key, row->id, MessageStatus::Sent);
    mark_group_dirty(b, group);
    return;
  }

  const uint64_t now = now_unix_secs(b);
  bool blocked = b.blocks.with(
      [&](state::BlockMap& m) { return state::block_applies(m, group, *own, partner, state::BlockKind::Plain, now); });
  if (blocked) return;

  if (!b.net_auth.relay_base_url() || !b.conn.reachable()) {
    if (auto row = store_row(b.txn_seq.fetch_add(1)))
      mark_outgoing_pending(b, key, row->id, OfflineNotice::MessageQueued);
    return;
  }

  const uint64_t sent_at = now_unix_secs(b);
  const uint64_t txn = b.txn_seq.fetch_add(1);
  bool disk_full = false;
  auto ciphertext = encrypt_message(
      b, group, chat::DialogMessageV1{partner, text, sent_at, txn, chat::MessageKind::Plain, {}, false}, &disk_full);
  if (!ciphertext) return keep_text(unstored_error(disk_full));
  auto row = store_row(txn);
  if (!row) return;
  auto base = b.net_auth.relay_base_url();
  if (!base || !row->durable) {
    mark_outgoing_pending(b, key, row->id, OfflineNotice::MessageQueued);
    return;
  }
  const Bytes frame = messaging::encode_application_frame({group, std::move(*ciphertext)});
  const PostOutcome outcome = post_to_members(b, *base, group, roster, *own, partner, frame);
  testing::reach_point("send.posted");
  apply_partner_outcome(b, key, row->id, outcome, OfflineNotice::MessageQueued);
}

// ---- Priority messages.

bool send_priority_message(TalvirBridge& b, const GroupId& group, const ParticipantId& recipient, std::string text) {
  auto own = state::local_device_pid(b.local_device, group);
  if (!own || !b.chat || text.empty() || recipient == *own) return true;
  const uint64_t now = now_unix_secs(b);
  bool blocked = b.blocks.with([&](state::BlockMap& m) {
    return state::block_applies(m, group, *own, recipient, state::BlockKind::Priority, now);
  });
  if (blocked) return true;
  const auto key = chat::DialogKey::of(group, *own, recipient);

  // False when nothing could be stored: the caller keeps the text.
  auto unsaved = [&](LastError why) {
    set_last_error(b, why);
    return false;
  };
  if (text.size() > chat::kMaxTextBytes) return unsaved(LastError::TextTooLong);
  auto store_row = [&](uint64_t txn) { return store_own_row(b, key, *own, text, txn, chat::MessageKind::Priority); };
  if (!b.net_auth.relay_base_url() || !b.conn.reachable()) {
    auto row = store_row(b.txn_seq.fetch_add(1));
    if (!row.ok()) return unsaved(row.error());
    mark_outgoing_pending(b, key, row->id, OfflineNotice::PriorityQueued);
    return true;
  }

  const uint64_t sent_at = now_unix_secs(b);
  const uint64_t txn = b.txn_seq.fetch_add(1);
  bool disk_full = false;
  auto ciphertext = encrypt_message(
      b, group, chat::DialogMessageV1{recipient, text, sent_at, txn, chat::MessageKind::Priority, {}, false},
      &disk_full);
  if (!ciphertext) return unsaved(unstored_error(disk_full));
  auto row = store_row(txn);
  if (!row.ok()) return unsaved(row.error());
  auto base = b.net_auth.relay_base_url();
  if (!base || !row->durable) {
    mark_outgoing_pending(b, key, row->id, OfflineNotice::PriorityQueued);
    return true;
  }
  const Bytes frame = messaging::encode_application_frame({group, std::move(*ciphertext)});
  // Read only now: members added or removed while the message was prepared count.
  const auto roster = current_members(b, group);
  apply_partner_outcome(b, key, row->id, post_to_members(b, *base, group, roster, *own, recipient, frame),
                        OfflineNotice::PriorityQueued);
  return true;
}

// ---- Group settings.

bool send_group_settings(TalvirBridge& b, const GroupId& group) {
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return false;
  auto rec = entity_record(b, group);
  // Members learn the settings from the owner only, whoever asks for the broadcast.
  if (!rec || rec->my_role != state::EntityRole::Owner) return false;
  std::vector<ParticipantId> others;
  for (const auto& m : current_members(b, group))
    if (m != *own) others.push_back(m);
  const state::MetaLww stamp = b.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) {
    auto it = m.find(group);
    return it == m.end() ? state::MetaLww{} : it->second;
  });
  bool accepted = others.empty();
  if (!accepted) {
    auto base = b.net_auth.relay_base_url();
    if (!base) return false;
    const Bytes frame = group_settings_frame(b, group, *rec, stamp);
    // The same token rule as messages: an expired token must not lose a change.
    for (const auto& m : others)
      if (auto mailbox = lookup_member_mailbox(b, group, m))
        accepted = post_frame(b, *base, *mailbox, frame).kind == PostOutcome::Kind::Ok || accepted;
  }
  if (accepted) {
    // A change saved while this one was on its way keeps its mark and goes too.
    b.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) {
      auto it = m.find(group);
      if (it != m.end() && it->second.version == stamp.version && it->second.updated_unix == stamp.updated_unix)
        it->second.dirty = false;
    });
  }
  return accepted;
}

// ---- After a restore.

void pend_interrupted_sends(TalvirBridge& b) {
  if (!b.chat) return;
  for (const auto& [group, own] : state::local_device_entries(b.local_device))
    (void)b.chat->pend_interrupted_sends(group, own);
}

void raise_txn_floor(TalvirBridge& b) {
  uint64_t floor = 0;
  if (b.chat)
    for (const auto& [group, own] : state::local_device_entries(b.local_device))
      if (auto top = b.chat->highest_txn_of_sender(group, own)) floor = std::max(floor, *top);
  b.pending.pending_sends.with([&](std::vector<state::PendingSend>& sends) {
    for (const auto& s : sends) floor = std::max(floor, s.key.client_txn_id);
  });
  if (floor == std::numeric_limits<uint64_t>::max()) return;
  uint64_t cur = b.txn_seq.load();
  while (cur <= floor && !b.txn_seq.compare_exchange_weak(cur, floor + 1)) {
  }
}

}  // namespace talvir::core
