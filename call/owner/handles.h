#pragma once
// The seams of the call owner: the five handles it is built with and the
// media session it drives. The owner calls all of them on its own thread;
// none may block for long (a media session's waiting operations at most 5 s).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "core/bridge/call/frames.h"
#include "core/bridge/call/registry.h"
#include "core/bridge/call/trace.h"
#include "core/bridge/records/events.h"

namespace talvir::desktop::call {

using core::call::CallCandidate;
using core::call::CallIdBytes;
using core::call::CallSide;
using core::call::CallStage;
using core::records::CallStateView;

// The owner's numbering of frame kinds: the wire kind minus one.
enum class SignalKind : uint8_t {
  Offer = 0,
  Ringing = 1,
  Answer = 2,
  Ice = 3,
  Decline = 4,
  Busy = 5,
  Cancel = 6,
  Hangup = 7,
  RestartRequest = 8,
};
inline bool is_end_kind(SignalKind k) { return k >= SignalKind::Decline && k <= SignalKind::Hangup; }
std::string_view signal_kind_name(SignalKind k);  // "Offer", "Ringing", …
std::string_view signal_wire_name(SignalKind k);  // "OFFER", "RINGING", …
// Nothing for a wire kind outside 1..9.
std::optional<SignalKind> signal_kind_from_wire(uint8_t wire);

// The open call's scope: its 48-byte key, and the core's handle when there is
// one. Every service operation that needs the handle fails without it.
struct ScopeHolder {
  Bytes key;
  core::call::CallScopeRef scope;
};

struct RealtimeGrant {
  std::string grant;
  uint64_t ttl_ms = 0;
};

struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  SecretBytes password;
};

struct OutgoingSignal {
  Bytes payload;
  CallIdBytes call_id{};
  uint64_t sequence = 0;
  uint32_t media_epoch = 0;
  SignalKind kind = SignalKind::Offer;
};

struct SendOutcome {
  enum class Kind : uint8_t { Sent = 0, RetryAfter = 1, Failed = 2 };
  Kind kind = Kind::Failed;
  uint64_t retry_after_ms = 0;
  static SendOutcome sent() { return {Kind::Sent, 0}; }
  static SendOutcome retry_after(uint64_t ms) { return {Kind::RetryAfter, ms}; }
  static SendOutcome failed() { return {Kind::Failed, 0}; }
};
std::string_view send_outcome_name(SendOutcome::Kind k);  // "Sent", "RetryAfter", "Failed"

// The core's call signalling, as the owner reaches it.
class CallService {
 public:
  virtual ~CallService() = default;
  virtual void report_stage(const ScopeHolder& scope, const CallIdBytes& call_id, CallStage stage,
                            std::optional<std::string_view> reason, CallSide side) = 0;
  virtual void report_trace_link(const ScopeHolder& scope, const CallIdBytes& call_id,
                                 std::optional<std::string_view> link) = 0;
  virtual bool ensure_capability(const ScopeHolder& scope) = 0;
  virtual std::optional<RealtimeGrant> request_grant(const ScopeHolder& scope, const CallIdBytes& call_id) = 0;
  virtual std::optional<RealtimeGrant> validate_grant(const ScopeHolder& scope, const CallIdBytes& call_id,
                                                      ByteView grant) = 0;
  virtual std::optional<TurnCredentials> turn_credentials(const ScopeHolder& scope, const CallIdBytes& call_id,
                                                          ByteView grant) = 0;
  virtual bool claim_call(const ScopeHolder& scope, const CallIdBytes& call_id) = 0;
  virtual bool release_call(const ScopeHolder& scope, const CallIdBytes& call_id) = 0;
  virtual SendOutcome send_signal(const ScopeHolder& scope, const OutgoingSignal& signal, uint64_t time_left_ms) = 0;
};

// What one call's media session reports back; the owner's side posts a job
// per report, tagged with the call it belongs to.
class MediaEvents {
 public:
  virtual ~MediaEvents() = default;
  virtual void on_local_candidate(CallCandidate candidate) = 0;
  virtual void on_local_candidates_done() = 0;
  virtual void on_connected() = 0;
  virtual void on_connection_lost(bool failed) = 0;
  virtual void on_media_failed(std::string error) = 0;
};

// One call's media thread, driven by commands. Description replies arrive
// later on the media thread; the switches answer within 5 s.
class MediaSession {
 public:
  using SdpReply = std::function<void(Result<std::string, std::string>)>;
  using DoneReply = std::function<void(std::optional<std::string> error)>;
  virtual ~MediaSession() = default;
  virtual void create_offer(SdpReply reply) = 0;
  virtual void accept_offer(std::string sdp, SdpReply reply) = 0;
  virtual void apply_answer(std::string sdp, DoneReply reply) = 0;
  virtual bool add_candidates(const CallCandidate& candidate) = 0;
  virtual void end_of_candidates() = 0;
  virtual bool start_audio(bool active) = 0;
  virtual bool set_muted(bool muted) = 0;
  virtual void restart_ice(uint32_t epoch, SdpReply reply) = 0;
  virtual void close() = 0;
};

class CallMediaFactory {
 public:
  virtual ~CallMediaFactory() = default;
  // Null when no session could be started.
  virtual std::shared_ptr<MediaSession> start(const TurnCredentials& credentials,
                                              std::shared_ptr<MediaEvents> events) = 0;
};

// Microphone, ringing, the incoming-call notification and the window.
class CallPlatform {
 public:
  virtual ~CallPlatform() = default;
  virtual bool microphone_available() = 0;
  virtual bool telecom_allow(uint8_t stage, const CallIdBytes& call_id) = 0;
  virtual bool admit_incoming(const CallIdBytes& call_id, std::string_view peer_name) = 0;
  virtual bool accept_incoming(const CallIdBytes& call_id) = 0;
  virtual void dismiss_incoming(const CallIdBytes& call_id) = 0;
  virtual bool admit_outgoing(const CallIdBytes& call_id, std::string_view peer_name) = 0;
  // Calls on_presented once (possibly before returning) unless it returns false.
  virtual bool present_incoming(const CallIdBytes& call_id, std::string_view peer_name,
                                std::function<void(bool presented)> on_presented) = 0;
  virtual bool telecom_activate(const CallIdBytes& call_id) = 0;
  virtual void close_call_ui(const CallIdBytes& call_id) = 0;
  virtual bool route_call_audio(const CallIdBytes& call_id) = 0;
  virtual void release_call_platform(const CallIdBytes& call_id) = 0;
};

// The page: every published view goes here.
class CallEventSink {
 public:
  virtual ~CallEventSink() = default;
  virtual void publish(const CallStateView& view) = 0;
};

struct NotificationTexts {
  std::string title;
  std::string answer_label;
  std::string decline_label;
};

// The incoming-call notification's texts in the current language.
class CallNotifier {
 public:
  virtual ~CallNotifier() = default;
  virtual NotificationTexts incoming_call_texts() = 0;
};

}  // namespace talvir::desktop::call
