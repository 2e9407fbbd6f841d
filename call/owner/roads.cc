// The caller's and the callee's roads, the shared media activation, the
// candidate exchange and the one ICE restart of a call.
#include <algorithm>
#include <cctype>

#include "base/diag.h"
#include "call/owner/owner.h"

namespace talvir::desktop::call {
namespace {

using core::call::decode_answer_payload;
using core::call::decode_candidates_payload;
using core::call::decode_offer_payload;
using core::call::encode_answer_payload;
using core::call::encode_candidates_payload;
using core::call::encode_offer_payload;

// Drives a call from request or offer through the exchange of descriptions and candidates to
// active audio, and through one ICE restart if the connection drops. Media and platform callbacks
// do not touch the call; they post jobs carrying the call's instance and id, and in a restart its
// epoch, and a job whose values no longer match does nothing. Both roads meet in
// activate_call_media, which waits until both descriptions and the connection are in place.
// Candidates that arrive too early are held on the call record and flushed once the matching
// description is through.
constexpr uint64_t kAllowanceMaxMs = 60'000;
// Limits the first connection and a reconnection alike.
constexpr uint64_t kConnectingMs = 20'000;
constexpr uint64_t kOfferMaxAgeMs = 60'000;
constexpr size_t kCandidatesPerFrame = 8;
// Waits before successive tries of a deferred offer; the last value repeats for later tries.
constexpr uint64_t kRetryDelaysMs[] = {500, 1500, 3500, 7500};

// An empty string counts as blank too. The cast is needed because isspace is undefined for
// negative char values.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

// Makes a view, not a copy, so the text must outlive the use of the result.
ByteView text_bytes(std::string_view s) { return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

// Each report becomes one job that does nothing unless its call is still open.
class OwnerMediaEvents final : public MediaEvents {
 public:
  // Instance and id are fixed here, so reports from the session of an earlier call cannot act on a
  // later one.
  OwnerMediaEvents(std::shared_ptr<CallOwnerHandle> h, uint64_t instance, CallIdBytes id)
      : handle_(std::move(h)), instance_(instance), id_(id) {}
  void on_local_candidate(CallCandidate c) override {
    handle_->post_job([i = instance_, id = id_, c = std::move(c)](OwnerContext& o) { o.on_local_candidate(i, id, c); });
  }
  void on_local_candidates_done() override {
    handle_->post_job([i = instance_, id = id_](OwnerContext& o) { o.on_local_candidates_done(i, id); });
  }
  void on_connected() override {
    handle_->post_job([i = instance_, id = id_](OwnerContext& o) { o.on_connected(i, id); });
  }
  void on_connection_lost(bool failed) override {
    handle_->post_job([i = instance_, id = id_, failed](OwnerContext& o) { o.on_connection_lost(i, id, failed); });
  }
  // The reason text is dropped; the job carries just the identity of the call.
  void on_media_failed(std::string) override {
    handle_->post_job([i = instance_, id = id_](OwnerContext& o) { o.on_media_failed(i, id); });
  }

 private:
  std::shared_ptr<CallOwnerHandle> handle_;
  uint64_t instance_;
  CallIdBytes id_;
};

}  // namespace

// Instance and call id must already be set on the record, since the events object copies them now.
std::shared_ptr<MediaEvents> OwnerContext::make_media_events(const CallRecord& r) {
  return std::make_shared<OwnerMediaEvents>(handle_, r.instance, r.call_id);
}

// ---- outgoing ----

void OwnerContext::on_outgoing_requested(Bytes scope_key, core::call::CallScopeRef scope, std::string peer_name,
                                         std::optional<std::string> trace_link) {
  if (call_) {
    diag::line(diag::kCall, "outgoing_requested ignored busy");
    return;
  }
  CallRecord r;
  deps_.rng->fill(r.call_id);
  r.instance = ++call_counter_;
  r.outgoing = true;
  r.phase = CallPhase::ConfirmOutgoing;
  r.scope = ScopeHolder{std::move(scope_key), std::move(scope)};
  r.peer_name = std::move(peer_name);
  // Provisional: confirm_outgoing_call replaces it with the lifetime of the grant and sets the
  // deadline.
  r.allowance_ms = kAllowanceMaxMs;
  deps_.service->report_trace_link(r.scope, r.call_id, trace_link);
  call_ = std::move(r);
  report_stage(CallStage::outgoing_requested);
  publish_call_state(CallPhase::ConfirmOutgoing, "");
}

// Runs the checks in order and stops at the first failure with its reason, then starts media and
// asks for an offer. The rest of the road continues in on_offer_created.
void OwnerContext::confirm_outgoing_call() {
  if (!call_ || call_->phase != CallPhase::ConfirmOutgoing) return;
  uint64_t instance = call_->instance;
  publish_call_state(CallPhase::FetchingMedia, "");
  CallService& svc = *deps_.service;
  CallPlatform& platform = *deps_.platform;
  if (!svc.ensure_capability(call_->scope)) return fail_call(instance, "incompatible");
  if (!svc.claim_call(call_->scope, call_->call_id)) return fail_call(instance, "busy");
  if (!platform.telecom_allow(0, call_->call_id)) return fail_call(instance, "telecom_denied");
  if (!platform.admit_outgoing(call_->call_id, call_->peer_name)) return fail_call(instance, "telecom_denied");
  auto grant = svc.request_grant(call_->scope, call_->call_id);
  // A grant with no lifetime left is treated like no grant.
  if (!grant || grant->ttl_ms == 0) return fail_call(instance, "transport_failed");
  call_->grant = grant->grant;
  // The grant can shorten the allowance but not extend it: 45,000 ms stays 45,000, while 90,000
  // becomes 60,000.
  call_->allowance_ms = std::min(grant->ttl_ms, kAllowanceMaxMs);
  call_->deadline = clock_.mono() + std::chrono::milliseconds(call_->allowance_ms);
  auto turn = svc.turn_credentials(call_->scope, call_->call_id, text_bytes(grant->grant));
  if (!turn) return fail_call(instance, "transport_failed");
  auto session = deps_.media->start(*turn, make_media_events(*call_));
  if (!session) return fail_call(instance, "media_failed");
  call_->session = session;
  // Cleared before the offer is requested, so that candidates gathered from now on are queued
  // instead of being sent ahead of it.
  call_->local_description_sent = false;
  call_->remote_description_applied = false;
  call_->ice_connected = false;
  // Posting the result keeps the order the same even if the session calls back before create_offer
  // returns.
  session->create_offer(
      [h = handle_, instance, id = call_->call_id, g = grant->grant](Result<std::string, std::string> r) {
        h->post_job([instance, id, g, r = std::move(r)](OwnerContext& c) { c.on_offer_created(instance, id, g, r); });
      });
}

void OwnerContext::on_offer_created(uint64_t instance, const CallIdBytes& id, const std::string& grant,
                                    const Result<std::string, std::string>& result) {
  if (!matches(instance, id)) return;
  if (!result.ok() || blank(*result)) return fail_call(instance, "media_failed");
  // The allowance has been running since the grant arrived, so a slow offer may find nothing left.
  if (time_left(*call_) == 0) return fail_call(instance, "expired");
  // The first offer has epoch 0 and carries the grant; restart offers carry an empty one.
  auto payload = encode_offer_payload(text_bytes(grant), *result, 0);
  if (!payload) return fail_call(instance, "transport_failed");
  if (!send_call_frame(*call_, SignalKind::Offer, std::move(*payload), 0))
    return fail_call(instance, "transport_failed");
  // Set only after the offer has gone out. From here on_local_candidate sends directly, and the
  // flush below delivers what was queued before.
  call_->local_description_sent = true;
  report_stage(CallStage::local_description_set);
  publish_call_state(CallPhase::Outgoing, "");
  // Uses what remains of the allowance rather than a fresh period, so time spent creating the
  // offer shortens the ringing.
  arm_call_timer(time_left(*call_), "no_answer");
  flush_local_candidates();
}

// Serves the first answer in Outgoing and the restart answer in Reconnecting. An answer that
// arrives while another is being applied is ignored.
void OwnerContext::apply_remote_answer(const CallSignalEvent& e) {
  if (!call_ || !call_->outgoing || call_->description_pending ||
      (call_->phase != CallPhase::Outgoing && call_->phase != CallPhase::Reconnecting))
    return;
  uint64_t instance = call_->instance;
  auto sdp = decode_answer_payload(e.payload);
  if (!sdp || !call_->session) return fail_call(instance, "media_failed");
  call_->description_pending = true;
  // The epoch travels with the callback, so a result from before a restart is not taken for one of
  // the new exchange.
  call_->session->apply_answer(std::move(*sdp), [h = handle_, instance, id = call_->call_id,
                                                 epoch = call_->media_epoch](std::optional<std::string> err) {
    h->post_job([instance, id, epoch, err = std::move(err)](OwnerContext& c) {
      c.on_answer_applied(instance, id, epoch, err);
    });
  });
}

void OwnerContext::on_answer_applied(uint64_t instance, const CallIdBytes& id, uint32_t epoch,
                                     const std::optional<std::string>& error) {
  if (!matches(instance, id) || call_->media_epoch != epoch) return;
  call_->description_pending = false;
  if (error) return fail_call(instance, "media_failed");
  call_->remote_description_applied = true;
  report_stage(CallStage::remote_description_set);
  // The phase changes first because activate_call_media may make the call active at once, and
  // Connecting must not overwrite that. Candidates follow only now because apply_remote_candidates
  // holds them until the remote description is in.
  enter_connecting();
  apply_remote_candidates();
  activate_call_media();
}

void OwnerContext::enter_connecting() {
  if (!call_ || call_->phase == CallPhase::Active) return;
  publish_call_state(CallPhase::Connecting, "");
  arm_call_timer(kConnectingMs, "media_failed");
}

// Called after each step that may complete the conditions, because the descriptions and the
// connection can finish in different orders. Calls made too early simply return.
void OwnerContext::activate_call_media() {
  if (!call_) return;
  CallRecord& r = *call_;
  bool descriptions = r.local_description_sent && r.remote_description_applied;
  // Outgoing stands in for answered on the caller's side, where that flag is not set.
  bool ready = (r.answered || r.outgoing) && descriptions && r.ice_connected;
  if (!ready) return;
  // After a reconnection the conditions are met a second time. Microphone, telecom and audio were
  // set up the first time and are not repeated; the call just becomes active again.
  if (r.activation_started) {
    if (r.audio_started) mark_call_active();
    return;
  }
  r.activation_started = true;
  CallPlatform& platform = *deps_.platform;
  if (!platform.microphone_available()) return end_call("permission_denied", SignalKind::Hangup);
  if (!platform.telecom_allow(1, r.call_id)) return end_call("telecom_denied", SignalKind::Hangup);
  if (!platform.telecom_activate(r.call_id)) return end_call("telecom_denied", SignalKind::Hangup);
  publish_call_state(CallPhase::Connecting, "");
  call_->audio_started = false;
  if (!platform.route_call_audio(call_->call_id)) return end_call("media_failed", SignalKind::Hangup);
  // Must be true before mark_call_active, which refuses to go on without it.
  call_->audio_started = true;
  if (!call_->session || !call_->session->start_audio(true)) return end_call("media_failed", SignalKind::Hangup);
  report_stage(CallStage::audio_focus_granted);
  mark_call_active();
}

void OwnerContext::mark_call_active() {
  if (!call_) return;
  CallRecord& r = *call_;
  if (!(r.audio_started && r.local_description_sent && r.remote_description_applied && r.ice_connected)) return;
  // Without this the 20-second connecting limit could still end a call that has connected.
  cancel_call_timer(r);
  r.timer_deadline.reset();
  // Saved before publishing changes the phase, so the stage is reported on entering Active,
  // including a return from Reconnecting, but not when the call is already there.
  CallPhase before = r.phase;
  publish_call_state(CallPhase::Active, "");
  if (before != CallPhase::Active) report_stage(CallStage::active);
}

// ---- incoming ----

void OwnerContext::clean_up_offer(const CallSignalEvent& e) {
  retry_scheduled_.erase(e.call_id);
  retry_attempts_.erase(e.call_id);
  ledger_.forget_call(e.scope_key, e.call_id);
}

// Cheap refusals come first, then the service checks, and the call record is created only when all
// have passed. Problems that may pass lead to a later retry; final ones clean the offer up.
void OwnerContext::on_incoming_offer(const CallSignalEvent& e) {
  if (ledger_.end_known(e.scope_key, e.call_id)) return;
  // Age counts from reception, and the limit itself is too old: an offer received at 1,000,000 is
  // dropped from 1,060,000 on.
  if (now_unix_ms() >= e.received_at_ms + kOfferMaxAgeMs) return clean_up_offer(e);
  ScopeHolder scope{e.scope_key, e.scope};
  if (call_) {
    reply_busy(scope, e.call_id);
    return clean_up_offer(e);
  }
  auto offer = decode_offer_payload(e.payload, e.media_epoch);
  if (!offer) return clean_up_offer(e);
  if (!deps_.service->ensure_capability(scope)) return defer_incoming_offer(e);
  auto grant = deps_.service->validate_grant(scope, e.call_id, offer->grant);
  // No verdict on the grant is retried, whereas a verdict with zero lifetime is final and cleans
  // up.
  if (!grant) return defer_incoming_offer(e);
  if (grant->ttl_ms == 0) return clean_up_offer(e);
  if (!deps_.service->claim_call(scope, e.call_id)) {
    reply_busy(scope, e.call_id);
    return clean_up_offer(e);
  }
  retry_scheduled_.erase(e.call_id);
  retry_attempts_.erase(e.call_id);
  CallRecord r;
  r.call_id = e.call_id;
  r.instance = ++call_counter_;
  r.outgoing = false;
  r.phase = CallPhase::Incoming;
  r.scope = std::move(scope);
  r.peer_name = e.peer_name;
  // Grant and description are kept because media starts only when the user answers;
  // answer_incoming_call reads both.
  r.grant = std::string(offer->grant.begin(), offer->grant.end());
  r.remote_offer_sdp = offer->sdp;
  r.allowance_ms = std::min(grant->ttl_ms, kAllowanceMaxMs);
  r.deadline = clock_.mono() + std::chrono::milliseconds(r.allowance_ms);
  r.received_seq = e.sequence;
  // The record must be in place before the platform is asked, since the presentation result is
  // matched against it. The local r has been moved from and is not used afterwards.
  call_ = std::move(r);
  report_stage(CallStage::incoming_received);
  publish_call_state(CallPhase::Incoming, "");
  uint64_t instance = call_->instance;
  CallIdBytes id = call_->call_id;
  if (!deps_.platform->admit_incoming(id, call_->peer_name)) return end_call("telecom_denied", SignalKind::Busy);
  // A true return only means that presenting has begun; the outcome arrives later as a job for
  // on_presentation_result.
  bool presenting = deps_.platform->present_incoming(id, call_->peer_name, [h = handle_, instance, id](bool ok) {
    h->post_job([instance, id, ok](OwnerContext& c) { c.on_presentation_result(instance, id, ok); });
  });
  if (!presenting) return end_call("telecom_denied", SignalKind::Busy);
  if (matches(instance, id)) arm_call_timer(time_left(*call_), "no_answer");
}

void OwnerContext::defer_incoming_offer(const CallSignalEvent& e) {
  uint64_t limit = e.received_at_ms + kOfferMaxAgeMs;
  uint64_t now = now_unix_ms();
  if (now >= limit) return clean_up_offer(e);
  // One retry per call id waits at a time; a repeated offer does not add a second one.
  if (!retry_scheduled_.insert(e.call_id).second) return;
  uint64_t n = retry_attempts_[e.call_id]++;
  // The step is clamped to the last table entry and the delay to the offer's remaining life. On a
  // fifth try 58,000 ms after reception, min(7500, 2000) gives 2000. The check above guarantees
  // that limit exceeds now, so the unsigned subtraction cannot wrap.
  uint64_t delay = std::min(kRetryDelaysMs[std::min<uint64_t>(n, 3)], limit - now);
  // The job takes its own copy of the event, because the reference passed in need not last until
  // the retry.
  handle_->post_after(std::chrono::milliseconds(delay), [e](OwnerContext& c) { c.on_deferred_offer(e); });
}

void OwnerContext::on_deferred_offer(CallSignalEvent e) {
  // Cleared first, or defer_incoming_offer would see a retry still waiting and schedule no further
  // one.
  retry_scheduled_.erase(e.call_id);
  if (call_) {
    reply_busy(ScopeHolder{e.scope_key, e.scope}, e.call_id);
    return clean_up_offer(e);
  }
  on_incoming_offer(e);
}

// Ringing goes to the peer only after the call was really shown, and ringing_sent makes a second
// result harmless.
void OwnerContext::on_presentation_result(uint64_t instance, const CallIdBytes& id, bool presented) {
  if (!matches(instance, id) || call_->outgoing || call_->phase != CallPhase::Incoming || call_->ringing_sent) return;
  if (!presented) return end_call("telecom_denied", SignalKind::Busy);
  call_->ringing_sent = true;
  report_stage(CallStage::incoming_presented);
  send_call_frame(*call_, SignalKind::Ringing, {}, 0);
  // Sending may have closed the call, hence the new match. The time left still counts to the
  // original deadline, so arming again does not extend it.
  if (matches(instance, id)) arm_call_timer(time_left(*call_), "no_answer");
}

void OwnerContext::answer_incoming_call() {
  if (!call_ || call_->phase != CallPhase::Incoming) return;
  if (time_left(*call_) == 0) return end_call("expired", SignalKind::Decline);
  report_stage(CallStage::answer_requested);
  CallPlatform& platform = *deps_.platform;
  if (!platform.accept_incoming(call_->call_id)) return end_call("telecom_denied", SignalKind::Decline);
  // Ends the no_answer limit now that the user has answered; enter_connecting arms the next timer.
  cancel_call_timer(*call_);
  call_->answered = true;
  publish_call_state(CallPhase::Answering, "");
  if (!platform.microphone_available()) return end_call("permission_denied", SignalKind::Decline);
  if (!platform.telecom_allow(0, call_->call_id)) return end_call("telecom_denied", SignalKind::Decline);
  // The temporary string from value_or lives until this statement ends, so the view into it is
  // valid for the duration of the call.
  auto turn = deps_.service->turn_credentials(call_->scope, call_->call_id, text_bytes(call_->grant.value_or("")));
  if (!turn) return end_call("transport_failed", SignalKind::Decline);
  auto session = deps_.media->start(*turn, make_media_events(*call_));
  if (!session) return end_call("media_failed", SignalKind::Decline);
  call_->session = session;
  call_->description_pending = true;
  session->accept_offer(
      call_->remote_offer_sdp.value_or(""),
      [h = handle_, instance = call_->instance, id = call_->call_id](Result<std::string, std::string> r) {
        h->post_job([instance, id, r = std::move(r)](OwnerContext& c) { c.on_answer_created(instance, id, r); });
      });
}

// Completes both descriptions at once: the session took the remote offer in order to create this
// answer. The answer is sent before either flag is set, so queued local candidates follow it.
void OwnerContext::on_answer_created(uint64_t instance, const CallIdBytes& id,
                                     const Result<std::string, std::string>& r) {
  if (!matches(instance, id)) return;
  if (!r.ok()) {
    diag::line(diag::kCall, "answer failed: {}", r.error());
    return end_call("media_failed", SignalKind::Decline);
  }
  if (blank(*r)) return end_call("media_failed", SignalKind::Decline);
  auto payload = encode_answer_payload(*r);
  if (!payload) return end_call("transport_failed", SignalKind::Decline);
  if (!send_call_frame(*call_, SignalKind::Answer, std::move(*payload), call_->media_epoch))
    return end_call("transport_failed", SignalKind::Decline);
  call_->description_pending = false;
  call_->remote_description_applied = true;
  report_stage(CallStage::remote_description_set);
  call_->local_description_sent = true;
  report_stage(CallStage::local_description_set);
  enter_connecting();
  flush_local_candidates();
  apply_remote_candidates();
  activate_call_media();
}

// ---- candidates ----

void OwnerContext::on_local_candidate(uint64_t instance, const CallIdBytes& id, CallCandidate c) {
  if (!matches(instance, id)) return;
  if (call_->local_description_sent) return send_candidates({std::move(c)}, false);
  call_->pending_local_candidates.push_back(std::move(c));
}

void OwnerContext::on_local_candidates_done(uint64_t instance, const CallIdBytes& id) {
  if (!matches(instance, id)) return;
  if (call_->local_description_sent) return send_candidates({}, true);
  // Kept as a flag so that the end marker goes out after the queued candidates, not ahead of them.
  call_->local_candidates_done_pending = true;
}

void OwnerContext::on_connected(uint64_t instance, const CallIdBytes& id) {
  if (!matches(instance, id)) return;
  // The connection may be reported before the description flags are set, so it is recorded here
  // and activation decides whether anything is still missing.
  call_->ice_connected = true;
  report_stage(CallStage::ice_connected);
  activate_call_media();
}

// An empty list with end set is the marker that no more candidates will come. A frame that cannot
// be encoded or sent ends the call.
void OwnerContext::send_candidates(std::vector<CallCandidate> list, bool end) {
  if (!call_) return;
  auto payload = encode_candidates_payload(list, end);
  if (!payload) return end_call("media_failed", SignalKind::Hangup);
  if (!send_call_frame(*call_, SignalKind::Ice, std::move(*payload), call_->media_epoch))
    end_call("transport_failed", SignalKind::Hangup);
}

void OwnerContext::flush_local_candidates() {
  if (!call_) return;
  uint64_t instance = call_->instance;
  CallIdBytes id = call_->call_id;
  // Moved to a local because send_candidates can end the call, and the record with its list would
  // then be gone in the middle of the loop. The match before each frame covers the same case.
  std::vector<CallCandidate> pending = std::move(call_->pending_local_candidates);
  call_->pending_local_candidates.clear();
  // Twenty candidates go out as frames of 8, 8 and 4.
  for (size_t at = 0; at < pending.size(); at += kCandidatesPerFrame) {
    if (!matches(instance, id)) return;
    size_t end = std::min(pending.size(), at + kCandidatesPerFrame);
    send_candidates(std::vector<CallCandidate>(pending.begin() + at, pending.begin() + end), false);
  }
  if (!matches(instance, id)) return;
  if (call_->local_candidates_done_pending) {
    call_->local_candidates_done_pending = false;
    send_candidates({}, true);
  }
}

void OwnerContext::on_remote_candidates(const CallSignalEvent& e) {
  auto decoded = decode_candidates_payload(e.payload);
  if (!decoded || !call_) return;
  auto& pending = call_->pending_remote_candidates;
  pending.insert(pending.end(), decoded->candidates.begin(), decoded->candidates.end());
  // Once set, the mark survives later frames that do not carry it, until apply_remote_candidates
  // has passed it on.
  call_->remote_candidates_done_pending = call_->remote_candidates_done_pending || decoded->end_of_candidates;
  apply_remote_candidates();
}

// Does nothing until the remote description is applied, which is why callers invoke it both on
// arrival of candidates and after setting that flag.
void OwnerContext::apply_remote_candidates() {
  if (!call_ || !call_->remote_description_applied || !call_->session) return;
  std::vector<CallCandidate> pending = std::move(call_->pending_remote_candidates);
  call_->pending_remote_candidates.clear();
  for (const CallCandidate& c : pending) {
    if (!call_->session->add_candidates(c)) return end_call("media_failed", SignalKind::Hangup);
  }
  // Reported after all held candidates were added, since it tells the session that none follow.
  if (call_->remote_candidates_done_pending) {
    call_->remote_candidates_done_pending = false;
    call_->session->end_of_candidates();
  }
}

// ---- reconnection ----

void OwnerContext::on_connection_lost(uint64_t instance, const CallIdBytes& id, bool failed) {
  if (!matches(instance, id)) return;
  call_->ice_connected = false;
  report_stage(CallStage::ice_disconnected);
  if (failed) return end_call("media_failed", SignalKind::Hangup);
  // In other phases a temporary loss is only recorded.
  if (call_->phase != CallPhase::Active) return;
  // The caller may start the single restart itself. The callee cannot, so it asks with a
  // RestartRequest and waits up to 20 seconds; a further loss from Active after such a request
  // ends the call.
  if (call_->outgoing && !call_->ice_restarted) return start_ice_restart();
  if (call_->restart_requested) return end_call("media_failed", SignalKind::Hangup);
  call_->restart_requested = true;
  publish_call_state(CallPhase::Reconnecting, "");
  send_call_frame(*call_, SignalKind::RestartRequest, {}, call_->media_epoch);
  if (matches(instance, id)) arm_call_timer(kConnectingMs, "media_failed");
}

// The callers check that a call is open, that it is outgoing and that no restart was used; this
// method relies on it.
void OwnerContext::start_ice_restart() {
  CallRecord& r = *call_;
  r.ice_restarted = true;
  // The new epoch makes late results of the previous exchange fail the comparison in their
  // handlers.
  r.media_epoch += 1;
  // Clearing these makes activation wait for the new exchange and sends new local candidates back
  // to the queue. The activation and audio flags stay set, so audio is not set up again.
  r.local_description_sent = r.remote_description_applied = r.ice_connected = false;
  publish_call_state(CallPhase::Reconnecting, "");
  arm_call_timer(kConnectingMs, "media_failed");
  if (!call_->session) return end_call("media_failed", SignalKind::Hangup);
  call_->session->restart_ice(call_->media_epoch, [h = handle_, instance = call_->instance, id = call_->call_id,
                                                   epoch = call_->media_epoch](Result<std::string, std::string> res) {
    h->post_job([instance, id, epoch, res = std::move(res)](OwnerContext& c) {
      c.on_restart_offer_created(instance, id, epoch, res);
    });
  });
}

void OwnerContext::on_restart_offer_created(uint64_t instance, const CallIdBytes& id, uint32_t epoch,
                                            const Result<std::string, std::string>& r) {
  if (!matches(instance, id) || call_->media_epoch != epoch) return;
  if (!r.ok() || blank(*r)) return end_call("media_failed", SignalKind::Hangup);
  // The grant is left empty on purpose: on_restart_offer ignores a restart offer that carries one.
  auto payload = encode_offer_payload({}, *r, epoch);
  if (!payload || !send_call_frame(*call_, SignalKind::Offer, std::move(*payload), epoch))
    return end_call("media_failed", SignalKind::Hangup);
  call_->local_description_sent = true;
  report_stage(CallStage::local_description_set);
  flush_local_candidates();
}

// If the caller noticed the loss itself and has already restarted, a crossing request from the
// peer is ignored.
void OwnerContext::on_restart_request() {
  if (call_ && call_->outgoing && !call_->ice_restarted && call_->phase == CallPhase::Active) start_ice_restart();
}

void OwnerContext::on_restart_offer(const CallSignalEvent& e) {
  // The epoch must rise: at epoch 0 an offer for 1 is taken, and a repeat of 1 is then dropped.
  // Active is allowed as well as Reconnecting because the caller may notice the loss first.
  if (!call_ || call_->outgoing || e.media_epoch <= call_->media_epoch ||
      (call_->phase != CallPhase::Reconnecting && call_->phase != CallPhase::Active))
    return;
  auto offer = decode_offer_payload(e.payload, e.media_epoch);
  // Checked before anything changes, so an unusable offer leaves the running call as it was.
  if (!offer || !offer->grant.empty()) return;
  CallRecord& r = *call_;
  r.media_epoch = e.media_epoch;
  r.local_description_sent = r.remote_description_applied = r.ice_connected = false;
  r.description_pending = true;
  publish_call_state(CallPhase::Reconnecting, "");
  arm_call_timer(kConnectingMs, "media_failed");
  if (!call_->session) return;
  call_->session->accept_offer(offer->sdp, [h = handle_, instance = call_->instance, id = call_->call_id,
                                            epoch = call_->media_epoch](Result<std::string, std::string> res) {
    h->post_job([instance, id, epoch, res = std::move(res)](OwnerContext& c) {
      c.on_restart_answer_created(instance, id, epoch, res);
    });
  });
}

// Mirrors on_answer_created for a restart, with the epoch checked as well. The phase stays
// Reconnecting until activate_call_media finds the connection back.
void OwnerContext::on_restart_answer_created(uint64_t instance, const CallIdBytes& id, uint32_t epoch,
                                             const Result<std::string, std::string>& r) {
  if (!matches(instance, id) || call_->media_epoch != epoch) return;
  if (!r.ok() || blank(*r)) return end_call("media_failed", SignalKind::Hangup);
  auto payload = encode_answer_payload(*r);
  if (!payload || !send_call_frame(*call_, SignalKind::Answer, std::move(*payload), epoch))
    return end_call("transport_failed", SignalKind::Hangup);
  call_->description_pending = false;
  call_->remote_description_applied = true;
  report_stage(CallStage::remote_description_set);
  call_->local_description_sent = true;
  report_stage(CallStage::local_description_set);
  // Both flags must be set first, since candidates held in either direction are released by them.
  flush_local_candidates();
  apply_remote_candidates();
  activate_call_media();
}

}  // namespace talvir::desktop::call
