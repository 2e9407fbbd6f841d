#pragma once
// Failure reports of calls. Both devices of a call derive one trace id from
// the call id, so their events land in one trace without any id crossing
// between them. Nothing here answers its caller: whether an event is kept is
// the installed reporter's decision.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "failure_event/event.h"
#include "failure_event/trace.h"

namespace talvir::core::call {

// Nothing for a call id that is not 16 bytes, or all zero.
std::optional<failure_event::TraceId> derive_call_trace_id(ByteView call_id);

// Exact comparison of the whole text; anything unknown is internal/internal.
std::pair<failure_event::FailureClass, failure_event::FailureReason> map_call_end_reason(std::string_view reason);

// The steps of a call as the call media report them.
enum class CallStage : uint8_t {
  outgoing_requested,
  incoming_received,
  incoming_presented,
  answer_requested,
  local_description_set,
  remote_description_set,
  ice_connected,
  ice_disconnected,
  audio_focus_granted,
  audio_focus_lost,
  active,
  ended,
  failed,
  fgs_started,
  fgs_stopped,
  platform_failed,
  process_started,
  message_service_started,
  message_service_stopped,
  process_crash,
  process_anr,
  process_native_crash
};
inline constexpr uint8_t kCallStageCount = 22;

enum class CallSide : uint8_t { incoming = 0, outgoing = 1, none = 2 };

// Nothing for a value outside the 22 stages.
std::optional<failure_event::FailureStage> call_stage_event_stage(CallStage stage);

// Ties the call's trace to the user action that asked for it. The link text
// is that action's operation id; anything but 32 + "-" + 16 lower-case hex
// digits reports nothing.
void report_call_trace_event(ByteView call_id, std::optional<std::string_view> link);
// An empty call id reports under a fresh random trace.
void report_call_stage_event(ByteView call_id, CallStage stage, std::optional<std::string_view> reason, CallSide side);

// A span of the call's trace (derived from its call id), linked from the
// thread's open spans and ended on every way out; none for a call id that
// gives no trace.
class CallSpan {
 public:
  CallSpan(ByteView call_id, failure_event::FailureStage stage) {
    if (auto trace = derive_call_trace_id(call_id)) guard_ = failure_event::linked_span_begin(*trace, stage);
  }
  ~CallSpan() { failure_event::linked_span_end(std::move(guard_)); }
  CallSpan(const CallSpan&) = delete;
  CallSpan& operator=(const CallSpan&) = delete;

 private:
  failure_event::LinkedSpanGuard guard_;
};

namespace detail {
void report_store_failure();
}
// A call signal could not be stored durably: a storage/io event on the
// calling thread's trace. The error itself is dropped.
template <class Error>
void report_call_store_failure(Error error) {
  [[maybe_unused]] Error dropped = std::move(error);
  detail::report_store_failure();
}

}  // namespace talvir::core::call
