/*
 * Implements the scripted handles: each request is recorded, then answered from a preset field or
 * a hook. Service and platform calls answer on the spot. Media descriptions go through deliver(),
 * which replies at once or keeps the reply for release_replies(), and described() then raises the
 * follow-up events. Because replies and events can run inside the owner's own call, their order
 * within each method matters.
 */
#include "call/owner/testing/scripted.h"

#include <algorithm>

namespace talvir::desktop::call::testing {

// ---- call service ----

TurnCredentials ScriptedCallService::default_turn() {
  return TurnCredentials{{"turn:127.0.0.1:3478?transport=udp"}, "scripted", SecretBytes({'p', 'w'})};
}

std::vector<SignalKind> ScriptedCallService::sent_kinds() const {
  std::vector<SignalKind> out;
  for (const auto& s : sends) out.push_back(s.signal.kind);
  return out;
}

bool ScriptedCallService::has_stage(CallStage s) const {
  return std::any_of(stages.begin(), stages.end(), [&](const StageReport& r) { return r.stage == s; });
}

void ScriptedCallService::report_stage(const ScopeHolder&, const CallIdBytes&, CallStage stage,
                                       std::optional<std::string_view> reason, CallSide side) {
  // A missing reason is stored as an empty string, so the two cannot be told apart in stages.
  stages.push_back({stage, std::string(reason.value_or("")), side});
}

void ScriptedCallService::report_trace_link(const ScopeHolder&, const CallIdBytes&,
                                            std::optional<std::string_view> link) {
  // An absent link still adds an entry, so a test can see that the report was made.
  trace_links.push_back(link ? std::optional<std::string>(std::string(*link)) : std::nullopt);
}

bool ScriptedCallService::ensure_capability(const ScopeHolder&) {
  ++capability_calls;
  if (!capability_queue.empty()) {
    bool v = capability_queue.front();
    capability_queue.pop_front();
    return v;
  }
  return capability;
}

std::optional<RealtimeGrant> ScriptedCallService::request_grant(const ScopeHolder&, const CallIdBytes& call_id) {
  // A hook that is set decides alone: if it returns nullopt, the fixed grant is not used in its
  // place.
  return on_request_grant ? on_request_grant(call_id) : grant;
}

std::optional<RealtimeGrant> ScriptedCallService::validate_grant(const ScopeHolder&, const CallIdBytes& call_id,
                                                                 ByteView) {
  ++validate_calls;
  return on_validate ? on_validate(call_id) : validation;
}

std::optional<TurnCredentials> ScriptedCallService::turn_credentials(const ScopeHolder&, const CallIdBytes&, ByteView) {
  return turn;
}

bool ScriptedCallService::claim_call(const ScopeHolder&, const CallIdBytes& call_id) {
  // Claiming again with the id that already holds the slot succeeds; another id is refused until
  // release_call frees it.
  if (!claim_ok || (active_call && *active_call != call_id)) return false;
  active_call = call_id;
  return true;
}

bool ScriptedCallService::release_call(const ScopeHolder&, const CallIdBytes& call_id) {
  // The attempt is recorded even when it fails. An empty slot equals no id, so releasing twice
  // returns false the second time.
  releases.push_back(call_id);
  if (active_call != call_id) return false;
  active_call.reset();
  return true;
}

SendOutcome ScriptedCallService::send_signal(const ScopeHolder& scope, const OutgoingSignal& signal,
                                             uint64_t time_left_ms) {
  // The outcome is settled before the send is recorded, so on_send sees sends without this signal.
  // after_send gets a reference into the vector and must copy whatever it keeps beyond the call.
  SendOutcome out = on_send ? on_send(signal, time_left_ms) : SendOutcome::sent();
  sends.push_back({signal, time_left_ms, out, clock_->mono()});
  if (after_send) after_send(scope, sends.back());
  return out;
}

// ---- media session ----

void ScriptedMediaSession::deliver(std::function<void()> f) {
  if (hold_replies) {
    held_.push_back(std::move(f));
  } else {
    f();
  }
}

void ScriptedMediaSession::release_replies() {
  // The list is moved out first. hold_replies stays as it was, so a reply that triggers another
  // request adds to a fresh held_ and waits for the next release instead of changing the list
  // being walked.
  auto held = std::move(held_);
  held_.clear();
  for (auto& f : held) f();
}

void ScriptedMediaSession::described(bool local, bool remote) {
  if (local) has_local_ = true;
  if (remote) has_remote_ = true;
  // Gathering ends with a description of our own, as the media thread reports
  // it; applying the peer's answer gathers nothing.
  if (report_done && local) events->on_local_candidates_done();
  // For a caller, create_offer sets the local half and apply_answer the remote one, so connected
  // is raised on the second. After a restart both halves must be set again, and reconnect must be
  // on.
  if (connect_when_both && has_local_ && has_remote_ && (!restarted_ || reconnect)) events->on_connected();
}

void ScriptedMediaSession::create_offer(SdpReply reply) {
  commands.push_back("create_offer");
  deliver([this, reply = std::move(reply)] {
    // Only the first offer brings candidates, and they come before its reply, so the owner meets
    // candidates while it still lacks the offer. A count of 2 reports candidate:1 and candidate:2.
    if (!offered_) {
      for (int i = 0; i < candidates_before_offer; ++i)
        events->on_local_candidate(
            {"candidate:" + std::to_string(i + 1) + " 1 udp 1 127.0.0.1 5000 typ relay", 0, "0"});
    }
    offered_ = true;
    // The reply goes before described(), so the owner has the SDP before any done or connected
    // event. A failed offer raises neither.
    reply(offer);
    if (offer.ok()) described(true, false);
  });
}

void ScriptedMediaSession::accept_offer(std::string, SdpReply reply) {
  commands.push_back("accept_offer");
  deliver([this, reply = std::move(reply)] {
    reply(answer);
    // Accepting an offer settles both halves at once, so done and connected can follow directly
    // from this one command.
    if (answer.ok()) described(true, true);
  });
}

void ScriptedMediaSession::apply_answer(std::string, DoneReply reply) {
  commands.push_back("apply_answer");
  deliver([this, reply = std::move(reply)] {
    reply(apply_error);
    if (!apply_error) described(false, true);
  });
}

bool ScriptedMediaSession::add_candidates(const CallCandidate& candidate) {
  commands.push_back("add_candidate");
  // Recorded even when add_ok is false and the owner is told that the add failed.
  added.push_back(candidate);
  return add_ok;
}

void ScriptedMediaSession::end_of_candidates() {
  commands.push_back("end_of_candidates");
  ++end_of_candidates_calls;
}

bool ScriptedMediaSession::start_audio(bool active) {
  commands.push_back(active ? "start_audio" : "stop_audio");
  if (!active) {
    audio_active = false;
    return true;
  }
  // A failed start also clears audio that was running before; stopping cannot fail.
  audio_active = audio_ok;
  return audio_ok;
}

bool ScriptedMediaSession::set_muted(bool m) {
  commands.push_back(m ? "mute" : "unmute");
  // The command is logged even when refused. Muting needs running audio, and a refusal leaves
  // muted unchanged.
  if (!mute_ok || !audio_active) return false;
  muted = m;
  return true;
}

void ScriptedMediaSession::restart_ice(uint32_t epoch, SdpReply reply) {
  commands.push_back("restart_ice:" + std::to_string(epoch));
  restarted_ = true;
  // Cleared at once, even if the reply is held, so the old descriptions cannot count towards the
  // new connection.
  has_local_ = has_remote_ = false;
  deliver([this, reply = std::move(reply)] {
    reply(restart_offer);
    if (restart_offer.ok()) described(true, false);
  });
}

void ScriptedMediaSession::close() {
  commands.push_back("close");
  closed = true;
}

std::shared_ptr<MediaSession> ScriptedMediaFactory::start(const TurnCredentials&, std::shared_ptr<MediaEvents> events) {
  // A failed start records no session, so last() still returns the earlier one, if there is one.
  if (fail) return nullptr;
  auto s = std::make_shared<ScriptedMediaSession>(std::move(events));
  if (configure) configure(*s);
  sessions.push_back(s);
  return s;
}

// ---- platform and sink ----

bool RecordingPlatform::microphone_available() {
  calls.push_back("microphone_available");
  return microphone;
}
bool RecordingPlatform::telecom_allow(uint8_t stage, const CallIdBytes&) {
  calls.push_back("telecom_allow:" + std::to_string(stage));
  return allow;
}
bool RecordingPlatform::admit_incoming(const CallIdBytes&, std::string_view) {
  calls.push_back("admit_incoming");
  return admit_in;
}
bool RecordingPlatform::accept_incoming(const CallIdBytes&) {
  calls.push_back("accept_incoming");
  return accept;
}
void RecordingPlatform::dismiss_incoming(const CallIdBytes&) { calls.push_back("dismiss_incoming"); }
bool RecordingPlatform::admit_outgoing(const CallIdBytes&, std::string_view) {
  calls.push_back("admit_outgoing");
  return admit_out;
}
bool RecordingPlatform::present_incoming(const CallIdBytes& call_id, std::string_view,
                                         std::function<void(bool)> on_presented) {
  calls.push_back("present_incoming");
  // A refused presentation reaches neither on_present nor on_presented. Otherwise both run before
  // this returns, the hook first.
  if (!present_ok) return false;
  if (on_present) on_present(call_id);
  on_presented(presented);
  return true;
}
bool RecordingPlatform::telecom_activate(const CallIdBytes&) {
  calls.push_back("telecom_activate");
  return activate;
}
void RecordingPlatform::close_call_ui(const CallIdBytes&) { calls.push_back("close_call_ui"); }
bool RecordingPlatform::route_call_audio(const CallIdBytes&) {
  calls.push_back("route_call_audio");
  return route;
}
void RecordingPlatform::release_call_platform(const CallIdBytes&) { calls.push_back("release_call_platform"); }

void RecordingSink::publish(const CallStateView& view) {
  {
    // The lock ends before on_publish runs, because the hook may call views() or phases(), which
    // take the same non-recursive mutex.
    std::lock_guard<std::mutex> g(mu_);
    views_.push_back(view);
  }
  if (on_publish) on_publish(view);
}

std::vector<CallStateView> RecordingSink::views() const {
  std::lock_guard<std::mutex> g(mu_);
  return views_;
}

std::vector<uint8_t> RecordingSink::phases() const {
  std::vector<uint8_t> out;
  // Walks the copy that views() made under its lock, so taking the mutex here as well is not
  // needed.
  for (const auto& v : views()) out.push_back(v.phase);
  return out;
}

}  // namespace talvir::desktop::call::testing
