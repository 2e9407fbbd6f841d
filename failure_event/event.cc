/*
 * Builds failure event records, writes them as one JSON object and reads them back. The name
 * tables tie the parts together: a value's code is its position in its table, the writer turns
 * codes into names, and the reader turns names back into codes. Builders take raw id bytes and
 * store them as hex text, and they reduce version strings to a short plain alphabet before storing
 * them. Reading runs through a field table whose positions select the member to fill. The id and
 * short-text checks are separate functions that neither the writer nor the reader calls.
 */
#include "failure_event/event.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/hex.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/rng.h"

namespace talvir::failure_event {
namespace {

// Position is the enumerator's numeric value, so order matters here and in the tables below:
// "storage" at index 1 stands for FailureClass::storage. The same strings serve writing and
// reading, so changing one changes both the output and what read_failure_event matches against.
constexpr std::string_view kClassNames[] = {"network", "storage", "protocol", "input", "internal", "chain", "ok"};
constexpr std::string_view kOutcomeNames[] = {"sent",        "pending",       "failed", "received",
                                              "unavailable", "created",       "joined", "refused_by_owner",
                                              "no_network",  "invalid_input", "unknown"};
// A name is unique only within its own table. "internal" is code 12 here but code 4 among the
// classes, and "call_ended" is 25 here but 31 among the stages, so a code means nothing without
// its table.
constexpr std::string_view kReasonNames[] = {"transport",
                                             "retry_later",
                                             "rejected",
                                             "mailbox_silent",
                                             "io",
                                             "crypto",
                                             "codec",
                                             "storage_unavailable",
                                             "attachment_unreadable",
                                             "invalid_invite_code",
                                             "invite_not_found",
                                             "invalid_nickname",
                                             "internal",
                                             "enclosing_stage",
                                             "queue_overflow",
                                             "rate_limited",
                                             "stale",
                                             "none",
                                             "call_media_failed",
                                             "call_expired",
                                             "call_telecom_denied",
                                             "call_permission_denied",
                                             "call_busy",
                                             "call_cancelled",
                                             "call_declined",
                                             "call_ended",
                                             "call_remote_ended",
                                             "call_storage_failed",
                                             "call_transport_failed",
                                             "call_scope_destroyed",
                                             "call_no_answer",
                                             "call_incompatible",
                                             "call_process_lost",
                                             "call_superseded"};
// Follows FailureStage entry by entry. An insertion in the middle has to go to the same place in
// the enum, because a mismatch would shift the name of each later stage.
constexpr std::string_view kStageNames[] = {"bridge_dispatch",
                                            "background_tick",
                                            "auth_token",
                                            "relay_outbox_send",
                                            "relay_inbox_fetch",
                                            "relay_health_probe",
                                            "mailbox_revocation",
                                            "parcel_revocation",
                                            "parcel_open",
                                            "parcel_put_part",
                                            "parcel_commit",
                                            "parcel_fetch",
                                            "snapshot_write",
                                            "snapshot_restore",
                                            "feed_write",
                                            "pending_flush",
                                            "user_action_result",
                                            "state_transition",
                                            "telemetry_discard",
                                            "call_action_linked",
                                            "call_outgoing_requested",
                                            "call_incoming_received",
                                            "call_incoming_presented",
                                            "call_answer_requested",
                                            "call_local_description_set",
                                            "call_remote_description_set",
                                            "call_ice_connected",
                                            "call_ice_disconnected",
                                            "call_audio_focus_granted",
                                            "call_audio_focus_lost",
                                            "call_active",
                                            "call_ended",
                                            "call_failed",
                                            "call_signal_send",
                                            "call_signal_receive",
                                            "call_grant",
                                            "call_turn",
                                            "call_fgs_started",
                                            "call_fgs_stopped",
                                            "call_platform_failed",
                                            "call_process_started",
                                            "call_message_service_started",
                                            "call_message_service_stopped",
                                            "call_process_crash",
                                            "call_process_anr",
                                            "call_process_native_crash"};
// Actions have no enum behind them: FailureAction is a bare number, and this order alone gives a
// code its name. "toggle_consent" is 0 and "select_language" is 13. An insertion before the end
// renumbers what follows it, and "unknown" has to keep the index that action_name falls back to.
constexpr std::string_view kActionNames[] = {"toggle_consent",
                                             "tap_create_group",
                                             "tap_join_group",
                                             "tap_channel_plus_one",
                                             "toggle_menu",
                                             "menu_home",
                                             "menu_settings",
                                             "open_about",
                                             "open_legal",
                                             "toggle_delete_key_enabled",
                                             "toggle_screen_protection_disabled",
                                             "navigate_back",
                                             "close_overlay",
                                             "select_language",
                                             "set_group_name",
                                             "set_group_size",
                                             "set_group_lifetime",
                                             "submit_create_group",
                                             "submit_create_channel",
                                             "set_pending_channel_details",
                                             "open_group_settings",
                                             "save_group_settings",
                                             "set_own_avatar",
                                             "set_own_nickname",
                                             "generate_group_invite",
                                             "save_invite",
                                             "open_consent_info",
                                             "select_entity_by_index",
                                             "open_groups_list",
                                             "open_membership_list",
                                             "open_channels_list",
                                             "open_channel_block",
                                             "request_entity_removal",
                                             "confirm_entity_removal",
                                             "tap_note",
                                             "tap_priority_all",
                                             "tap_priority_count",
                                             "long_tap_participant",
                                             "tap_participant",
                                             "long_tap_self_slot",
                                             "request_remove_participant",
                                             "confirm_remove_participant",
                                             "request_leave_group",
                                             "confirm_leave_group",
                                             "submit_join_by_code",
                                             "submit_join_by_code_named",
                                             "poll_pending_invites",
                                             "send_file",
                                             "send_files",
                                             "send_priority_file",
                                             "send_priority_files",
                                             "save_attachment",
                                             "cancel_attachment",
                                             "request_attachment_again",
                                             "send_message",
                                             "voice_call",
                                             "mark_dialog_read",
                                             "set_dialog_draft",
                                             "toggle_chat_message_expanded",
                                             "toggle_chat_message_selected",
                                             "cancel_chat_selection",
                                             "request_delete_chat_selection",
                                             "confirm_delete_chat_selection",
                                             "toggle_priority_recipient",
                                             "set_priority_draft",
                                             "cancel_priority_compose",
                                             "send_priority",
                                             "acknowledge_priority",
                                             "send_channel_priority",
                                             "set_participant_block",
                                             "unknown"};
}  // namespace

// Stands outside the unnamed namespaces because the header declares it extern. That earlier
// declaration gives the constant external linkage, which a const at namespace scope would
// otherwise lack.
const std::string_view kAppVersion = TALVIR_VERSION_TEXT;

namespace {

// FailureOs names its first value linux_os, but the text in the record is "linux". These two
// tables follow the order of FailureOs and FailureCallSide.
constexpr std::string_view kOsNames[] = {"linux", "windows", "macos", "android", "ios", "other"};
constexpr std::string_view kCallSideNames[] = {"outgoing", "incoming"};
// Stops the build when a table and its count constant disagree in size, which would let a valid
// code index past the end. Only sizes are compared: two swapped names would still pass, so order
// has to be kept by hand.
static_assert(std::size(kClassNames) == kFailureClassCount);
static_assert(std::size(kOutcomeNames) == kFailureOutcomeCount);
static_assert(std::size(kReasonNames) == kFailureReasonCount);
static_assert(std::size(kStageNames) == kFailureStageCount);
static_assert(std::size(kActionNames) == kFailureActionCount);

// Plain ASCII ranges, independent of the locale. Bytes from 0x80 up fail whether char is signed or
// not, so no part of a multi-byte UTF-8 character is accepted.
bool is_short_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

// Used to refuse ids made of zero bytes only. Stops at the first nonzero byte; an empty range
// counts as all zero.
bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

// Gives a verdict only and hands back no decoded bytes. The text must have exactly `len` digits,
// in lowercase, with at least one that is not '0'. With `len` 16, fifteen zeros and an "a" pass,
// while sixteen zeros fail, as does the same id with a capital "A".
bool parse_hex_id(std::string_view t, size_t len) {
  if (t.size() != len) return false;
  bool nonzero = false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    if (c != '0') nonzero = true;
  }
  // Matches the rule the byte-based functions apply through all_zero: an all-zero id is no id.
  return nonzero;
}

}  // namespace

// These overloads index without a range check, so the value has to be a declared enumerator. One
// cast from an arbitrary number could read past the table. The views returned point at static text
// and need no owner.
std::string_view name_of(FailureClass v) { return kClassNames[static_cast<uint8_t>(v)]; }
std::string_view name_of(FailureOutcome v) { return kOutcomeNames[static_cast<uint8_t>(v)]; }
std::string_view name_of(FailureReason v) { return kReasonNames[static_cast<uint8_t>(v)]; }
std::string_view name_of(FailureStage v) { return kStageNames[static_cast<uint8_t>(v)]; }
std::string_view name_of(FailureOs v) { return kOsNames[static_cast<uint8_t>(v)]; }
std::string_view name_of(FailureCallSide v) { return kCallSideNames[static_cast<uint8_t>(v)]; }
std::string_view action_name(FailureAction code) {
  // FailureAction can hold 71 to 255 as well, so the range is checked here, unlike in name_of.
  // Code 200 gives "unknown", the entry at index 70; an event written with 200 therefore reads
  // back with 70 and no longer compares equal.
  return code < kFailureActionCount ? kActionNames[code] : kActionNames[70];
}

// Each span covers a static array, so it stays valid for the whole run and carries the table's
// size with it.
std::span<const std::string_view> class_names() { return kClassNames; }
std::span<const std::string_view> outcome_names() { return kOutcomeNames; }
std::span<const std::string_view> reason_names() { return kReasonNames; }
std::span<const std::string_view> stage_names() { return kStageNames; }
std::span<const std::string_view> action_names() { return kActionNames; }
std::span<const std::string_view> os_names() { return kOsNames; }
std::span<const std::string_view> call_side_names() { return kCallSideNames; }

// Drawn from the system generator's pooled block, as other ids are: a
// received message opens several spans, and a generator call per id cost
// more than the rest of the span. Still unpredictable, so that no id tells
// the report endpoint anything of another.
std::optional<TraceId> trace_id_random() {
  TraceId t;
  OsRng::instance().fill(t);
  // An all-zero id is refused, not redrawn, so callers have to handle an empty result.
  // build_discard_event passes it on by building no event.
  if (all_zero(t.data(), t.size())) return std::nullopt;
  return t;
}
std::optional<SpanId> span_id_random() {
  SpanId s;
  OsRng::instance().fill(s);
  if (all_zero(s.data(), s.size())) return std::nullopt;
  return s;
}
std::optional<TraceId> trace_id_from_bytes(const std::array<uint8_t, 16>& b) {
  // Otherwise the bytes are taken over unchanged, so the same input gives the same trace id each
  // time.
  if (all_zero(b.data(), b.size())) return std::nullopt;
  return b;
}

// Two digits for each byte: 32 for the 16 bytes of a TraceId, 16 for the 8 bytes of a SpanId
// below.
bool trace_id_parse_hex(std::string_view text) { return parse_hex_id(text, 32); }
bool span_id_parse_hex(std::string_view text) { return parse_hex_id(text, 16); }

bool is_short_text(std::string_view text) {
  // The limit of 32 is the same one sanitize_short_text cuts at; the two have to change together,
  // or sanitized text could fail this check.
  if (text.empty() || text.size() > 32) return false;
  for (char c : text)
    if (!is_short_char(c)) return false;
  return true;
}

// Drops unfit characters instead of replacing them, so the parts around them join up: "1.2 beta"
// becomes "1.2beta". The result passes is_short_text for any input, including the "unknown"
// returned when nothing is left.
std::string sanitize_short_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Counts characters kept, not characters read, so dropped ones do not use up the 32 places.
    if (out.size() == 32) break;
    if (is_short_char(c)) out += c;
  }
  return out.empty() ? "unknown" : out;
}

std::string os_version_from_release(std::string_view s) {
  // Malformed UTF-8 rejects the text as a whole. Filtering alone would keep its ASCII bytes and
  // present the remains as a version.
  if (!is_valid_utf8(s)) return "unknown";
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  // Covers empty and whitespace-only input. Without this return, substr would be called with npos
  // as its start and throw std::out_of_range.
  if (b == std::string::npos) return "unknown";
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  // `e` is the index of the last character kept, hence the + 1. For "6.8.0" followed by a newline,
  // b is 0 and e is 4, which gives a length of 5.
  return sanitize_short_text(s.substr(b, e - b + 1));
}

// The function-local static is initialized once even when several threads arrive together. A
// failed read is kept too: "unknown" then stays for the rest of the process. Callers get their own
// copy.
std::string os_version() {
  // Read once: the running kernel does not change under the process, and
  // every received message's outcome event asks for it.
  static const std::string version = [] {
    std::ifstream f("/proc/sys/kernel/osrelease", std::ios::binary);
    // Where this path does not exist, as on systems without procfs, the version is "unknown" and
    // the event is still built.
    if (!f) return std::string("unknown");
    std::stringstream ss;
    // Reads up to the end of the stream instead of asking for a size first, since procfs files
    // commonly report a size of zero. If nothing is read, the failure flag is set on `ss` and not
    // on `f`; the empty string then turns into "unknown" in os_version_from_release.
    ss << f.rdbuf();
    if (f.bad()) return std::string("unknown");
    return os_version_from_release(ss.str());
  }();
  return version;
}

// Fills the members that every event has, apart from `os`, which keeps its default. The linked
// ids, call side, action, outcome, duration and discard count stay empty for the caller to set
// afterwards. The ids are encoded as given: an all-zero one is not refused here.
FailureEvent build_failure_event(const TraceId& trace, const SpanId& span, const std::optional<SpanId>& parent,
                                 FailureStage stage, FailureClass cls, FailureReason reason, const Clock& clock) {
  FailureEvent e;
  e.schema = std::string(kSchema);
  e.trace_id = hex_encode(trace);
  e.span_id = hex_encode(span);
  // Without a parent the member stays empty, and the writer then leaves the key out.
  if (parent) e.parent_span_id = hex_encode(*parent);
  // Makes the stored version satisfy is_short_text whatever the build's version text contains.
  e.app_version = sanitize_short_text(kAppVersion);
  e.os_version = os_version();
  const int64_t ms = clock.wall_ms();
  // The clamp comes before the cast because a negative value would wrap: -1 would become
  // 18446744073709551615, a time far in the future.
  e.unix_ms = ms < 0 ? 0 : static_cast<uint64_t>(ms);
  e.stage = stage;
  e.cls = cls;
  e.reason = reason;
  return e;
}

// The event gets a trace of its own and has no parent, so it is not tied to the traces of the
// events it counts. Returns nothing if either id comes out empty.
std::optional<FailureEvent> build_discard_event(FailureClass cls, FailureReason reason, uint64_t count,
                                                const Clock& clock) {
  auto t = trace_id_random();
  if (!t) return std::nullopt;
  auto s = span_id_random();
  if (!s) return std::nullopt;
  auto e = build_failure_event(*t, *s, std::nullopt, FailureStage::telemetry_discard, cls, reason, clock);
  // A count of 0 still sets the optional, and the writer tests for presence, so "discarded" then
  // appears with the value 0.
  e.discarded = count;
  return e;
}

// Emits the members in the order in which FailureEvent declares them. Stored strings go out as
// they are, with no check of their form, while enum values and the action go out by name, so they
// have to be valid for name_of.
std::string write_failure_event(const FailureEvent& e) {
  JsonWriter w(128);
  w.begin_object();
  // This helper and the next convert the value to one text type and one number type before w.field
  // sees it, so std::string members and table names take the same route.
  auto text = [&](std::string_view k, std::string_view v) { w.field(k, v); };
  auto number = [&](std::string_view k, uint64_t v) { w.field(k, v); };
  text("schema", e.schema);
  text("trace_id", e.trace_id);
  text("span_id", e.span_id);
  // Tests whether the optional holds a value, not what the value is: an empty string or a zero
  // would still be written.
  if (e.parent_span_id) text("parent_span_id", *e.parent_span_id);
  if (e.linked_trace_id) text("linked_trace_id", *e.linked_trace_id);
  if (e.linked_span_id) text("linked_span_id", *e.linked_span_id);
  if (e.call_side) text("call_side", name_of(*e.call_side));
  text("stage", name_of(e.stage));
  // The member is `cls` because `class` is a C++ keyword; the key in the record is "class".
  text("class", name_of(e.cls));
  text("reason", name_of(e.reason));
  text("app_version", e.app_version);
  text("os", name_of(e.os));
  text("os_version", e.os_version);
  number("unix_ms", e.unix_ms);
  if (e.discarded) number("discarded", *e.discarded);
  if (e.action) text("action", action_name(*e.action));
  if (e.outcome) text("outcome", name_of(*e.outcome));
  if (e.duration_ms) number("duration_ms", *e.duration_ms);
  // The object has to be closed before take() hands over the text, or the closing brace would be
  // missing.
  w.end_object();
  return w.take();
}

namespace {

// The position in this table is the index that `read` switches on in read_failure_event. "stage"
// is entry 7 and is handled by case 7, so an insertion or a swap here needs the cases renumbered.
// The entries marked Optional are exactly those that FailureEvent holds in a std::optional.
constexpr JsonField kEventFields[] = {
    {"schema"},
    {"trace_id"},
    {"span_id"},
    {"parent_span_id", JsonPresence::Optional},
    {"linked_trace_id", JsonPresence::Optional},
    {"linked_span_id", JsonPresence::Optional},
    {"call_side", JsonPresence::Optional},
    {"stage"},
    {"class"},
    {"reason"},
    {"app_version"},
    {"os"},
    {"os_version"},
    {"unix_ms"},
    {"discarded", JsonPresence::Optional},
    {"action", JsonPresence::Optional},
    {"outcome", JsonPresence::Optional},
    {"duration_ms", JsonPresence::Optional},
};
constexpr JsonRecordSpec kEventSpec{"FailureEvent", kEventFields};

// Casts the index found in `names` straight to E, which is right only while the table and the enum
// share one order. Index 1 in kClassNames becomes FailureClass::storage. For actions E is uint8_t
// itself, and 71 entries fit in it.
template <class E>
Result<E, JsonError> read_enum(const JsonReader& r, const JsonValue& v, std::span<const std::string_view> names) {
  TALVIR_TRY(i, r.enumeration(v, names));
  return static_cast<E>(i);
}

}  // namespace

// Parses the whole text first, then lets r.record call `read` for the fields. The first error ends
// the work and is returned in place of the event, so a caller never sees one that is partly
// filled.
Result<FailureEvent, JsonError> read_failure_event(std::string_view text) {
  TALVIR_TRY(v, parse_json(text));
  const JsonReader r = JsonReader::stored();
  // Starts from the defaults, so a member that `read` is not called for keeps them: optionals stay
  // empty.
  FailureEvent e;
  // The target is assigned only after the value has been read successfully. The helpers and `read`
  // capture by reference, which is sound because they are used only within this call.
  auto text_into = [&](std::string& out, const JsonValue& x) -> Result<void, JsonError> {
    TALVIR_TRY(s, r.string(x));
    out = std::move(s);
    return {};
  };
  auto optional_text_into = [&](std::optional<std::string>& out, const JsonValue& x) -> Result<void, JsonError> {
    TALVIR_TRY(s, r.optional_string(&x));
    out = std::move(s);
    return {};
  };
  auto optional_number_into = [&](std::optional<uint64_t>& out, const JsonValue& x) -> Result<void, JsonError> {
    TALVIR_TRY(n, r.optional_u64(&x));
    out = n;
    return {};
  };
  // `i` is a position in kEventFields, not a position in the input, which is why the members of an
  // object may come in any order.
  auto read = [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    switch (i) {
      case 0: return text_into(e.schema, x);
      case 1: return text_into(e.trace_id, x);
      case 2: return text_into(e.span_id, x);
      case 3: return optional_text_into(e.parent_span_id, x);
      case 4: return optional_text_into(e.linked_trace_id, x);
      case 5: return optional_text_into(e.linked_span_id, x);
      // r.optional wraps the enum lookup so that null leaves the side empty instead of being
      // looked up as a name. Cases 15 and 16 do the same.
      case 6: {
        TALVIR_TRY(
            side, r.optional(&x, [&](const JsonValue& y) { return read_enum<FailureCallSide>(r, y, kCallSideNames); }));
        e.call_side = side;
        return {};
      }
      // Stage, class, reason and os are plain members, so their names go directly to read_enum,
      // with no route for an empty value.
      case 7: {
        TALVIR_TRY(stage, read_enum<FailureStage>(r, x, kStageNames));
        e.stage = stage;
        return {};
      }
      case 8: {
        TALVIR_TRY(cls, read_enum<FailureClass>(r, x, kClassNames));
        e.cls = cls;
        return {};
      }
      case 9: {
        TALVIR_TRY(reason, read_enum<FailureReason>(r, x, kReasonNames));
        e.reason = reason;
        return {};
      }
      case 10: return text_into(e.app_version, x);
      case 11: {
        TALVIR_TRY(os, read_enum<FailureOs>(r, x, kOsNames));
        e.os = os;
        return {};
      }
      case 12: return text_into(e.os_version, x);
      case 13: {
        TALVIR_TRY(ms, r.u64(x));
        e.unix_ms = ms;
        return {};
      }
      case 14: return optional_number_into(e.discarded, x);
      // The code comes from the name's position, so it lies between 0 and 70 and action_name can
      // give the same name back.
      case 15: {
        TALVIR_TRY(action,
                   r.optional(&x, [&](const JsonValue& y) { return read_enum<FailureAction>(r, y, kActionNames); }));
        e.action = action;
        return {};
      }
      case 16: {
        TALVIR_TRY(outcome,
                   r.optional(&x, [&](const JsonValue& y) { return read_enum<FailureOutcome>(r, y, kOutcomeNames); }));
        e.outcome = outcome;
        return {};
      }
      // Stands for index 17, "duration_ms", the last of the 18 fields. A new table entry without
      // its own case would also land here and overwrite the duration.
      default: return optional_number_into(e.duration_ms, x);
    }
  };
  // `e` is returned only after the whole record has been accepted, since an error can still turn
  // up after some members are filled.
  TALVIR_TRY_VOID(r.record(v, kEventSpec, read));
  return e;
}

Result<FailureEvent, JsonError> read_failure_event(ByteView bytes) {
  // Views the bytes as characters without copying them. The event returned owns its strings, so
  // the buffer need not outlive the call.
  return read_failure_event(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace talvir::failure_event
