// Ending calls, the call timer, and the ends that belong to no road.
#include "base/diag.h"
#include "call/owner/owner.h"

namespace talvir::desktop::call {
namespace {

// How long the end message stays up before the dismissal job queued by end_call runs.
constexpr auto kDismissAfter = std::chrono::milliseconds(4000);

// Chooses only the reported stage, ended or failed; the published view is Failed either way.
// Reasons outside this list, such as "busy", "no_answer" or "media_failed", count as failures.
bool is_orderly_end(std::string_view reason) {
  return reason == "ended" || reason == "declined" || reason == "cancelled" || reason == "superseded" ||
         reason == "remote_ended" || reason == "scope_destroyed";
}

}  // namespace

// Depends on the phase, so it must be asked before end_call moves the record out. A caller in
// Outgoing gives Cancel and in Connecting gives Hangup; a callee in Incoming gives Decline and in
// Answering gives Hangup.
SignalKind OwnerContext::local_end_kind(const CallRecord& r) const {
  if (r.outgoing) {
    bool early =
        r.phase == CallPhase::ConfirmOutgoing || r.phase == CallPhase::FetchingMedia || r.phase == CallPhase::Outgoing;
    return early ? SignalKind::Cancel : SignalKind::Hangup;
  }
  return r.phase == CallPhase::Incoming ? SignalKind::Decline : SignalKind::Hangup;
}

// Once the call was answered or its activation began, the timer ends it with Hangup even if the
// phase alone would still give Cancel or Decline.
SignalKind OwnerContext::timer_end_kind(const CallRecord& r) const {
  if (!r.activation_started && !r.answered) return local_end_kind(r);
  return SignalKind::Hangup;
}

// The generation rises even when no timer is set, so a timer job that still gets to run finds a
// newer number and does nothing.
void OwnerContext::cancel_call_timer(CallRecord& r) {
  if (r.timer) handle_->cancel_job(*r.timer);
  r.timer.reset();
  r.timer_generation += 1;
}

void OwnerContext::arm_call_timer(uint64_t ms, std::string reason) {
  if (!call_) return;
  cancel_call_timer(*call_);
  // Read after the cancel above, which has just raised it; an earlier read would make the new
  // timer refuse itself.
  uint64_t generation = call_->timer_generation;
  ms = std::max<uint64_t>(ms, 1);
  call_->timer_deadline = clock_.mono() + std::chrono::milliseconds(ms);
  // The job carries identifiers instead of a pointer to the record, because the call may be gone
  // or replaced by the time it runs.
  call_->timer =
      handle_->post_after(std::chrono::milliseconds(ms),
                          [instance = call_->instance, id = call_->call_id, generation, reason = std::move(reason)](
                              OwnerContext& c) { c.on_call_timer(instance, id, generation, reason); });
}

void OwnerContext::on_call_timer(uint64_t instance, const CallIdBytes& id, uint64_t generation,
                                 const std::string& reason) {
  if (!matches(instance, id) || call_->timer_generation != generation) return;
  // This job is the timer, so its handle is dropped first and end_call has nothing left to cancel.
  call_->timer.reset();
  end_call(reason, timer_end_kind(*call_));
}

// The instance check makes a late failure from an earlier call harmless to the current one.
void OwnerContext::fail_call(uint64_t instance, std::string_view reason) {
  if (!call_ || call_->instance != instance) return;
  diag::line(diag::kCall, "fail reason={} stage={}", reason, phase_log_name(call_->phase));
  end_call(reason, local_end_kind(*call_));
}

void OwnerContext::end_call(std::string_view reason, std::optional<SignalKind> kind, bool skip_frame) {
  if (!call_) return;
  // The record leaves call_ before any teardown, so a nested or second end_call finds no call and
  // returns. The steps below work on the local copy.
  CallRecord r = std::move(*call_);
  call_.reset();
  std::string packet = kind ? fmt::format("Some({})", signal_kind_name(*kind)) : std::string("None");
  diag::line(diag::kCall, "end reason={} stage={} packet={}", reason, phase_log_name(r.phase), packet);

  cancel_call_timer(r);
  r.phase = CallPhase::Ending;
  r.audio_started = false;
  if (r.session) r.session->start_audio(false);
  deps_.platform->release_call_platform(r.call_id);
  if (r.session) {
    r.session->close();
    r.session.reset();
  }
  deps_.platform->close_call_ui(r.call_id);
  deps_.platform->dismiss_incoming(r.call_id);
  deps_.service->release_call(r.scope, r.call_id);
  report_stage(r, is_orderly_end(reason) ? CallStage::ended : CallStage::failed, reason);

  if (!skip_frame) {
    // Without a kind the peer is told nothing, and the ledger forgets the call unless its end is
    // already known there. With skip_frame neither the ledger nor the peer is touched here.
    if (!kind) {
      if (!ledger_.end_known(r.scope.key, r.call_id)) ledger_.forget_call(r.scope.key, r.call_id);
    } else {
      send_call_frame(r, *kind, core::call::encode_end_payload(core::records::call_end_code(reason)), r.media_epoch);
    }
  }

  std::string id = call_id_text(r.call_id);
  {
    auto request = shared_->end_request.lock();
    // Clears a pending end request only if it names this call; one for another call stays. The
    // inner block releases the lock before the view is published.
    if (*request == id) request->reset();
  }
  publish_view(CallStateView{static_cast<uint8_t>(CallPhase::Failed), r.peer_name, id, false, std::string(reason)});
  // Captures the id text by value, since the record is destroyed when this function returns.
  handle_->post_after(kDismissAfter, [id](OwnerContext& c) { c.dismiss_call_overlay(id); });
}

void OwnerContext::on_scope_destroyed(const Bytes& scope_key) {
  // No kind is given, so no frame goes out. The ledger drops the scope even when the current call
  // belongs elsewhere or there is none.
  if (call_ && call_->scope.key == scope_key) end_call("scope_destroyed", std::nullopt);
  ledger_.forget_scope(scope_key);
}

void OwnerContext::on_process_lost() { end_call("process_lost", std::nullopt, true); }

void OwnerContext::on_media_failed(uint64_t instance, const CallIdBytes& id) {
  if (matches(instance, id)) end_call("media_failed", SignalKind::Hangup);
}

}  // namespace talvir::desktop::call
