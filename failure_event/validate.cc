/*
 * Checks serialized failure events against a closed schema and names the first problem found. One
 * line is parsed, then its key set is checked, then that the values are flat, then each value in
 * turn; later steps rely on the earlier ones, so their order matters. A batch is split into lines
 * that go through the same check, up to the first bad one.
 */
#include "failure_event/validate.h"

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"
#include "failure_event/event.h"

namespace talvir::failure_event {
namespace {

using Code = FailureEventCheck::Code;

constexpr std::array<std::string_view, 18> kKnownKeys = {
    "schema",     "trace_id", "span_id",   "parent_span_id", "linked_trace_id", "linked_span_id",
    "call_side",  "stage",    "class",     "reason",         "app_version",     "os",
    "os_version", "unix_ms",  "discarded", "action",         "outcome",         "duration_ms"};
// The other eight known keys are optional. When several are missing, the first in this order is
// the one reported.
constexpr std::array<std::string_view, 10> kRequiredKeys = {
    "schema", "trace_id", "span_id", "stage", "class", "reason", "app_version", "os", "os_version", "unix_ms"};

FailureEventCheck check(Code code, std::string_view key = {}) { return {code, std::string(key)}; }

// An absent value fails as well, so optional keys are tested for presence before the call.
bool text_where(const JsonValue* v, bool (*ok)(std::string_view)) { return v && v->is_string() && ok(v->as_string()); }

bool named(const JsonValue* v, std::span<const std::string_view> names) {
  return v && v->is_string() && std::find(names.begin(), names.end(), v->as_string()) != names.end();
}

// A plain non-negative integer within 64 bits: the parser keeps fractions,
// exponents and larger integers apart as floating point.
bool whole_number(const JsonValue* v) { return v && v->is_integer() && !v->is_negative(); }

}  // namespace

FailureEventCheck validate_failure_event(std::string_view line) {
  auto parsed = parse_json(line);
  if (!parsed.ok() || !parsed->is_object()) return check(Code::NotAnObject);
  const JsonValue& o = *parsed;
  // Unknown keys come first: an unknown key holding an object gives UnknownKey, not NestedValue.
  for (const JsonMember& m : o.members())
    if (std::find(kKnownKeys.begin(), kKnownKeys.end(), m.key) == kKnownKeys.end())
      return check(Code::UnknownKey, m.key);
  for (std::string_view k : kRequiredKeys)
    if (!o.find(k)) return check(Code::MissingKey, k);
  for (const JsonMember& m : o.members())
    if (m.value.is_array() || m.value.is_object()) return check(Code::NestedValue, m.key);

  // The required keys are known to exist from here on, so schema is used without a null check.
  const JsonValue* schema = o.find("schema");
  if (!schema->is_string()) return check(Code::InvalidValue, "schema");
  if (schema->as_string() != kSchema) return check(Code::WrongSchema);
  if (!text_where(o.find("trace_id"), trace_id_parse_hex)) return check(Code::InvalidValue, "trace_id");
  if (!text_where(o.find("span_id"), span_id_parse_hex)) return check(Code::InvalidValue, "span_id");
  if (const JsonValue* p = o.find("parent_span_id"); p && !text_where(p, span_id_parse_hex))
    return check(Code::InvalidValue, "parent_span_id");
  const JsonValue* linked_trace = o.find("linked_trace_id");
  const JsonValue* linked_span = o.find("linked_span_id");
  // The linked ids come as a pair or not at all. A lone linked_span_id is therefore reported under
  // linked_trace_id, the key that is absent.
  if ((linked_trace == nullptr) != (linked_span == nullptr)) return check(Code::InvalidValue, "linked_trace_id");
  if (linked_trace) {
    if (!text_where(linked_trace, trace_id_parse_hex)) return check(Code::InvalidValue, "linked_trace_id");
    if (!text_where(linked_span, span_id_parse_hex)) return check(Code::InvalidValue, "linked_span_id");
  }
  if (const JsonValue* side = o.find("call_side"); side && !named(side, call_side_names()))
    return check(Code::InvalidValue, "call_side");
  if (!named(o.find("stage"), stage_names())) return check(Code::InvalidValue, "stage");
  if (!named(o.find("class"), class_names())) return check(Code::InvalidValue, "class");
  if (!named(o.find("reason"), reason_names())) return check(Code::InvalidValue, "reason");
  if (!named(o.find("os"), os_names())) return check(Code::InvalidValue, "os");
  if (!text_where(o.find("app_version"), is_short_text)) return check(Code::InvalidValue, "app_version");
  if (!text_where(o.find("os_version"), is_short_text)) return check(Code::InvalidValue, "os_version");
  if (!whole_number(o.find("unix_ms"))) return check(Code::InvalidValue, "unix_ms");
  if (const JsonValue* d = o.find("discarded")) {
    // Allowed only on telemetry_discard events; a valid number on another stage is refused under
    // this key. Reading stage as a string relies on the stage check above.
    if (!whole_number(d) || o.find("stage")->as_string() != name_of(FailureStage::telemetry_discard))
      return check(Code::InvalidValue, "discarded");
  }
  if (const JsonValue* a = o.find("action"); a && !named(a, action_names())) return check(Code::InvalidValue, "action");
  if (const JsonValue* out = o.find("outcome"); out && !named(out, outcome_names()))
    return check(Code::InvalidValue, "outcome");
  if (const JsonValue* d = o.find("duration_ms"); d && !whole_number(d))
    return check(Code::InvalidValue, "duration_ms");
  return check(Code::Valid);
}

// An empty or all-blank body is valid. One carriage return before each line feed is dropped, and
// the last line may lack its line feed: "a\r\n\nb" checks "a" and "b".
FailureEventCheck validate_failure_batch(std::string_view body) {
  while (!body.empty()) {
    size_t lf = body.find('\n');
    std::string_view line = body.substr(0, lf);
    // Without a line feed the line took the whole rest, so the body becomes empty and the loop
    // ends; lf + 1 would wrap to 0 and repeat the line forever.
    body = lf == std::string_view::npos ? std::string_view() : body.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (trim_ascii_space(line).empty()) continue;
    auto c = validate_failure_event(line);
    // The result carries the code and key but not which line failed.
    if (!c.valid()) return c;
  }
  return check(Code::Valid);
}

}  // namespace talvir::failure_event
