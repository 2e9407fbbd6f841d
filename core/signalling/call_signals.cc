/*
 * Sends, retries, receives and replays call signals as sealed, signed packets posted to a peer's
 * mailbox. submit_call_signal leads to send_call_signal, which takes b.call_mutex and then the
 * scope's send_mu, counts the attempt, and has attempt_signal build or reuse a packet and post it.
 * run_call_tick reposts stored packets under the same call_mutex. On the way in,
 * receive_call_signal verifies, opens and stores a frame before accept_call_frame queues an event,
 * and enable_calls replays stored frames. The engine's outbound and incoming records link these
 * paths.
 */
#include "core/signalling/call_signals.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/bridge/bridge.h"
#include "core/bridge/call/call_hpke.h"
#include "core/bridge/call/service.h"
#include "core/bridge/call/trace.h"
#include "core/bridge/inbox_step.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/queries.h"
#include "core/bridge/shared.h"
#include "core/signalling/call_capability.h"
#include "core/signalling/handlers.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace {

namespace fe = failure_event;
using net::RelayError;
using net::RelayErrorKind;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr uint8_t kRelayCallFrameKind = 12;

// The test subtracts instead of adding, so it cannot wrap itself: a sum past the maximum becomes
// the maximum, and a huge lifetime does not turn into a time in the past.
uint64_t add_sat(uint64_t a, uint64_t b) { return a > kMaxU64 - b ? kMaxU64 : a + b; }
uint64_t secs_to_ms(uint64_t secs) { return secs > kMaxU64 / 1000 ? kMaxU64 : secs * 1000; }

// Declined, Busy, Cancelled and Hangup stay sendable after their call ends.
bool terminal_kind(uint8_t wire_kind) { return wire_kind >= 5 && wire_kind <= 8; }

std::optional<call::CallIdBytes> call_id_of(ByteView v) {
  // An id of any other length is refused, not padded or cut.
  if (v.size() != 16) return std::nullopt;
  call::CallIdBytes id{};
  std::copy(v.begin(), v.end(), id.begin());
  return id;
}

bool is_member(const std::vector<ParticipantId>& members, const ParticipantId& p) {
  return std::find(members.begin(), members.end(), p) != members.end();
}

// The stored outbound record of a delivery key; `read` false when the
// records could not be read at all.
struct StoredSignal {
  bool read = false;
  std::optional<mls::OutboundRecord> record;
};
StoredSignal stored_signal(TalvirBridge& b, std::string_view key) {
  return b.mls->with([&](mls::MlsEngine& e) {
    StoredSignal s;
    auto found = e.outbound_find(key);
    // A failed lookup leaves read false, so callers can tell it from a key that has no record.
    if (!found.ok()) return s;
    s.read = true;
    s.record = std::move(found).value();
    return s;
  });
}

bool write_progress(TalvirBridge& b, std::string_view key, const mls::OutboundRetry& retry) {
  return b.mls->with([&](mls::MlsEngine& e) { return e.outbound_progress(key, retry).ok(); });
}

// Writes the retry into the record of the key when there is one; false when
// the records could not be read or the write failed.
bool progress_if_stored(TalvirBridge& b, std::string_view key, const mls::OutboundRetry& retry) {
  // The lookup and the write take the engine lock separately; send_call_signal, the caller, holds
  // b.call_mutex across both.
  StoredSignal s = stored_signal(b, key);
  if (!s.read) return false;
  // No record counts as success: before the first packet is stored, the retry lives only in the
  // scope's send_map.
  return !s.record || write_progress(b, key, retry);
}

void retire(TalvirBridge& b, std::string_view key) {
  // A failure is ignored because a record left behind is met again by the next run_call_tick.
  b.mls->with([&](mls::MlsEngine& e) { (void)e.outbound_retire(key); });
}

std::optional<call::CallPacket> stored_packet(const mls::OutboundRecord& r) {
  // Tested before decoding, and first for emptiness, so that the first byte exists. Records of
  // another kind give none and callers pass over them.
  if (r.ciphertext.empty() || r.ciphertext[0] != kRelayCallFrameKind) return std::nullopt;
  auto p = messaging::decode_call_frame(r.ciphertext);
  if (!p.ok()) return std::nullopt;
  return std::move(p).value();
}

fe::FailureReason send_failure_reason(const RelayError& e) {
  switch (e.kind) {
    case RelayErrorKind::Transport: return fe::FailureReason::transport;
    case RelayErrorKind::Retry: return fe::FailureReason::retry_later;
    default: return fe::FailureReason::rejected;
  }
}

// The packet of a signal that has none stored yet: sealed for the peer's
// verified key, signed, framed and stored before it is posted.
Result<Bytes, SignalOutcome> build_packet(TalvirBridge& b, const call::CallScope& scope, const call::CallFrame& frame,
                                          ByteView frame_bytes, mls::OutboundRetry& retry, uint64_t expires_at_ms,
                                          const std::string& key, const std::string& mailbox) {
  // The peer's key is needed for sealing, so a failed check ends here with nothing stored and the
  // next attempt builds the packet anew.
  auto check = check_call_capabilities(b, scope.group_id, scope.local_participant_id, scope.peer_participant_id, retry,
                                       expires_at_ms, key);
  if (auto* e = std::get_if<RelayError>(&check)) return err(SignalOutcome::failed(*e));
  if (std::holds_alternative<Incompatible>(check)) return err(SignalOutcome::failed(RelayError::rejected()));
  const PeerCallKey& peer = std::get<PeerCallKey>(check);
  const auto protocol = [] { return SignalOutcome::failed(RelayError::protocol()); };

  Bytes grant;
  // An offer carries the call's grant in its payload. The grant is kept beside the packet in the
  // outbound record; other kinds leave it empty.
  if (frame.kind == call::CallFrameKind::Offer) {
    auto offer = call::decode_offer_payload(frame.payload, frame.media_epoch);
    if (!offer) return err(protocol());
    grant = std::move(offer->grant);
  }
  call::CallPacket packet;
  packet.group_id = scope.group_id;
  packet.sender = scope.local_participant_id;
  packet.recipient = scope.peer_participant_id;
  packet.call_id = frame.call_id;
  packet.kind = static_cast<uint8_t>(frame.kind);
  packet.sequence = frame.sequence;
  // Cut down to whole seconds, so 90,999 ms is stored as 90 and later attempts, which read the
  // record, work with 90,000 ms.
  packet.expires_at = expires_at_ms / 1000;
  packet.key_id = peer.key_id;
  // The header fields must be complete by now, because the associated data is taken from the
  // packet. The receiver computes it again from the packet it decoded, and opening fails if the
  // two differ.
  auto sealed = call::seal_call_packet(peer.public_key, frame_bytes, call::call_packet_aad(packet));
  if (!sealed) return err(protocol());
  packet.sealed = std::move(*sealed);
  // Made only once the sealed bytes are in place, since the receiver verifies the statement of the
  // finished packet.
  const auto statement = call::call_packet_statement(packet);
  auto signature = b.mls->with([&](mls::MlsEngine& e) { return e.contour_sign(scope.group_id, statement); });
  if (!signature.ok()) return err(protocol());
  packet.signature = std::move(signature).value();
  auto relay_frame = messaging::encode_call_frame(packet);
  if (!relay_frame.ok()) return err(protocol());

  // The retry stored here already counts this attempt, so the caller need not write it again.
  mls::OutboundDelivery delivery{key,       scope.group_id, frame.sequence, packet.expires_at, std::move(grant),
                                 {mailbox}, retry};
  auto stored = b.mls->with([&](mls::MlsEngine& e) { return e.opaque_outbound(delivery, relay_frame.value()); });
  // Comes before the result is looked at, so the grant is wiped on failure too.
  secure_wipe(delivery.grant);
  if (!stored.ok()) {
    call::report_call_store_failure(stored.error());
    // Nothing is posted without a record. Transport makes the caller see a retry rather than a
    // final failure.
    return err(SignalOutcome::failed(RelayError::transport()));
  }
  return std::move(relay_frame).value();
}

// A repeated attempt: the stored packet goes again byte for byte, unless the
// peer's key has changed since it was sealed.
Result<Bytes, SignalOutcome> stored_relay_frame(TalvirBridge& b, const call::CallScope& scope,
                                                const call::CallFrame& frame, mls::OutboundRecord& record,
                                                mls::OutboundRetry& retry, uint64_t expires_at_ms,
                                                const std::string& key) {
  auto packet = stored_packet(record);
  // The record found under the key must describe this same signal. A group id that does not parse
  // also compares unequal and is refused.
  if (GroupId::from_bytes(record.group_id) != scope.group_id || record.sequence != frame.sequence || !packet)
    return err(SignalOutcome::failed(RelayError::protocol()));
  auto check = check_call_capabilities(b, scope.group_id, scope.local_participant_id, scope.peer_participant_id, retry,
                                       expires_at_ms, key);
  if (auto* e = std::get_if<RelayError>(&check)) return err(SignalOutcome::failed(*e));
  if (std::holds_alternative<Incompatible>(check)) return err(SignalOutcome::failed(RelayError::rejected()));
  // The packet was sealed for a key the peer no longer announces, so it could not be opened there;
  // the signal ends as gone.
  if (std::get<PeerCallKey>(check).key_id != packet->key_id) return err(SignalOutcome::failed(RelayError::gone()));
  // Moves the bytes out of the record. The caller afterwards asks only whether a record was there,
  // not what it holds.
  return std::move(record.ciphertext);
}

// Steps of one attempt from the checks to the post; the retry already
// counts this attempt.
SignalOutcome attempt_signal(TalvirBridge& b, const call::CallScope& scope, const call::CallFrame& frame,
                             mls::OutboundRetry& retry, uint64_t expires_at_ms, const std::string& key) {
  const auto failed = [](RelayError e) { return SignalOutcome::failed(e); };
  if (frame.recipient != scope.peer_participant_id || frame.recipient == scope.local_participant_id)
    return failed(RelayError::protocol());
  // Membership and own id are read afresh for each attempt, because either may have changed since
  // the scope was made.
  auto members = b.mls->with([&](mls::MlsEngine& e) { return e.group_members(scope.group_id); });
  if (!is_member(members, scope.local_participant_id) || !is_member(members, scope.peer_participant_id))
    return failed(RelayError::gone());
  auto own = state::local_device_pid(b.local_device, scope.group_id);
  if (!own || *own != scope.local_participant_id) return failed(RelayError::gone());
  // Being offline is reported as transport, so it leads to a retry, whereas a lost member or
  // mailbox is gone for good.
  if (!b.conn.reachable()) return failed(RelayError::transport());
  auto base = b.net_auth.relay_base_url();
  if (!base) return failed(RelayError::transport());
  auto mailbox = lookup_member_mailbox(b, scope.group_id, scope.peer_participant_id);
  if (!mailbox) return failed(RelayError::gone());
  auto frame_bytes = call::frame_call_signal(frame);
  if (!frame_bytes.ok()) return failed(RelayError::protocol());

  StoredSignal stored = stored_signal(b, key);
  if (!stored.read) return failed(RelayError::transport());
  auto relay_frame = stored.record
                         ? stored_relay_frame(b, scope, frame, *stored.record, retry, expires_at_ms, key)
                         : build_packet(b, scope, frame, frame_bytes.value(), retry, expires_at_ms, key, *mailbox);
  // The plaintext frame is no longer needed on either path, so it is wiped before a failure can
  // return.
  secure_wipe(frame_bytes.value());
  if (!relay_frame.ok()) return relay_frame.error();
  // A record just made holds this attempt already.
  if (stored.record && !write_progress(b, key, retry)) return failed(RelayError::transport());
  SignalOutcome out = post_call_signal(b, *base, *mailbox, key, relay_frame.value(), retry, expires_at_ms);
  if (out.sent) {
    // Recorded after the post. If this write fails the caller hears transport and may send again,
    // which is harmless: the same bytes go out and the receiver drops them by their dedupe key.
    retry.accepted = true;
    if (!write_progress(b, key, retry)) return failed(RelayError::transport());
  }
  return out;
}

}  // namespace

SignalOutcome SignalOutcome::failed(RelayError e) {
  SignalOutcome o{false, e, std::nullopt};
  // Only a delay named by the server is carried over, so 2 s becomes 2,000 ms; otherwise retry_ms
  // stays unset and next_signal_attempt picks the wait.
  if (e.kind == RelayErrorKind::Retry && e.delay_secs) o.retry_ms = secs_to_ms(*e.delay_secs);
  return o;
}

SignalAnswer signal_answer_of(const SignalOutcome& o) {
  if (o.sent) return {kSignalSent, 0};
  switch (o.error.kind) {
    // A retry without a known delay answers 0, and a longer one is capped at kSignalDelayCapMs.
    case RelayErrorKind::Retry: return {kSignalRetry, std::min(o.retry_ms.value_or(0), kSignalDelayCapMs)};
    case RelayErrorKind::Transport: return {kSignalRetry, 0};
    default: return {kSignalFailed, 0};
  }
}

// Works out the state after an attempt that r.attempts already counts. Without a server delay the
// wait is 120 ms after the first failure and 360 ms after the second; a third failure, a final
// error or a passed expiry rejects the signal.
mls::OutboundRetry next_signal_attempt(mls::OutboundRetry r, uint64_t expires_at_ms, const SignalOutcome& o,
                                       uint64_t now_ms) {
  if (o.sent) {
    r.not_before_millis = 0;
    r.accepted = true;
    return r;
  }
  if (!o.error.retryable() || r.attempts >= 3 || now_ms >= expires_at_ms) {
    r.rejected = true;
    return r;
  }
  const uint64_t delay = o.retry_ms ? std::min(*o.retry_ms, kSignalDelayCapMs) : (r.attempts < 2 ? 120 : 360);
  r.not_before_millis = add_sat(now_ms, delay);
  // A retry that would fall at or after the expiry is pointless: at 10,000 with a 120 ms wait and
  // expiry 10,100, the next time 10,120 is too late and the signal is rejected now.
  if (r.not_before_millis >= expires_at_ms) r.rejected = true;
  return r;
}

SignalOutcome post_call_signal(TalvirBridge& b, std::string_view base, std::string_view mailbox,
                               std::string_view delivery_key, ByteView relay_frame, mls::OutboundRetry& retry,
                               uint64_t expires_at_ms) {
  // Stores the spent refresh before the request is repeated, so a later attempt that starts from
  // the record does not take a second one. If it cannot be stored, the repeat is not sent.
  auto spend_refresh = [&]() -> Result<void, RelayError> {
    if (!write_progress(b, delivery_key, retry)) return err(RelayError::transport());
    return {};
  };
  // The null proof selects the device's own token rather than one for a group mailbox.
  auto r = request_with_refresh(
      b, base, nullptr, retry.refresh_used, expires_at_ms,
      [&](std::string_view token, call::Millis timeout) {
        return net::post_outbox_delivery(base, token, mailbox, delivery_key, relay_frame, timeout);
      },
      spend_refresh);
  return r.ok() ? SignalOutcome::ok() : SignalOutcome::failed(r.error());
}

SignalOutcome send_call_signal(TalvirBridge& b, call::CallScope& scope, const call::CallFrame& frame,
                               bool require_current_attempt, uint64_t ttl_ms) {
  // Does not wait: a tick or another send may hold this lock across a network request, so the
  // caller is told to come back. Where both locks are taken, call_mutex comes before send_mu, here
  // and in release_call_slot.
  std::unique_lock<std::mutex> attempts(b.call_mutex, std::try_to_lock);
  if (!attempts.owns_lock()) return SignalOutcome::retry_in(kCallMutexBusyMs);
  const std::string key = call::call_delivery_key(scope.group_id, frame);
  uint64_t now = call::now_unix_ms(b.clock());

  std::lock_guard<std::mutex> map_lock(scope.send_mu);
  call::PendingSignal pending;
  // The expiry is fixed when the signal is first seen; a repeat with another ttl_ms does not
  // extend it.
  if (auto it = scope.send_map.find(key); it != scope.send_map.end()) {
    pending = it->second;
  } else {
    pending.call_id = frame.call_id;
    pending.expires_at_ms = add_sat(now, std::min(ttl_ms, kSignalLifetimeMs));
  }
  StoredSignal stored = stored_signal(b, key);
  if (!stored.read) return SignalOutcome::failed(RelayError::transport());
  // The record wins over the map, because run_call_tick writes its attempts only to the record and
  // the map may lag behind.
  if (stored.record) {
    pending.expires_at_ms = secs_to_ms(stored.record->expires_at);
    pending.retry = stored.record->retry;
  }
  mls::OutboundRetry& retry = pending.retry;
  const uint64_t expires = pending.expires_at_ms;
  const uint8_t wire_kind = static_cast<uint8_t>(frame.kind);
  // Set after the record was copied in, so that the values of this call hold and not the stored
  // ones.
  retry.require_current_attempt = require_current_attempt;
  retry.terminal = terminal_kind(wire_kind);
  // A signal tied to the current attempt is dropped once its call no longer holds the slot.
  // Terminal kinds are exempt, or a hangup could not follow the release.
  if (require_current_attempt && !retry.terminal) {
    auto active =
        b.calls.active_call_id_for_scope(scope.group_id, scope.local_participant_id, scope.peer_participant_id);
    if (!active || *active != frame.call_id) retry.rejected = true;
  }
  // These answers return before anything is written. Expiry is tested ahead of acceptance, so a
  // signal sent earlier also reads as rejected once its time has passed.
  if (now >= expires || retry.rejected) return SignalOutcome::failed(RelayError::rejected());
  if (retry.accepted) return SignalOutcome::ok();

  SignalOutcome out;
  // Two attempts may be followed by a third; with three counted, no more are made.
  if (retry.attempts > 2) {
    out = SignalOutcome::failed(RelayError::rejected());
  } else if (retry.not_before_millis > now) {
    // Too early, so no attempt is counted: with a next time of 10,120 and now 10,050, the answer
    // is to wait 70 ms.
    out = SignalOutcome::retry_in(retry.not_before_millis - now);
  } else {
    // Counted and stored before any request, so an attempt cut off halfway still uses up one of
    // the three.
    retry.attempts += 1;
    if (!progress_if_stored(b, key, retry)) {
      out = SignalOutcome::failed(RelayError::transport());
    } else {
      call::CallSpan span(frame.call_id, fe::FailureStage::call_signal_send);
      out = attempt_signal(b, scope, frame, retry, expires, key);
      // Reported only if nothing below has already failed this span, so one failure is not
      // recorded twice.
      if (!out.sent && !fe::span_failed())
        fe::report_failure(fe::FailureClass::network, send_failure_reason(out.error));
    }
  }
  // The clock is read again because the attempt may have taken a while, and the wait should start
  // from its end.
  retry = next_signal_attempt(retry, expires, out, call::now_unix_ms(b.clock()));
  // The copy goes back into the map after failures too. That is how attempts which never got as
  // far as a stored record are still counted.
  scope.send_map[key] = pending;
  if (out.sent) return out;
  if (!progress_if_stored(b, key, retry)) return SignalOutcome::failed(RelayError::transport());
  // The attempt may have failed with a retryable error, yet no try is left, so the caller must
  // hear a final answer.
  if (retry.rejected) return SignalOutcome::failed(RelayError::rejected());
  return out;
}

SignalAnswer submit_call_signal(TalvirBridge& b, const call::CallScopeRef& scope, const OutgoingCallSignal& signal,
                                bool require_current_attempt, uint64_t ttl_ms) {
  if (!scope || !b.calls_enabled.load()) return {kSignalFailed, 0};
  // The recipient comes from the scope and not from the caller's signal, so it matches the peer
  // that attempt_signal checks for.
  call::CallSignal s{signal.call_id,     scope->peer_participant_id.to_vec(),
                     signal.payload,     signal.sequence,
                     signal.media_epoch, signal.kind};
  auto frame = call::call_signal_from_wire(std::move(s));
  if (!frame) return {kSignalFailed, 0};
  return signal_answer_of(send_call_signal(b, *scope, *frame, require_current_attempt, ttl_ms));
}

SignalAnswer send_call_signal_entry(TalvirBridge& b, const call::CallScopeRef& scope, const OutgoingCallSignal& signal,
                                    uint64_t ttl_ms) {
  if (!scope) return {kSignalFailed, 0};
  return submit_call_signal(b, scope, signal, true, ttl_ms);
}

bool claim_call_slot(TalvirBridge& b, const call::CallScopeRef& scope, ByteView call_id) {
  auto id = call_id_of(call_id);
  // The slot itself is decided by the registry; a scope that is no longer current does not get
  // that far.
  if (!scope || !id || !call_scope_current(b, *scope)) return false;
  return b.calls.claim_active_call(scope, *id);
}

bool release_call_slot(TalvirBridge& b, const call::CallScopeRef& scope, ByteView call_id) {
  auto id = call_id_of(call_id);
  if (!scope || !id) return false;
  {
    // Waits here, unlike a send. Once it has the lock no attempt is under way, so no send can
    // write an old copy back over the rejections made below.
    std::lock_guard<std::mutex> attempts(b.call_mutex);
    {
      std::lock_guard<std::mutex> map_lock(scope->send_mu);
      // Pending signals of this call are stopped, except terminal ones, which still have to tell
      // the peer.
      for (auto& [_, p] : scope->send_map)
        if (p.call_id == *id && !p.retry.terminal) p.retry.rejected = true;
    }
    auto records = b.mls->with([&](mls::MlsEngine& e) { return e.outbound_read(); });
    // If the records cannot be read the slot is released all the same; run_call_tick retires such
    // records later, as their call is no longer active.
    if (records.ok()) {
      for (const auto& r : records.value()) {
        auto p = stored_packet(r);
        if (!p || !r.retry.require_current_attempt || terminal_kind(p->kind) || p->call_id != *id) continue;
        // The call id alone is not enough: group, sender and recipient must match the scope as
        // well.
        if (!scope->same_ids(p->group_id, p->sender, p->recipient)) continue;
        retire(b, r.delivery_key);
      }
    }
  }
  return b.calls.release_active_call(scope->group_id, scope->local_participant_id, scope->peer_participant_id, *id);
}

// For two different ids exactly one comparison holds, so when both devices offer at once they
// agree on the winner without another message.
bool glare_wins(const ParticipantId& sender, const ParticipantId& own) { return sender < own; }

// Answers 0 for bytes that are no call frame, 1 for a frame refused for good, and 2 for one that
// was queued or must wait. receive_call_signal deletes its stored record only on 1.
uint8_t accept_call_frame(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext,
                          const std::string& delivery_key) {
  if (!call::is_call_frame(plaintext)) return 0;
  auto frame = call::parse_call_signal(plaintext);
  if (!frame.ok()) return 1;
  auto own = state::local_device_pid(b.local_device, group);
  if (!own || sender == *own || frame->recipient != *own) return 1;
  // While calls are off the frame is neither queued nor refused; its record stays for enable_calls
  // to replay.
  if (!b.calls_enabled.load()) return 2;
  auto members = b.mls->with([&](mls::MlsEngine& e) { return e.group_members(group); });
  auto at = std::find(members.begin(), members.end(), sender);
  if (at == members.end()) return 1;
  // Counted from 1 and capped at 255 below to fit the label's uint8_t: the member at index 299 has
  // position 300 and is labelled with 255.
  const size_t position = static_cast<size_t>(at - members.begin()) + 1;
  auto entity = entity_record(b, group);
  if (!entity) return 1;
  auto nickname = b.nicknames.with([&](const state::NicknameMap& m) { return state::nickname_of(m, group, sender); });
  std::string peer_name =
      nickname ? std::move(*nickname)
               : group_feed_temp_label(entity->kind, static_cast<uint8_t>(std::min<size_t>(position, 255)));
  auto scope = call::new_call_scope(group, *own, sender);
  bool glare = false;
  // Two offers cross only when this device already has an active call with the same peer;
  // otherwise glare stays false.
  if (frame->kind == call::CallFrameKind::Offer && b.calls.active_call_id_for_scope(group, *own, sender))
    glare = glare_wins(sender, *own);
  // The frame is moved away here, so its kind has to be read before this point.
  call::FrameEvent body{call::call_frame_into_message(std::move(frame).value()), std::move(peer_name), std::move(scope),
                        glare};
  // With a delivery key the event is queued once, so a frame that is both received and replayed by
  // enable_calls does not show up twice.
  if (delivery_key.empty())
    b.calls.queue_call_event(std::move(body));
  else
    b.calls.queue_call_event_once(std::move(body), to_bytes(delivery_key));
  return 2;
}

InboxStep receive_call_signal(TalvirBridge& b, ByteView relay_frame, state::InboxAck ack) {
  // A dropped frame still hands its ack on, so a bad packet does not keep coming back; only Hold
  // leaves the ack out.
  const auto drop = [&](fe::FailureClass cls, fe::FailureReason reason) -> InboxStep {
    fe::report_failure(cls, reason);
    return inbox_step::Item{std::move(ack)};
  };
  const auto rejected = [&]() { return drop(fe::FailureClass::protocol, fe::FailureReason::rejected); };
  auto decoded = messaging::decode_call_frame(relay_frame);
  if (!decoded.ok()) return rejected();
  const call::CallPacket& packet = decoded.value();
  const int64_t now_ms = b.clock().wall_ms();
  call::CallSpan span(packet.call_id, fe::FailureStage::call_signal_receive);
  // Compares whole seconds, and the expiry second itself still counts: with expires_at 100, a
  // frame at 100,999 ms passes and one at 101,000 ms has expired. A clock before 1970 skips the
  // test.
  if (now_ms >= 0 && static_cast<uint64_t>(now_ms / 1000) > packet.expires_at)
    return drop(fe::FailureClass::network, fe::FailureReason::call_expired);

  const GroupId& group = packet.group_id;
  auto own = state::local_device_pid(b.local_device, group);
  if (!own || *own != packet.recipient) return rejected();
  auto members = b.mls->with([&](mls::MlsEngine& e) { return e.group_members(group); });
  if (!is_member(members, packet.sender) || !is_member(members, *own)) return rejected();
  // Nothing is opened before the statement verifies under the sender's key
  // and the packet names this device's own call key.
  const auto statement = call::call_packet_statement(packet);
  bool signed_by_sender = b.mls->with(
      [&](mls::MlsEngine& e) { return e.verify_member_signature(group, packet.sender, statement, packet.signature); });
  if (!signed_by_sender) return rejected();
  // Loads the pair without creating one, since a new key could not open a packet sealed for an
  // earlier key.
  auto keys = b.mls->with([&](mls::MlsEngine& e) { return e.call_hpke_load(group); });
  if (!keys.ok() || !keys.value() || keys.value()->public_key.size() != call::kCallKeySize) return rejected();
  if (call::call_hpke_key_id(keys.value()->public_key) != packet.key_id) return rejected();
  auto opened = call::open_call_packet(keys.value()->secret_key, packet.sealed, call::call_packet_aad(packet));
  if (!opened) return rejected();
  SecretBytes plaintext = SecretBytes::take(*opened);
  auto inner = call::parse_call_signal(plaintext);
  // The expiry check and the dedupe key use the outer header, so the frame inside must agree with
  // it on call, recipient, sequence and kind.
  if (!inner.ok() || inner->call_id != packet.call_id || inner->recipient != packet.recipient ||
      inner->sequence != packet.sequence || static_cast<uint8_t>(inner->kind) != packet.kind)
    return rejected();

  const std::string key = call::call_inbound_dedupe_key(group, packet);
  // A repeated post is acknowledged again but not queued again. A failed lookup counts as unseen
  // and goes on to the store below.
  bool seen = b.mls->with([&](mls::MlsEngine& e) {
    auto found = e.incoming_find(key);
    return found.ok() && found->has_value();
  });
  if (seen) return inbox_step::Item{std::move(ack)};
  // Stored before it is queued, so a stop between the two steps loses nothing: enable_calls finds
  // the record. If storing fails, Hold keeps the ack back.
  auto stored = b.mls->with([&](mls::MlsEngine& e) { return e.opaque_incoming(key, group, packet.sender, plaintext); });
  if (!stored.ok()) {
    fe::report_failure(fe::FailureClass::storage, fe::FailureReason::io);
    return inbox_step::Hold{};
  }
  if (accept_call_frame(b, group, packet.sender, plaintext, key) == 1) {
    // A refused frame must leave the store, or each later enable_calls would go through it again.
    auto deleted = b.mls->with([&](mls::MlsEngine& e) { return e.incoming_ack(key); });
    if (!deleted.ok()) {
      fe::report_failure(fe::FailureClass::storage, fe::FailureReason::io);
      return inbox_step::Hold{};
    }
  }
  return inbox_step::Item{std::move(ack)};
}

void enable_calls(TalvirBridge& b) {
  // The flag goes up before the records are read. In the other order, a frame stored after the
  // read but judged while calls were still off would be neither queued nor replayed.
  b.calls_enabled.store(true);
  auto records = b.mls->with([&](mls::MlsEngine& e) { return e.incoming_read(); });
  if (!records.ok()) return;
  for (const auto& r : records.value()) {
    auto group = GroupId::from_bytes(r.group_id);
    auto sender = ParticipantId::from_bytes(r.sender_pid);
    // Records that do not parse, or that hold other messages, are passed over and left in place.
    if (!group || !sender || !call::is_call_frame(r.plaintext)) continue;
    (void)accept_call_frame(b, *group, *sender, r.plaintext, r.delivery_key);
  }
}

void run_call_tick(TalvirBridge& b) {
  if (!b.conn.reachable()) return;
  // A busy lock means a send or a release is under way; this tick is skipped and the records wait
  // for the next.
  std::unique_lock<std::mutex> attempts(b.call_mutex, std::try_to_lock);
  if (!attempts.owns_lock()) return;
  auto base = b.net_auth.relay_base_url();
  if (!base) return;
  auto records = b.mls->with([&](mls::MlsEngine& e) { return e.outbound_read(); });
  if (!records.ok()) return;
  for (auto& r : records.value()) {
    auto packet = stored_packet(r);
    if (!packet) continue;
    const uint64_t expires_ms = secs_to_ms(r.expires_at);
    auto scope = call::new_call_scope(packet->group_id, packet->sender, packet->recipient);
    auto active = b.calls.active_call_id_for_scope(packet->group_id, packet->sender, packet->recipient);
    const bool is_active = active && *active == packet->call_id;
    const int64_t wall = b.clock().wall_ms();
    // Retires what can no longer be of use: expired packets, those whose scope is no longer
    // current, and those tied to a call that has lost its slot. Terminal kinds outlive their call
    // but not their expiry.
    if (wall < 0 || static_cast<uint64_t>(wall) >= expires_ms || !call_scope_current(b, *scope) ||
        (r.retry.require_current_attempt && !terminal_kind(packet->kind) && !is_active)) {
      retire(b, r.delivery_key);
      continue;
    }
    mls::OutboundRetry& retry = r.retry;
    const uint64_t now = call::now_unix_ms(b.clock());
    // These records are skipped yet kept until they expire. An accepted one lets a repeated
    // send_call_signal answer success without posting again.
    if (retry.accepted || r.recipients.size() != 1 || now >= expires_ms || retry.rejected || retry.attempts > 2 ||
        now < retry.not_before_millis)
      continue;
    retry.attempts += 1;
    // As in a first send, an attempt that cannot be recorded is not made.
    if (!write_progress(b, r.delivery_key, retry)) continue;
    call::CallSpan span(packet->call_id, fe::FailureStage::call_signal_send);
    // The stored bytes go out unchanged under the same delivery key, so the receiver can recognise
    // a repeat.
    SignalOutcome out =
        post_call_signal(b, *base, r.recipients[0].first, r.delivery_key, r.ciphertext, retry, expires_ms);
    retry = next_signal_attempt(retry, expires_ms, out, call::now_unix_ms(b.clock()));
    (void)write_progress(b, r.delivery_key, retry);
  }
}

}  // namespace talvir::core
