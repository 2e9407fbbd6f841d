/*
 * Turns call steps, end reasons and store failures into failure events for the installed reporter.
 * The link and stage reports take the same path: check the input, get a trace id, draw a random
 * span id, build an event without a parent and submit it. A step that cannot give its value ends
 * the report silently, so callers have no error to handle. A store failure goes through a span on
 * the calling thread instead, and so joins whatever trace is open there.
 */
#include "core/bridge/call/trace.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/labels.h"
#include "crypto/hash.h"
#include "failure_event/trace.h"

namespace talvir::core::call {
namespace fe = failure_event;
namespace {

using fe::FailureClass;
using fe::FailureReason;
using fe::FailureStage;

struct EndReason {
  std::string_view text;
  FailureClass cls;
  FailureReason reason;
};

// Class ok with a reason of its own marks an ordinary end such as busy or declined; the rows from
// "expired" on carry a failure class. The texts are unique, so row order does not affect the
// lookup.
constexpr EndReason kEndReasons[] = {
    {"", FailureClass::ok, FailureReason::none},
    {"none", FailureClass::ok, FailureReason::none},
    {"busy", FailureClass::ok, FailureReason::call_busy},
    {"ended", FailureClass::ok, FailureReason::call_ended},
    {"local_ended", FailureClass::ok, FailureReason::call_ended},
    {"remote_ended", FailureClass::ok, FailureReason::call_remote_ended},
    {"declined", FailureClass::ok, FailureReason::call_declined},
    {"cancelled", FailureClass::ok, FailureReason::call_cancelled},
    {"no_answer", FailureClass::ok, FailureReason::call_no_answer},
    {"superseded", FailureClass::ok, FailureReason::call_superseded},
    {"scope_destroyed", FailureClass::ok, FailureReason::call_scope_destroyed},
    {"expired", FailureClass::network, FailureReason::call_expired},
    {"transport_failed", FailureClass::network, FailureReason::call_transport_failed},
    {"storage_failed", FailureClass::storage, FailureReason::call_storage_failed},
    {"incompatible", FailureClass::protocol, FailureReason::call_incompatible},
    {"media_failed", FailureClass::internal, FailureReason::call_media_failed},
    {"process_lost", FailureClass::internal, FailureReason::call_process_lost},
    {"telecom_denied", FailureClass::internal, FailureReason::call_telecom_denied},
    {"permission_denied", FailureClass::internal, FailureReason::call_permission_denied},
};

// Indexed by the numeric value of CallStage, so the order must be that of the enum: entry 6
// answers ice_connected, whose value is 6. A stage added to one list alone shifts those after it.
// Too many entries fail to compile, but too few compile and leave zero values at the end.
constexpr std::array<FailureStage, kCallStageCount> kStageEvents = {
    FailureStage::call_outgoing_requested,
    FailureStage::call_incoming_received,
    FailureStage::call_incoming_presented,
    FailureStage::call_answer_requested,
    FailureStage::call_local_description_set,
    FailureStage::call_remote_description_set,
    FailureStage::call_ice_connected,
    FailureStage::call_ice_disconnected,
    FailureStage::call_audio_focus_granted,
    FailureStage::call_audio_focus_lost,
    FailureStage::call_active,
    FailureStage::call_ended,
    FailureStage::call_failed,
    FailureStage::call_fgs_started,
    FailureStage::call_fgs_stopped,
    FailureStage::call_platform_failed,
    FailureStage::call_process_started,
    FailureStage::call_message_service_started,
    FailureStage::call_message_service_stopped,
    FailureStage::call_process_crash,
    FailureStage::call_process_anr,
    FailureStage::call_process_native_crash,
};

}  // namespace

std::optional<fe::TraceId> derive_call_trace_id(ByteView call_id) {
  if (call_id.size() != 16 || std::all_of(call_id.begin(), call_id.end(), [](uint8_t b) { return b == 0; }))
    return std::nullopt;
  // The label goes in before the call id, which sets this hash apart from a plain hash of the id.
  // Changing the label, the order or the cut to 16 bytes would give another id than the peer
  // device derives and split the call's trace.
  auto digest = crypto::Sha256().update(as_bytes(labels::kCallTraceLabel)).update(call_id).finish();
  std::array<uint8_t, 16> first;
  std::memcpy(first.data(), digest.data(), first.size());
  return fe::trace_id_from_bytes(first);
}

std::pair<FailureClass, FailureReason> map_call_end_reason(std::string_view reason) {
  for (const EndReason& r : kEndReasons)
    if (r.text == reason) return {r.cls, r.reason};
  // Unknown text is not dropped: "Busy" ends up here and is still reported, as an internal
  // failure.
  return {FailureClass::internal, FailureReason::internal};
}

std::optional<FailureStage> call_stage_event_stage(CallStage stage) {
  auto i = static_cast<size_t>(stage);
  // A cast can put any uint8_t into the enum, so 22 and above must be turned away before indexing.
  if (i >= kStageEvents.size()) return std::nullopt;
  return kStageEvents[i];
}

void report_call_trace_event(ByteView call_id, std::optional<std::string_view> link) {
  // An absent link becomes empty text, which has no dash and returns just below.
  std::string_view text = link.value_or("");
  size_t dash = text.find('-');
  if (dash == std::string_view::npos) return;
  // Cut at the first dash; a further dash stays in the span part, which then fails the hex check.
  std::string_view linked_trace = text.substr(0, dash), linked_span = text.substr(dash + 1);
  if (!fe::trace_id_parse_hex(linked_trace) || !fe::span_id_parse_hex(linked_span)) return;
  auto trace = derive_call_trace_id(call_id);
  if (!trace) return;
  auto span = fe::span_id_random();
  if (!span) return;
  auto e = fe::build_failure_event(*trace, *span, std::nullopt, FailureStage::call_action_linked, FailureClass::ok,
                                   FailureReason::none);
  e.call_side = fe::FailureCallSide::outgoing;
  // The views point into the caller's text, so the event takes copies of its own.
  e.linked_trace_id = std::string(linked_trace);
  e.linked_span_id = std::string(linked_span);
  (void)fe::submit_to_installed(std::move(e));
}

void report_call_stage_event(ByteView call_id, CallStage stage, std::optional<std::string_view> reason, CallSide side) {
  auto event_stage = call_stage_event_stage(stage);
  if (!event_stage) return;
  // Only an empty id gets a random trace. A non-empty id that is all zero or of the wrong length
  // drops the event.
  auto trace = call_id.empty() ? fe::trace_id_random() : derive_call_trace_id(call_id);
  if (!trace) return;
  auto span = fe::span_id_random();
  if (!span) return;
  // Class and reason follow the reason text, not the stage: even CallStage::failed without a
  // reason is reported as ok/none.
  auto [cls, why] = map_call_end_reason(reason.value_or(""));
  auto e = fe::build_failure_event(*trace, *span, std::nullopt, *event_stage, cls, why);
  // CallSide::none matches neither line and leaves the side as it was built.
  if (side == CallSide::incoming) e.call_side = fe::FailureCallSide::incoming;
  if (side == CallSide::outgoing) e.call_side = fe::FailureCallSide::outgoing;
  (void)fe::submit_to_installed(std::move(e));
}

void detail::report_store_failure() {
  // The failure is recorded on the innermost open span, so it must fall between enter and exit.
  // Under an open span this one becomes a child; otherwise it forms a trace of its own.
  auto g = fe::span_enter(FailureStage::feed_write);
  fe::report_failure(FailureClass::storage, FailureReason::io);
  fe::span_exit(g);
}

}  // namespace talvir::core::call
