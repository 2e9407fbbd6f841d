// Received frames (the ledger, the stale, epoch and duplicate filters,
// simultaneous calls) and the sending of frames with their short retry rule.
#include <algorithm>

#include "call/owner/owner.h"

namespace talvir::desktop::call {
namespace {

// Takes received frames and sends the owner's own. A received frame enters the ledger first, and
// its sender is told it was taken; only then do the filters decide whether it acts. Frames of the
// open call pass the scope, sequence, epoch and duplicate checks before they reach a handler,
// while an offer for another call starts a call, replaces an outgoing one or gets a busy reply.
// Outgoing frames share one send loop of at most three attempts, which sleeps on the owner thread,
// so other jobs wait meanwhile.
constexpr uint64_t kEndSendWindowMs = 60'000;
constexpr uint64_t kRetryMinMs = 120;
constexpr uint64_t kRetryMaxMs = 360;
constexpr uint16_t kBusyCode = 3;

}  // namespace

void OwnerContext::on_incoming_frame(CallSignalEvent e, const std::function<void(bool)>& reply) {
  ledger_.push({e.scope_key, e.call_id, e.sequence, e.received_at_ms, true, e.kind});
  if (reply) reply(true);
  on_call_signal(e);
}

void OwnerContext::on_call_signal(const CallSignalEvent& e) {
  if (call_ && call_->call_id == e.call_id) {
    CallRecord& r = *call_;
    if (r.scope.key != e.scope_key) {
      ledger_.forget_call(e.scope_key, e.call_id);
      return;
    }
    if (e.sequence <= r.received_seq) return;
    // End frames and offers pass with a different epoch: a call must be able to end whatever its
    // epoch, and a restart offer may carry a new one.
    if (!is_end_kind(e.kind) && e.kind != SignalKind::Offer && e.media_epoch != r.media_epoch) return;
    // Raised after the epoch check but before the duplicate check, so a repeated payload still
    // uses up its sequence number and a frame of the wrong epoch does not.
    r.received_seq = e.sequence;
    FrameDigest d = frame_digest(e.kind, e.media_epoch, e.payload);
    if (std::find(r.seen_digests.begin(), r.seen_digests.end(), d) != r.seen_digests.end()) return;
    r.seen_digests.push_back(d);
    while (r.seen_digests.size() > kSeenDigestsMax) r.seen_digests.pop_front();
    switch (e.kind) {
      case SignalKind::Ringing:
        if (r.outgoing && r.phase == CallPhase::Outgoing) publish_call_state(CallPhase::Outgoing, "peer_ringing");
        break;
      case SignalKind::Answer: apply_remote_answer(e); break;
      case SignalKind::Ice: on_remote_candidates(e); break;
      case SignalKind::Decline: end_call("declined", std::nullopt); break;
      case SignalKind::Busy: end_call("busy", std::nullopt); break;
      case SignalKind::Cancel: end_call("cancelled", std::nullopt); break;
      case SignalKind::Hangup: end_call("remote_ended", std::nullopt); break;
      case SignalKind::RestartRequest: on_restart_request(); break;
      case SignalKind::Offer: on_restart_offer(e); break;
    }
    return;
  }
  if (e.kind == SignalKind::Offer) {
    if (!call_) {
      on_incoming_offer(e);
    } else if (call_->outgoing && (call_->phase == CallPhase::FetchingMedia || call_->phase == CallPhase::Outgoing) &&
               e.glare) {
      end_call("superseded", SignalKind::Cancel);
      on_incoming_offer(e);
    } else {
      reply_busy(ScopeHolder{e.scope_key, e.scope}, e.call_id);
      ledger_.forget_call(e.scope_key, e.call_id);
    }
    return;
  }
  // The ledger already holds this frame, so an end frame for a call that is not open keeps its
  // entries, and a later offer can be recognised as ended. Other stray frames leave nothing
  // behind.
  if (!ledger_.end_known(e.scope_key, e.call_id)) ledger_.forget_call(e.scope_key, e.call_id);
}

bool OwnerContext::send_call_frame(CallRecord& r, SignalKind kind, Bytes payload, uint32_t epoch) {
  r.sent_seq += 1;
  OutgoingSignal sig{std::move(payload), r.call_id, r.sent_seq, epoch, kind};
  ledger_.push({r.scope.key, r.call_id, r.sent_seq, now_unix_ms(), false, kind});
  uint64_t window = kEndSendWindowMs;
  if (!is_end_kind(kind)) {
    switch (r.phase) {
      case CallPhase::FetchingMedia:
      case CallPhase::Outgoing:
      case CallPhase::Incoming:
      case CallPhase::Answering: window = time_left(r); break;
      case CallPhase::Connecting: window = ms_until(r.timer_deadline); break;
      default: break;
    }
  }
  MonoTime deadline = clock_.mono() + std::chrono::milliseconds(window);
  std::optional<std::string> stop_for;
  // Only frames that are not end frames can be stopped by an end request; the frame that ends the
  // call must still go out.
  if (!is_end_kind(kind)) stop_for = call_id_text(r.call_id);
  return send_with_retries(r.scope, sig, deadline, std::move(stop_for));
}

bool OwnerContext::send_with_retries(const ScopeHolder& scope, const OutgoingSignal& sig, MonoTime deadline,
                                     std::optional<std::string> stop_for) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (stop_for && *shared_->end_request.lock() == *stop_for) return false;
    if (clock_.mono() >= deadline) return false;
    SendOutcome out = deps_.service->send_signal(scope, sig, ms_until(deadline));
    if (out.kind == SendOutcome::Kind::Sent) return true;
    if (out.kind == SendOutcome::Kind::Failed || attempt == 3) return false;
    uint64_t hint = out.retry_after_ms;
    uint64_t left = ms_until(deadline);
    if (hint > kRetryMaxMs) return false;
    // The first wait follows the hint but lasts at least 120 ms, the second is fixed at 360 ms.
    // Hints of 50 and then 300 give waits of 120 and 360; a hint of 361 has already given up.
    uint64_t wait = attempt == 1 ? std::max(hint, kRetryMinMs) : kRetryMaxMs;
    if (attempt == 1 ? wait >= left : left <= kRetryMaxMs) return false;
    clock_.sleep(std::chrono::milliseconds(wait));
  }
  return false;
}

void OwnerContext::reply_busy(const ScopeHolder& scope, const CallIdBytes& call_id) {
  // The refused call has no record to count frames, so its only frame takes sequence 1 and epoch
  // 0. It is not put in the ledger.
  OutgoingSignal sig{core::call::encode_end_payload(kBusyCode), call_id, 1, 0, SignalKind::Busy};
  send_with_retries(scope, sig, clock_.mono() + std::chrono::milliseconds(kEndSendWindowMs), std::nullopt);
}

}  // namespace talvir::desktop::call
