#pragma once
// The failure event record: how one span of one trace ended. Written as one
// compact JSON line; absent optional members are left out, never null.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace talvir::failure_event {

enum class FailureClass : uint8_t { network, storage, protocol, input, internal, chain, ok };
inline constexpr uint8_t kFailureClassCount = 7;

enum class FailureOutcome : uint8_t {
  sent,
  pending,
  failed,
  received,
  unavailable,
  created,
  joined,
  refused_by_owner,
  no_network,
  invalid_input,
  unknown
};
inline constexpr uint8_t kFailureOutcomeCount = 11;

enum class FailureReason : uint8_t {
  transport,
  retry_later,
  rejected,
  mailbox_silent,
  io,
  crypto,
  codec,
  storage_unavailable,
  attachment_unreadable,
  invalid_invite_code,
  invite_not_found,
  invalid_nickname,
  internal,
  enclosing_stage,
  queue_overflow,
  rate_limited,
  stale,
  none,
  call_media_failed,
  call_expired,
  call_telecom_denied,
  call_permission_denied,
  call_busy,
  call_cancelled,
  call_declined,
  call_ended,
  call_remote_ended,
  call_storage_failed,
  call_transport_failed,
  call_scope_destroyed,
  call_no_answer,
  call_incompatible,
  call_process_lost,
  call_superseded
};
inline constexpr uint8_t kFailureReasonCount = 34;

enum class FailureStage : uint8_t {
  bridge_dispatch,
  background_tick,
  auth_token,
  relay_outbox_send,
  relay_inbox_fetch,
  relay_health_probe,
  mailbox_revocation,
  parcel_revocation,
  parcel_open,
  parcel_put_part,
  parcel_commit,
  parcel_fetch,
  snapshot_write,
  snapshot_restore,
  feed_write,
  pending_flush,
  user_action_result,
  state_transition,
  telemetry_discard,
  call_action_linked,
  call_outgoing_requested,
  call_incoming_received,
  call_incoming_presented,
  call_answer_requested,
  call_local_description_set,
  call_remote_description_set,
  call_ice_connected,
  call_ice_disconnected,
  call_audio_focus_granted,
  call_audio_focus_lost,
  call_active,
  call_ended,
  call_failed,
  call_signal_send,
  call_signal_receive,
  call_grant,
  call_turn,
  call_fgs_started,
  call_fgs_stopped,
  call_platform_failed,
  call_process_started,
  call_message_service_started,
  call_message_service_stopped,
  call_process_crash,
  call_process_anr,
  call_process_native_crash
};
inline constexpr uint8_t kFailureStageCount = 46;

// Codes 0..70; 70 is `unknown`. The k-th dispatched action maps to its code.
using FailureAction = uint8_t;
inline constexpr uint8_t kFailureActionCount = 71;

enum class FailureOs : uint8_t { linux_os, windows, macos, android, ios, other };
enum class FailureCallSide : uint8_t { outgoing, incoming };

std::string_view name_of(FailureClass v);
std::string_view name_of(FailureOutcome v);
std::string_view name_of(FailureReason v);
std::string_view name_of(FailureStage v);
std::string_view name_of(FailureOs v);
std::string_view name_of(FailureCallSide v);
std::string_view action_name(FailureAction code);  // "unknown" past the table

// Every value's name, indexed by its code.
std::span<const std::string_view> class_names();
std::span<const std::string_view> outcome_names();
std::span<const std::string_view> reason_names();
std::span<const std::string_view> stage_names();
std::span<const std::string_view> action_names();
std::span<const std::string_view> os_names();
std::span<const std::string_view> call_side_names();

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

inline constexpr std::string_view kSchema = "talvir.failure.event.v1";
extern const std::string_view kAppVersion;

struct FailureEvent {
  std::string schema;
  std::string trace_id;
  std::string span_id;
  std::optional<std::string> parent_span_id;
  std::optional<std::string> linked_trace_id;
  std::optional<std::string> linked_span_id;
  std::optional<FailureCallSide> call_side;
  FailureStage stage = FailureStage::bridge_dispatch;
  FailureClass cls = FailureClass::ok;
  FailureReason reason = FailureReason::none;
  std::string app_version;
  FailureOs os = FailureOs::linux_os;
  std::string os_version;
  uint64_t unix_ms = 0;
  std::optional<uint64_t> discarded;
  std::optional<FailureAction> action;
  std::optional<FailureOutcome> outcome;
  std::optional<uint64_t> duration_ms;
  bool operator==(const FailureEvent&) const = default;
};

// Stamped with `clock`'s wall time (0 before the epoch).
FailureEvent build_failure_event(const TraceId& trace, const SpanId& span, const std::optional<SpanId>& parent,
                                 FailureStage stage, FailureClass cls, FailureReason reason,
                                 const Clock& clock = SystemClock::instance());
std::optional<FailureEvent> build_discard_event(FailureClass cls, FailureReason reason, uint64_t count,
                                                const Clock& clock = SystemClock::instance());
std::string write_failure_event(const FailureEvent& e);
// One event as an object (any member order, unknown keys skipped, a repeated
// key refused, null for an absent optional member) or as the array of its 18
// values in declaration order. Checks no text forms: that is the validation's.
Result<FailureEvent, JsonError> read_failure_event(ByteView bytes);
Result<FailureEvent, JsonError> read_failure_event(std::string_view text);

// Ids and short texts.
std::optional<TraceId> trace_id_random();
std::optional<SpanId> span_id_random();
std::optional<TraceId> trace_id_from_bytes(const std::array<uint8_t, 16>& b);
bool trace_id_parse_hex(std::string_view text);
bool span_id_parse_hex(std::string_view text);
bool is_short_text(std::string_view text);
std::string sanitize_short_text(std::string_view text);
std::string os_version();
// The kernel release file's bytes as `os_version` gives them.
std::string os_version_from_release(std::string_view raw);

}  // namespace talvir::failure_event
