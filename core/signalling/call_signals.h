#pragma once
// Call signals between the call media and the peer's core: the active-call
// slot, sending (sealed for the peer's verified key, stored durably, posted,
// resent by the call tick), and receiving (checked, opened, stored, queued
// once). The inbox seams receive_call_signal and accept_call_frame and the
// call tick run_call_tick are declared in the folder's handlers.h.
//
// Locks: `call_mutex` is tried by a send and by the tick and waited for by a
// release; the engine lock is taken per engine call and never held across a
// request; the registry mutex is taken last and alone.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/ids.h"
#include "core/bridge/call/frames.h"
#include "core/bridge/call/registry.h"
#include "core/bridge/net/status.h"
#include "mls/durable_record.h"

namespace talvir::core {

class TalvirBridge;

// Signals live at most this long after their first attempt.
inline constexpr uint64_t kSignalLifetimeMs = 60'000;
inline constexpr uint64_t kSignalDelayCapMs = 3'600'000;
inline constexpr uint64_t kCallMutexBusyMs = 120;

// The call media's answer codes of send_signal.
inline constexpr uint8_t kSignalSent = 0;
inline constexpr uint8_t kSignalRetry = 1;
inline constexpr uint8_t kSignalFailed = 2;

struct SignalAnswer {
  uint8_t code = kSignalFailed;
  uint64_t delay_ms = 0;  // meaningful with kSignalRetry only
  bool operator==(const SignalAnswer&) const = default;
};

// A signal as the call media hand it over; the kind is counted from 0.
struct OutgoingCallSignal {
  Bytes call_id;
  Bytes payload;
  uint64_t sequence = 0;
  uint32_t media_epoch = 0;
  uint8_t kind = 0;
};

// One attempt's outcome: sent, or why not. A Retry carries its delay in
// milliseconds here (the relay's advice, or the core's own 120 ms).
struct SignalOutcome {
  bool sent = false;
  net::RelayError error;
  std::optional<uint64_t> retry_ms;

  static SignalOutcome ok() { return SignalOutcome{true, net::RelayError::protocol(), std::nullopt}; }
  static SignalOutcome failed(net::RelayError e);
  static SignalOutcome retry_in(uint64_t ms) { return SignalOutcome{false, net::RelayError::retry(), ms}; }
};

// The active-call slot: false for a call id of another length, a scope that
// is no longer current, or another call already active.
bool claim_call_slot(TalvirBridge& b, const call::CallScopeRef& scope, ByteView call_id);
// Waits for `call_mutex`, stops the call's non-terminal signals (in memory
// and durably), then frees the slot; true when this call was the active one.
bool release_call_slot(TalvirBridge& b, const call::CallScopeRef& scope, ByteView call_id);

// send_signal of the call service: a scope handle without a scope fails.
SignalAnswer send_call_signal_entry(TalvirBridge& b, const call::CallScopeRef& scope, const OutgoingCallSignal& signal,
                                    uint64_t ttl_ms);
SignalAnswer submit_call_signal(TalvirBridge& b, const call::CallScopeRef& scope, const OutgoingCallSignal& signal,
                                bool require_current_attempt, uint64_t ttl_ms);
SignalOutcome send_call_signal(TalvirBridge& b, call::CallScope& scope, const call::CallFrame& frame,
                               bool require_current_attempt, uint64_t ttl_ms);
// Posts the relay frame as it stands; `retry.refresh_used` is spent (and
// stored) before the one repeat after an unauthorised answer.
SignalOutcome post_call_signal(TalvirBridge& b, std::string_view base, std::string_view mailbox,
                               std::string_view delivery_key, ByteView relay_frame, mls::OutboundRetry& retry,
                               uint64_t expires_at_ms);
// The rule after an attempt: at most three, 120 ms then 360 ms apart unless
// the relay advised a delay, never past the signal's expiry.
mls::OutboundRetry next_signal_attempt(mls::OutboundRetry retry, uint64_t expires_at_ms, const SignalOutcome& outcome,
                                       uint64_t now_ms);
SignalAnswer signal_answer_of(const SignalOutcome& outcome);

// True when the sender's id orders before the own id (bytes as unsigned,
// from the first): the device with the higher id sees glare on the other's Offer.
bool glare_wins(const ParticipantId& sender, const ParticipantId& own);

// The call media have started: frames stored meanwhile are queued now.
void enable_calls(TalvirBridge& b);

}  // namespace talvir::core
