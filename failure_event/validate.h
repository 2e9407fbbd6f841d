#pragma once
// The admission check of a serialized failure event: the text is read back
// as plain JSON and held against the published form of an event, so that a
// line damaged on disk or a value outside the lists never leaves the machine.
// Callers only tell `Valid` from the rest; the key is never shown or stored.
#include <cstdint>
#include <string>
#include <string_view>

namespace talvir::failure_event {

struct FailureEventCheck {
  enum class Code : uint8_t { NotAnObject, UnknownKey, MissingKey, InvalidValue, NestedValue, WrongSchema, Valid };
  Code code = Code::Valid;
  std::string key;  // UnknownKey, MissingKey, InvalidValue, NestedValue

  bool valid() const { return code == Code::Valid; }
  bool operator==(const FailureEventCheck&) const = default;
};

// One line without its line feed. Where a key repeats, its last value counts.
FailureEventCheck validate_failure_event(std::string_view line);
// Valid when every non-blank line is (an empty body too); else the first
// line's check that is not.
FailureEventCheck validate_failure_batch(std::string_view body);

}  // namespace talvir::failure_event
