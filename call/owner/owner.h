#pragma once
// The call owner: one thread that holds every call's state. Other threads only
// post jobs to its queue (through a CallOwnerHandle) and read the published
// view; jobs run one after another, and delayed jobs run at their deadline in
// (deadline, sequence) order unless cancelled.
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/locked.h"
#include "base/rng.h"
#include "call/owner/call_owner.h"
#include "call/owner/handles.h"

namespace talvir::desktop::call {

using core::records::CallOverlayAction;
using core::records::CallPhase;

class OwnerContext;
using OwnerJob = std::function<void(OwnerContext&)>;

// The phase's name as the owner's log lines print it ("Hidden", "Active", …).
std::string_view phase_log_name(CallPhase p);
// 32 lower-case hex digits.
std::string call_id_text(const CallIdBytes& id);
// Exactly 32 characters of 0-9, a-f, A-F.
bool is_call_id_text(std::string_view text);

// A received frame as the call event thread hands it over.
struct CallSignalEvent {
  Bytes scope_key;
  core::call::CallScopeRef scope;
  std::string peer_name;
  Bytes payload;
  CallIdBytes call_id{};
  uint64_t sequence = 0;
  uint32_t media_epoch = 0;
  SignalKind kind = SignalKind::Offer;
  uint64_t received_at_ms = 0;
  bool glare = false;
};

struct SignalLedgerEntry {
  Bytes scope_key;
  CallIdBytes call_id{};
  uint64_t sequence = 0;
  uint64_t time_ms = 0;
  bool received = false;
  SignalKind kind = SignalKind::Offer;
};

// The last 256 frames received or sent, across calls: it remembers which
// calls have ended so that a replayed offer is not presented again.
class SignalLedger {
 public:
  static constexpr size_t kCapacity = 256;
  void push(SignalLedgerEntry e);
  bool end_known(ByteView scope_key, const CallIdBytes& call_id) const;
  void forget_call(ByteView scope_key, const CallIdBytes& call_id);
  void forget_scope(ByteView scope_key);
  const std::deque<SignalLedgerEntry>& entries() const { return entries_; }

 private:
  std::deque<SignalLedgerEntry> entries_;
};

using FrameDigest = std::array<uint8_t, 32>;
// SHA-256 over the wire kind byte, the epoch (4 bytes, big-endian) and the payload.
FrameDigest frame_digest(SignalKind kind, uint32_t media_epoch, ByteView payload);

struct CallRecord {
  CallIdBytes call_id{};
  uint64_t instance = 0;
  bool outgoing = false;
  ScopeHolder scope;
  std::string peer_name;
  uint64_t sent_seq = 0;
  uint64_t received_seq = 0;
  uint32_t media_epoch = 0;
  std::deque<FrameDigest> seen_digests;  // at most 64
  std::optional<std::string> grant;
  std::optional<std::string> remote_offer_sdp;
  std::optional<MonoTime> deadline;
  uint64_t allowance_ms = 60'000;
  std::optional<uint64_t> timer;
  std::optional<MonoTime> timer_deadline;
  uint64_t timer_generation = 0;
  std::shared_ptr<MediaSession> session;
  std::vector<CallCandidate> pending_local_candidates;
  std::vector<CallCandidate> pending_remote_candidates;
  bool local_description_sent = false;
  bool remote_description_applied = false;
  bool ice_connected = false;
  bool description_pending = false;
  bool muted = false;
  bool local_candidates_done_pending = false;
  bool remote_candidates_done_pending = false;
  bool answered = false;
  bool audio_started = false;
  bool ice_restarted = false;
  bool restart_requested = false;
  bool ringing_sent = false;
  bool activation_started = false;
  CallPhase phase = CallPhase::Hidden;
};
inline constexpr size_t kSeenDigestsMax = 64;

// The state shared outside the owner thread: the end request and the view.
// Lock order: view, then end request.
struct CallShared {
  Locked<std::optional<std::string>> end_request{"call end request"};
  Locked<CallStateView> view{"call view"};
};

struct OwnerMessage {
  struct Run {
    OwnerJob job;
  };
  struct RunAt {
    OwnerJob job;
    uint64_t sequence = 0;
    MonoTime deadline;
  };
  struct CancelJob {
    uint64_t sequence = 0;
  };
  std::variant<Run, RunAt, CancelJob> msg;
};

struct OwnerQueue {
  explicit OwnerQueue(const Clock& c) : clock(c) {}
  const Clock& clock;
  Channel<OwnerMessage> channel;
  Locked<uint64_t> next_sequence{"call owner sequence"};
};

// Cheap to copy; every thread that acts on a call holds one.
class CallOwnerHandle final : public desktop::CallOwner {
 public:
  CallOwnerHandle(std::shared_ptr<OwnerQueue> q, std::shared_ptr<CallShared> s)
      : queue_(std::move(q)), shared_(std::move(s)) {}

  void post_job(OwnerJob job) const;
  // Returns the job's sequence number, for cancel_job.
  uint64_t post_after(std::chrono::milliseconds delay, OwnerJob job) const;
  void cancel_job(uint64_t sequence) const;

  // The page's and the notification's overlay actions (code from
  // parse_call_overlay_action). A missing or malformed id posts nothing.
  void post_action(CallOverlayAction action, std::optional<std::string> call_id) const;
  // An action the core queued itself: it applies to the open call.
  void post_core_action(CallOverlayAction action) const;
  void post_outgoing_requested(Bytes scope_key, core::call::CallScopeRef scope, std::string peer_name,
                               std::optional<std::string> trace_link) const;
  // reply(true) once the owner has taken the frame.
  void post_incoming_frame(CallSignalEvent event, std::function<void(bool)> reply) const;
  void post_scope_destroyed(Bytes scope_key) const;
  void post_process_lost() const;

  CallStateView snapshot_call_state() const;
  std::optional<std::string> end_request() const;

  void post(CallOverlayAction action, std::optional<std::string> call_id) override {
    post_action(action, std::move(call_id));
  }
  CallStateView snapshot() override { return snapshot_call_state(); }
  void process_lost() override { post_process_lost(); }
  bool process_lost_and_wait(std::chrono::milliseconds limit) override;

 private:
  std::shared_ptr<OwnerQueue> queue_;
  std::shared_ptr<CallShared> shared_;
};

struct OwnerDeps {
  std::shared_ptr<CallService> service;
  std::shared_ptr<CallMediaFactory> media;
  std::shared_ptr<CallPlatform> platform;
  std::shared_ptr<CallEventSink> sink;
  const Clock* clock = &SystemClock::instance();
  Rng* rng = &OsRng::instance();
};

// The owner's context and queue loop. Touched by the owner thread alone (or,
// without a thread, by whoever drives it).
class OwnerContext {
 public:
  OwnerContext(OwnerDeps deps, std::shared_ptr<CallOwnerHandle> handle, std::shared_ptr<OwnerQueue> q,
               std::shared_ptr<CallShared> shared);

  // One pass without waiting: the due delayed jobs, then at most one message.
  // False when nothing ran and nothing was queued.
  bool turn();
  // Passes until nothing is due and the queue is empty.
  void run_until_idle();
  // The owner thread's body: until its queue is closed and empty (when the
  // process stops its kept threads, close_queue).
  void run_until_closed();
  // From any thread.
  void close_queue() { queue_->channel.close(); }
  std::optional<MonoTime> next_deadline() const;
  size_t pending_delayed() const { return pending_.size() - cancelled_.size(); }

  const std::optional<CallRecord>& call() const { return call_; }
  const SignalLedger& ledger() const { return ledger_; }
  const std::set<CallIdBytes>& retry_scheduled() const { return retry_scheduled_; }
  const std::map<CallIdBytes, uint64_t>& retry_attempts() const { return retry_attempts_; }
  const CallOwnerHandle& handle() const { return *handle_; }

  // Jobs (run on the owner thread).
  void on_overlay_action(CallOverlayAction action, std::optional<std::string> call_id);
  void on_outgoing_requested(Bytes scope_key, core::call::CallScopeRef scope, std::string peer_name,
                             std::optional<std::string> trace_link);
  void on_incoming_frame(CallSignalEvent e, const std::function<void(bool)>& reply);
  void on_scope_destroyed(const Bytes& scope_key);
  void on_process_lost();
  void on_presentation_result(uint64_t instance, const CallIdBytes& id, bool presented);
  void on_offer_created(uint64_t instance, const CallIdBytes& id, const std::string& grant,
                        const Result<std::string, std::string>& result);
  void on_answer_created(uint64_t instance, const CallIdBytes& id, const Result<std::string, std::string>& r);
  void on_answer_applied(uint64_t instance, const CallIdBytes& id, uint32_t epoch,
                         const std::optional<std::string>& error);
  void on_restart_offer_created(uint64_t instance, const CallIdBytes& id, uint32_t epoch,
                                const Result<std::string, std::string>& r);
  void on_restart_answer_created(uint64_t instance, const CallIdBytes& id, uint32_t epoch,
                                 const Result<std::string, std::string>& r);
  void on_local_candidate(uint64_t instance, const CallIdBytes& id, CallCandidate c);
  void on_local_candidates_done(uint64_t instance, const CallIdBytes& id);
  void on_connected(uint64_t instance, const CallIdBytes& id);
  void on_connection_lost(uint64_t instance, const CallIdBytes& id, bool failed);
  void on_media_failed(uint64_t instance, const CallIdBytes& id);
  void on_call_timer(uint64_t instance, const CallIdBytes& id, uint64_t generation, const std::string& reason);
  void on_deferred_offer(CallSignalEvent e);
  void dismiss_call_overlay(std::string_view call_id);

 private:
  void handle_message(OwnerMessage m);
  bool run_due();
  void run_job(OwnerJob& job);
  uint64_t now_unix_ms() const;
  bool matches(uint64_t instance, const CallIdBytes& id) const;
  CallSide side(const CallRecord& r) const;
  void report_stage(const CallRecord& r, CallStage stage, std::optional<std::string_view> reason = std::nullopt);
  void report_stage(CallStage stage) { report_stage(*call_, stage); }
  void publish_call_state(CallPhase phase, std::string message);
  void publish_view(CallStateView v);
  uint64_t ms_until(std::optional<MonoTime> t) const;
  uint64_t time_left(const CallRecord& r) const;
  SignalKind local_end_kind(const CallRecord& r) const;
  SignalKind timer_end_kind(const CallRecord& r) const;

  // Ending and timers.
  void end_call(std::string_view reason, std::optional<SignalKind> kind, bool skip_frame = false);
  void fail_call(uint64_t instance, std::string_view reason);
  void arm_call_timer(uint64_t ms, std::string reason);
  void cancel_call_timer(CallRecord& r);

  // Signals.
  void on_call_signal(const CallSignalEvent& e);
  bool send_call_frame(CallRecord& r, SignalKind kind, Bytes payload, uint32_t epoch);
  bool send_with_retries(const ScopeHolder& scope, const OutgoingSignal& sig, MonoTime deadline,
                         std::optional<std::string> stop_for);
  void reply_busy(const ScopeHolder& scope, const CallIdBytes& call_id);

  // Roads.
  void confirm_outgoing_call();
  void apply_remote_answer(const CallSignalEvent& e);
  void enter_connecting();
  void activate_call_media();
  void mark_call_active();
  void on_incoming_offer(const CallSignalEvent& e);
  void defer_incoming_offer(const CallSignalEvent& e);
  void clean_up_offer(const CallSignalEvent& e);
  void answer_incoming_call();
  void toggle_mute();
  std::shared_ptr<MediaEvents> make_media_events(const CallRecord& r);

  // Candidates and reconnection.
  void send_candidates(std::vector<CallCandidate> list, bool end);
  void flush_local_candidates();
  void on_remote_candidates(const CallSignalEvent& e);
  void apply_remote_candidates();
  void start_ice_restart();
  void on_restart_request();
  void on_restart_offer(const CallSignalEvent& e);

  OwnerDeps deps_;
  const Clock& clock_;
  std::shared_ptr<CallOwnerHandle> handle_;
  std::shared_ptr<OwnerQueue> queue_;
  std::shared_ptr<CallShared> shared_;
  std::optional<CallRecord> call_;
  SignalLedger ledger_;
  std::set<CallIdBytes> retry_scheduled_;
  std::map<CallIdBytes, uint64_t> retry_attempts_;
  uint64_t call_counter_ = 0;
  std::map<std::pair<MonoTime, uint64_t>, OwnerJob> pending_;
  std::unordered_set<uint64_t> cancelled_;
};

// Starts "talvir-desktop-call-owner" with a fresh context.
std::shared_ptr<CallOwnerHandle> new_call_owner(OwnerDeps deps);
// The same context without a thread: the caller drives it with turn().
struct ManualCallOwner {
  std::unique_ptr<OwnerContext> context;
  std::shared_ptr<CallOwnerHandle> handle;
};
ManualCallOwner new_manual_call_owner(OwnerDeps deps);

}  // namespace talvir::desktop::call
