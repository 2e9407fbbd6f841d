#pragma once
// Scripted handles for the call owner: a call service with fixed answers that
// records every request, media sessions that answer with fixed SDP and report
// candidates, connectivity, loss and failure on command, and a recording
// platform and sink. Not thread-safe unless said: the owner calls them from
// one thread, and tests look at them between its passes.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "call/owner/handles.h"

namespace talvir::desktop::call::testing {

struct SentSignal {
  OutgoingSignal signal;
  uint64_t time_left_ms = 0;
  SendOutcome outcome;
  MonoTime at;
};

struct StageReport {
  CallStage stage;
  std::string reason;
  CallSide side;
};

class ScriptedCallService final : public CallService {
 public:
  explicit ScriptedCallService(const Clock& clock) : clock_(&clock) {}

  // Answers. The queues are used first, front to back; then the fixed answer.
  std::deque<bool> capability_queue;
  bool capability = true;
  std::optional<RealtimeGrant> grant = RealtimeGrant{"grant-1", 60'000};
  std::function<std::optional<RealtimeGrant>(const CallIdBytes&)> on_request_grant;
  std::optional<RealtimeGrant> validation = RealtimeGrant{"", 60'000};
  std::function<std::optional<RealtimeGrant>(const CallIdBytes&)> on_validate;
  std::optional<TurnCredentials> turn = default_turn();
  bool claim_ok = true;
  // Default: every send is Sent.
  std::function<SendOutcome(const OutgoingSignal&, uint64_t time_left_ms)> on_send;
  // Runs after each send_signal has its outcome (the duet delivers from here).
  std::function<void(const ScopeHolder&, const SentSignal&)> after_send;

  // What the owner asked.
  std::vector<SentSignal> sends;
  std::vector<StageReport> stages;
  std::vector<std::optional<std::string>> trace_links;
  int capability_calls = 0;
  int validate_calls = 0;
  std::vector<CallIdBytes> releases;
  std::optional<CallIdBytes> active_call;  // the claimed slot

  static TurnCredentials default_turn();
  std::vector<SignalKind> sent_kinds() const;
  bool has_stage(CallStage s) const;

  void report_stage(const ScopeHolder&, const CallIdBytes&, CallStage stage, std::optional<std::string_view> reason,
                    CallSide side) override;
  void report_trace_link(const ScopeHolder&, const CallIdBytes&, std::optional<std::string_view> link) override;
  bool ensure_capability(const ScopeHolder& scope) override;
  std::optional<RealtimeGrant> request_grant(const ScopeHolder& scope, const CallIdBytes& call_id) override;
  std::optional<RealtimeGrant> validate_grant(const ScopeHolder& scope, const CallIdBytes& call_id,
                                              ByteView grant) override;
  std::optional<TurnCredentials> turn_credentials(const ScopeHolder& scope, const CallIdBytes& call_id,
                                                  ByteView grant) override;
  bool claim_call(const ScopeHolder& scope, const CallIdBytes& call_id) override;
  bool release_call(const ScopeHolder& scope, const CallIdBytes& call_id) override;
  SendOutcome send_signal(const ScopeHolder& scope, const OutgoingSignal& signal, uint64_t time_left_ms) override;

 private:
  const Clock* clock_;
};

inline constexpr std::string_view kScriptedOffer = "v=0\r\no=scripted offer\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";
inline constexpr std::string_view kScriptedAnswer = "v=0\r\no=scripted answer\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n";

class ScriptedMediaSession final : public MediaSession {
 public:
  explicit ScriptedMediaSession(std::shared_ptr<MediaEvents> e) : events(std::move(e)) {}

  std::shared_ptr<MediaEvents> events;
  // Answers.
  Result<std::string, std::string> offer = std::string(kScriptedOffer);
  Result<std::string, std::string> answer = std::string(kScriptedAnswer);
  Result<std::string, std::string> restart_offer = std::string(kScriptedOffer);
  std::optional<std::string> apply_error;
  bool add_ok = true;
  bool audio_ok = true;
  bool mute_ok = true;
  // Behaviour: single candidates reported before the first offer's reply,
  // "done" after each of our own descriptions (offer, answer, restart offer;
  // never after applying the peer's), "connected" once both descriptions are
  // held (after a restart too, unless reconnect is off).
  int candidates_before_offer = 0;
  bool report_done = false;
  bool connect_when_both = false;
  bool reconnect = true;
  // Keep description replies until release_replies().
  bool hold_replies = false;

  // What the owner did.
  std::vector<std::string> commands;
  std::vector<CallCandidate> added;
  int end_of_candidates_calls = 0;
  bool audio_active = false;
  bool muted = false;
  bool closed = false;

  // Reports on command, as the media thread would make them.
  void emit_candidate(CallCandidate c) { events->on_local_candidate(std::move(c)); }
  void emit_done() { events->on_local_candidates_done(); }
  void connect() { events->on_connected(); }
  void lose(bool failed) { events->on_connection_lost(failed); }
  void fail(std::string error) { events->on_media_failed(std::move(error)); }
  void release_replies();

  void create_offer(SdpReply reply) override;
  void accept_offer(std::string sdp, SdpReply reply) override;
  void apply_answer(std::string sdp, DoneReply reply) override;
  bool add_candidates(const CallCandidate& candidate) override;
  void end_of_candidates() override;
  bool start_audio(bool active) override;
  bool set_muted(bool muted) override;
  void restart_ice(uint32_t epoch, SdpReply reply) override;
  void close() override;

 private:
  void deliver(std::function<void()> f);
  void described(bool local, bool remote);
  bool has_local_ = false;
  bool has_remote_ = false;
  bool restarted_ = false;
  bool offered_ = false;
  std::vector<std::function<void()>> held_;
};

class ScriptedMediaFactory final : public CallMediaFactory {
 public:
  bool fail = false;
  // Applied to each new session before the owner sees it.
  std::function<void(ScriptedMediaSession&)> configure;
  std::vector<std::shared_ptr<ScriptedMediaSession>> sessions;
  std::shared_ptr<ScriptedMediaSession> last() const { return sessions.empty() ? nullptr : sessions.back(); }

  std::shared_ptr<MediaSession> start(const TurnCredentials& credentials, std::shared_ptr<MediaEvents> events) override;
};

class RecordingPlatform final : public CallPlatform {
 public:
  bool microphone = true;
  bool allow = true;
  bool admit_in = true;
  bool accept = true;
  bool admit_out = true;
  bool present_ok = true;
  bool presented = true;
  bool activate = true;
  bool route = true;
  // Called on each presentation before on_presented.
  std::function<void(const CallIdBytes&)> on_present;
  std::vector<std::string> calls;

  bool microphone_available() override;
  bool telecom_allow(uint8_t stage, const CallIdBytes&) override;
  bool admit_incoming(const CallIdBytes&, std::string_view) override;
  bool accept_incoming(const CallIdBytes&) override;
  void dismiss_incoming(const CallIdBytes&) override;
  bool admit_outgoing(const CallIdBytes&, std::string_view) override;
  bool present_incoming(const CallIdBytes& call_id, std::string_view, std::function<void(bool)> on_presented) override;
  bool telecom_activate(const CallIdBytes&) override;
  void close_call_ui(const CallIdBytes&) override;
  bool route_call_audio(const CallIdBytes&) override;
  void release_call_platform(const CallIdBytes&) override;
};

// Thread-safe: the owner thread publishes while a test reads.
class RecordingSink final : public CallEventSink {
 public:
  std::function<void(const CallStateView&)> on_publish;
  void publish(const CallStateView& view) override;
  std::vector<CallStateView> views() const;
  std::vector<uint8_t> phases() const;

 private:
  mutable std::mutex mu_;
  std::vector<CallStateView> views_;
};

}  // namespace talvir::desktop::call::testing
