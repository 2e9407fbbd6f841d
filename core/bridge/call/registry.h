#pragma once
// The call registry: the queue of call events between the core and the call
// media, and the device's single active-call slot. Events stay at the front
// until taken by their own sequence, so a consumer that dies mid-event gets the
// same event again.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/ids.h"
#include "core/bridge/call/frames.h"
#include "mls/durable_record.h"

namespace talvir::core::call {

// One outbound signal of a scope between its attempts. Once the signal's
// packet is stored durably, the stored retry state wins over this copy.
struct PendingSignal {
  CallIdBytes call_id{};
  uint64_t expires_at_ms = 0;  // Unix ms after which it is no longer sent
  mls::OutboundRetry retry;
};

struct CallScope {
  CallScope(GroupId g, ParticipantId local, ParticipantId peer)
      : group_id(g), local_participant_id(local), peer_participant_id(peer) {}
  const GroupId group_id;
  const ParticipantId local_participant_id;
  const ParticipantId peer_participant_id;
  std::mutex send_mu;
  std::map<std::string, PendingSignal> send_map;

  bool same_ids(const GroupId& g, const ParticipantId& l, const ParticipantId& p) const {
    return group_id == g && local_participant_id == l && peer_participant_id == p;
  }
  bool same_ids(const CallScope& o) const {
    return same_ids(o.group_id, o.local_participant_id, o.peer_participant_id);
  }
};
using CallScopeRef = std::shared_ptr<CallScope>;

CallScopeRef new_call_scope(const GroupId& g, const ParticipantId& local, const ParticipantId& peer);
// group id ‖ local id ‖ peer id, 48 bytes.
Bytes call_scope_key(const CallScope& s);

struct CallSignal {
  Bytes call_id;
  Bytes peer_id;
  Bytes payload;
  uint64_t sequence = 0;
  uint32_t media_epoch = 0;
  uint8_t kind = 0;  // frame kind minus one
  bool operator==(const CallSignal&) const = default;
};

// The call media's form of a parsed frame, and back: none unless both ids
// are 16 bytes. The kind is not range-checked here; the frame writer refuses
// kinds outside 1..9.
CallSignal call_frame_into_message(CallFrame frame);
std::optional<CallFrame> call_signal_from_wire(CallSignal signal);

struct TapRequest {
  std::string peer_name;
  std::optional<std::string> op_id;
  CallScopeRef scope;
};
struct FrameEvent {
  CallSignal signal;
  std::string peer_name;
  CallScopeRef scope;
  bool glare = false;
};
struct ScopeDestroyed {
  CallScopeRef scope;
};
struct OverlayAction {
  uint8_t action = 0;
};
using CallEventBody = std::variant<TapRequest, FrameEvent, ScopeDestroyed, OverlayAction>;

struct CallEvent {
  std::optional<Bytes> durable_key;
  CallEventBody body;
  uint64_t sequence = 0;
};

struct WaitedEvent {
  CallEventBody body;
  uint64_t sequence = 0;
};

// What peek and take answer for a front event with the asked sequence: its
// durable key, itself optional.
using FrontKey = std::optional<std::optional<Bytes>>;

inline constexpr std::chrono::milliseconds kMaxCallWait{30'000};

class CallRegistry {
 public:
  uint64_t queue_call_event(CallEventBody body);
  uint64_t queue_call_event_once(CallEventBody body, Bytes durable_key);
  void queue_scope_destroyed(const GroupId& g, const std::optional<ParticipantId>& peer);
  std::optional<CallIdBytes> active_call_id_for_scope(const GroupId& g, const ParticipantId& local,
                                                      const ParticipantId& peer) const;
  bool claim_active_call(CallScopeRef scope, const CallIdBytes& call_id);
  bool release_active_call(const GroupId& g, const ParticipantId& local, const ParticipantId& peer,
                           const CallIdBytes& call_id);
  // Both waits keep their time on `clock`.
  std::optional<WaitedEvent> wait_call_event(std::chrono::milliseconds timeout,
                                             const Clock& clock = SystemClock::instance());
  FrontKey peek_call_event_key(uint64_t sequence) const;
  FrontKey take_call_event(uint64_t sequence);
  // None at once while calls are disabled; otherwise waits at most 30 s.
  std::optional<WaitedEvent> wait_call_event_capped(uint64_t ms, bool calls_enabled,
                                                    const Clock& clock = SystemClock::instance());
  size_t queued() const;
  // Every wait for an event, now and later, returns at once.
  void end_waits();

 private:
  uint64_t next_sequence_locked();
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<CallEvent> events_;
  bool waits_ended_ = false;
  uint64_t last_sequence_ = 0;
  CallScopeRef active_scope_;
  CallIdBytes active_call_id_{};
};

}  // namespace talvir::core::call
