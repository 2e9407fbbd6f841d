// The pending-operation pump: one pass on the receiver thread over what the
// core still owes the relay, phase by phase in a fixed order. Each item is
// tried once per pass; what does not get through stays for the next pass.
// No lock is held across a relay request.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/parcel_client.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/chat/handlers.h"
#include "core/chat/sending.h"
#include "core/receiver/handlers.h"
#include "core/receiver/inbox.h"
#include "core/transfer/handlers.h"
#include "core/transfer/parcel_receive.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace fe = failure_event;
using chat::MessageStatus;

namespace {

// ---- Revocations that are due.

void send_due_revocations(TalvirBridge& b) {
  auto base = b.net_auth.relay_base_url();
  if (!base) return;
  for (const auto& target : b.net_auth.due_revocations(now_unix_secs(b))) {
    Result<void, net::RelayError> outcome = err(net::RelayError::protocol());
    if (auto* mailbox = std::get_if<net::MailboxRevocation>(&target)) {
      outcome = net::revoke_mailbox(*base, *mailbox);
    } else {
      const auto& parcel = std::get<net::ParcelRevocation>(target);
      outcome = net::revoke_with_reauth(b.net_auth, *base, parcel.handle, parcel.capability);
    }
    // A revocation refused for good would be refused on every pass: it goes too.
    if (outcome.ok() || !outcome.error().retryable())
      b.net_auth.remove_revocation(net::revocation_kind(target), net::revocation_handle(target));
  }
}

// ---- Own messages left Pending.

void resend_row(TalvirBridge& b, const chat::DialogKey& key, const chat::PendingRow& row) {
  const GroupId& group = key.group_id;
  auto base = b.net_auth.relay_base_url();
  if (!base || !b.conn.reachable()) return;
  // Deleted or moved on meanwhile: nothing to send.
  if (!set_outgoing_status(b, key, row.id, MessageStatus::Sending)) return;
  const auto roster = current_members(b, group);
  if (std::find(roster.begin(), roster.end(), row.recipient) == roster.end()) {
    // The partner left: no later pass can reach it, and re-encrypting for
    // everyone else on every pass would post the message for ever.
    set_outgoing_status(b, key, row.id, MessageStatus::Failed);
    mark_group_dirty(b, group);
    return;
  }
  auto ciphertext = encrypt_message(
      b, group,
      chat::DialogMessageV1{row.recipient, row.text, row.sent_at_unix, row.client_txn_id, row.kind, {}, false});
  // A row appended meanwhile by another thread may not be written yet.
  if (!ciphertext || !make_send_durable(b, group, row.client_txn_id)) {
    set_outgoing_status(b, key, row.id, MessageStatus::Pending);
    return;
  }
  const Bytes frame = messaging::encode_application_frame({group, std::move(*ciphertext)});
  // Unknown own participant: nobody is skipped as oneself.
  const ParticipantId own = state::local_device_pid(b.local_device, group).value_or(ParticipantId{});
  const PostOutcome outcome = post_to_members(b, *base, group, roster, own, row.recipient, frame);
  testing::reach_point("send.posted");
  MessageStatus to = MessageStatus::Pending;
  if (outcome.kind == PostOutcome::Kind::Ok) {
    to = MessageStatus::Sent;
  } else if (outcome.kind == PostOutcome::Kind::Failed) {
    if (outcome.error.retryable())
      note_relay_outcome(b, outcome);
    else
      to = MessageStatus::Failed;
  }
  set_outgoing_status(b, key, row.id, to);
  mark_group_dirty(b, group);
}

void resend_pending_rows(TalvirBridge& b) {
  if (!b.chat) return;
  for (const auto& key : b.chat->dialogs_with_pending())
    for (const auto& row : b.chat->pending_rows(key)) resend_row(b, key, row);
}

// ---- Changed group settings.

void send_changed_settings(TalvirBridge& b) {
  std::vector<GroupId> dirty;
  b.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) {
    for (const auto& [gid, stamp] : m)
      if (stamp.dirty) dirty.push_back(gid);
  });
  // Only the owner broadcasts, and it clears the mark itself for the stamp it sent.
  for (const auto& gid : dirty)
    if (is_entity_owner(b, gid)) (void)send_group_settings(b, gid);
}

// ---- The two outboxes: terminations and membership changes.

// Posts the envelope to every recipient; gives the recipients done with
// (delivered, or refused for good).
std::set<std::string> deliver_entry(TalvirBridge& b, const std::string& base, const state::PendingTermination& e) {
  std::set<std::string> done;
  for (const auto& mailbox : e.recipients) {
    const PostOutcome outcome = post_frame(b, base, mailbox, e.envelope);
    if (outcome.kind == PostOutcome::Kind::Failed && outcome.error.retryable()) continue;
    done.insert(mailbox);
  }
  return done;
}

// Removes the recipients done with from the entry; true when none is left.
bool strike_recipients(state::PendingTermination& e, const std::set<std::string>& done) {
  std::erase_if(e.recipients, [&](const std::string& r) { return done.contains(r); });
  return e.recipients.empty();
}

void deliver_termination_outbox(TalvirBridge& b) {
  auto entries = b.registry.pending_termination.with([](std::map<GroupId, state::PendingTermination>& m) { return m; });
  auto base = b.net_auth.relay_base_url();
  if (!base) return;
  for (const auto& kv : entries) {
    const GroupId& gid = kv.first;
    const state::PendingTermination& entry = kv.second;
    const auto done = deliver_entry(b, *base, entry);
    b.registry.pending_termination.with([&](std::map<GroupId, state::PendingTermination>& m) {
      auto it = m.find(gid);
      // An entry replaced meanwhile is another envelope: it stays as it is.
      if (it == m.end() || it->second.envelope != entry.envelope) return;
      if (strike_recipients(it->second, done)) m.erase(it);
    });
  }
}

void deliver_membership_outbox(TalvirBridge& b) {
  auto entries = b.registry.pending_membership_outbox.with([](std::vector<state::PendingTermination>& v) { return v; });
  auto base = b.net_auth.relay_base_url();
  if (!base || entries.empty()) return;
  std::vector<std::set<std::string>> done;
  for (const auto& entry : entries) done.push_back(deliver_entry(b, *base, entry));
  // By identity, not position: entries queued or removed meanwhile keep their place.
  b.registry.pending_membership_outbox.with([&](std::vector<state::PendingTermination>& v) {
    std::vector<bool> matched(v.size(), false);
    std::vector<bool> emptied(v.size(), false);
    for (size_t i = 0; i < entries.size(); ++i) {
      for (size_t j = 0; j < v.size(); ++j) {
        if (matched[j] || v[j].gid != entries[i].gid || v[j].envelope != entries[i].envelope) continue;
        matched[j] = true;
        emptied[j] = strike_recipients(v[j], done[i]);
        break;
      }
    }
    size_t j = 0;
    std::erase_if(v, [&](const state::PendingTermination&) { return emptied[j++]; });
  });
}

// ---- The own nickname and avatar.

template <class Map>
std::set<GroupId> flagged_groups(Locked<Map>& map) {
  std::set<GroupId> out;
  map.with([&](Map& m) {
    for (const auto& [k, e] : m)
      if (e.announce_pending) out.insert(k.first);
  });
  return out;
}

bool registered(TalvirBridge& b, const GroupId& gid) {
  return b.registry.entities.with([&](state::EntityMap& m) { return m.contains(gid); });
}

void announce_flagged_nicknames(TalvirBridge& b) {
  for (const auto& gid : flagged_groups(b.nicknames))
    if (registered(b, gid)) announce_own_nickname(b, gid);
}

void announce_flagged_avatars(TalvirBridge& b) {
  for (const auto& gid : flagged_groups(b.avatars))
    if (registered(b, gid)) announce_own_avatar(b, gid);
}

}  // namespace

void pump_pending(TalvirBridge& b) {
  if (!b.net_auth.relay_base_url() || !b.conn.reachable()) return;
  fe::ScopedSpan span(fe::span_enter(fe::FailureStage::pending_flush));
  send_due_revocations(b);
  pump_attachment_downloads(b);
  pump_attachment_uploads(b);
  pump_parcel_reuploads(b);
  resend_pending_rows(b);
  send_changed_settings(b);
  deliver_termination_outbox(b);
  deliver_membership_outbox(b);
  announce_flagged_nicknames(b);
  announce_flagged_avatars(b);
}

}  // namespace talvir::core
