/*
 * Checks the event reader, writer, builder and validators against one event that exists both as
 * JSON text, from line(), and as a struct, from sample(). Most table cases change that text in one
 * spot, so a failure points at one rule. The reader and the validator differ: the reader skips an
 * unknown member, takes null for an optional one, leaves the schema text alone and refuses a
 * repeated key, while the validator refuses the first three and lets the last of the repeated keys
 * count. Built events have to pass both.
 */
#include <gtest/gtest.h>

#include "base/hex.h"
#include "failure_event/event.h"
#include "failure_event/validate.h"

namespace talvir::failure_event {
namespace event_test {

// 32 and 16 lowercase hex digits, neither all zero: the validator refuses a trace id in upper case
// and either id when it is all zeros.
constexpr std::string_view kT = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kS = "fedcba9876543210";

// A written event of each required member and the optional ones given.
std::string line(std::string_view extra = {}, std::string_view stage = "relay_outbox_send") {
  // Written without spaces and in a fixed order, because the tests below find and replace exact
  // pieces of this text. The extra members go last, so a test can also repeat a key that is
  // already there. A value changed here has to change in sample() too.
  std::string s = "{\"schema\":\"talvir.failure.event.v1\",\"trace_id\":\"" + std::string(kT) + "\",\"span_id\":\"" +
                  std::string(kS) + "\",\"stage\":\"" + std::string(stage) +
                  "\",\"class\":\"network\",\"reason\":\"transport\",\"app_version\":\"0.3.28\",\"os\":\"linux\","
                  "\"os_version\":\"6.1.0-18-amd64\",\"unix_ms\":1700000000000";
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}";
}

// The struct that reading line() has to give. The os member isn't set, so the equality checks rely
// on a new event comparing equal to one read with "linux".
FailureEvent sample() {
  FailureEvent e;
  e.schema = std::string(kSchema);
  e.trace_id = std::string(kT);
  e.span_id = std::string(kS);
  e.stage = FailureStage::relay_outbox_send;
  e.cls = FailureClass::network;
  e.reason = FailureReason::transport;
  e.app_version = "0.3.28";
  e.os_version = "6.1.0-18-amd64";
  e.unix_ms = 1700000000000;
  return e;
}

TEST(ReadFailureEvent, Table) {
  FailureEvent with_outcome = sample();
  with_outcome.outcome = FailureOutcome::failed;
  FailureEvent with_side = sample();
  with_side.call_side = FailureCallSide::incoming;
  struct Case {
    std::string text;
    std::optional<FailureEvent> want;  // none: refused
  } cases[] = {
      {line(), sample()},
      // Reverse order, an unknown member, outcome given as null.
      {"{\"unix_ms\":1700000000000,\"os_version\":\"6.1.0-18-amd64\",\"os\":\"linux\",\"app_version\":\"0.3.28\","
       "\"reason\":\"transport\",\"class\":\"network\",\"stage\":\"relay_outbox_send\",\"extra\":[1,{}],"
       "\"outcome\":null,\"span_id\":\"" +
           std::string(kS) + "\",\"trace_id\":\"" + std::string(kT) + "\",\"schema\":\"talvir.failure.event.v1\"}",
       sample()},
      {" \t" + line("\"outcome\":\"failed\"") + "\r\n", with_outcome},
      // An enumeration as an object with its name as the only key.
      {line("\"outcome\":{\"failed\":null}"), with_outcome},
      {line("\"call_side\":\"incoming\""), with_side},
      {line("\"duration_ms\":null"), sample()},
      // The 18 values in declaration order.
      {"[\"talvir.failure.event.v1\",\"" + std::string(kT) + "\",\"" + std::string(kS) +
           "\",null,null,null,\"incoming\",\"relay_outbox_send\",\"network\",\"transport\",\"0.3.28\",\"linux\","
           "\"6.1.0-18-amd64\",1700000000000,null,null,null,null]",
       with_side},
      {"[\"talvir.failure.event.v1\",\"" + std::string(kT) + "\",\"" + std::string(kS) +
           "\",null,null,null,null,\"relay_outbox_send\",\"network\",\"transport\",\"0.3.28\",\"linux\","
           "\"6.1.0-18-amd64\",1700000000000,null,null,null]",
       std::nullopt},
      {"[\"talvir.failure.event.v1\",\"" + std::string(kT) + "\",\"" + std::string(kS) +
           "\",null,null,null,null,\"relay_outbox_send\",\"network\",\"transport\",\"0.3.28\",\"linux\","
           "\"6.1.0-18-amd64\",1700000000000,null,null,null,null,null]",
       std::nullopt},
      // The reader does not check the schema text.
      {[] {
         std::string s = line();
         s.replace(s.find("v1"), 2, "v9");
         return s;
       }(),
       [] {
         auto e = sample();
         e.schema = "talvir.failure.event.v9";
         return e;
       }()},
      {[] {
         std::string s = line();
         s.erase(s.find(",\"unix_ms\""), 26);
         return s;
       }(),
       std::nullopt},
      {line("\"class\":\"network\""), std::nullopt},  // a repeated key
      {[] {
         std::string s = line();
         s.replace(s.find("\"network\""), 9, "\"OK\"");
         return s;
       }(),
       std::nullopt},
      {line("\"outcome\":\"FAILED\""), std::nullopt},
      {[] {
         std::string s = line();
         s.replace(s.find("1700000000000"), 13, "-1");
         return s;
       }(),
       std::nullopt},
      {line() + " x", std::nullopt},
      {line() + line(), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_failure_event(c.text);
    if (!c.want) {
      EXPECT_FALSE(got.ok()) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().to_string();
    EXPECT_EQ(*got, *c.want) << c.text;
  }
}

TEST(ReadFailureEvent, BuiltEventsReadBackEqual) {
  auto t = trace_id_random();
  auto s = span_id_random();
  ASSERT_TRUE(t && s);
  // The span id also fills the optional third argument, and the fields set below add more optional
  // members, so the round trip covers more than the required ones. Both link ids are set, since
  // the validator refuses a linked span without its linked trace.
  auto e = build_failure_event(*t, *s, *s, FailureStage::call_active, FailureClass::ok, FailureReason::none);
  e.linked_trace_id = hex_encode(*t);
  e.linked_span_id = hex_encode(*s);
  e.call_side = FailureCallSide::outgoing;
  e.action = 70;
  e.outcome = FailureOutcome::unknown;
  // Zero has to come back as a present 0, not as an absent member; the discard event's count of 0
  // below checks the same.
  e.duration_ms = 0;
  for (const auto& ev : {e, *build_discard_event(FailureClass::storage, FailureReason::stale, 0)}) {
    auto back = read_failure_event(write_failure_event(ev));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, ev);
    EXPECT_TRUE(validate_failure_event(write_failure_event(ev)).valid()) << write_failure_event(ev);
  }
}

TEST(BuildFailureEvent, StampedWithItsClocksWallTime) {
  auto t = trace_id_random();
  auto s = span_id_random();
  ASSERT_TRUE(t && s);
  // A wall time before 1970 can't fit the unsigned field and has to become 0: -5 gives 0, not 2^64
  // - 5. The first element names the pair type, which lets the bare {-5, 0} convert to it.
  for (const auto& [wall, want] : {std::pair<int64_t, uint64_t>{1'700'000'123'456, 1'700'000'123'456}, {-5, 0}}) {
    FakeClock clock(wall);
    auto e = build_failure_event(*t, *s, std::nullopt, FailureStage::call_active, FailureClass::ok, FailureReason::none,
                                 clock);
    EXPECT_EQ(e.unix_ms, want) << wall;
    EXPECT_EQ(build_discard_event(FailureClass::storage, FailureReason::stale, 2, clock)->unix_ms, want) << wall;
  }
}

TEST(OsVersion, FromReleaseFile) {
  EXPECT_EQ(os_version_from_release("6.1.0-18-amd64\n"), "6.1.0-18-amd64");
  // Spaces and the newline at the ends are trimmed and the '+' is dropped, while the byte 0xff in
  // the next case turns the whole version into "unknown".
  EXPECT_EQ(os_version_from_release("  5.15.0+deb  \n"), "5.15.0deb");
  EXPECT_EQ(os_version_from_release("6.1\xff-amd64\n"), "unknown");
  EXPECT_EQ(os_version_from_release("\n"), "unknown");
  EXPECT_TRUE(is_short_text(os_version()));
}

using Code = FailureEventCheck::Code;

TEST(ValidateFailureEvent, Table) {
  auto with = [](std::string_view from, std::string_view to) {
    std::string s = line();
    // Replaces the first match only. The text must be there: find() gives npos otherwise, and
    // replace() throws std::out_of_range on it.
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Members hold no nested values here, so a member ends at the next ',' or '}'.
  auto without = [](std::string s, std::string_view member) {
    // The quotes and the colon keep the search from matching a value or the tail of a longer key,
    // such as span_id in parent_span_id.
    size_t at = s.find("\"" + std::string(member) + "\":");
    size_t end = s.find_first_of(",}", at);
    // A member after a comma goes with that comma, the first member with the one behind it, so the
    // rest stays valid JSON. Removing b from {"a":1,"b":2}: at is 7 and end is 12, so six
    // characters from index 6 go and {"a":1} is left.
    if (s[at - 1] == ',')
      s.erase(at - 1, end - at + 1);
    else
      s.erase(at, end - at + 1);
    return s;
  };
  std::string upper_trace(kT);
  // Digits stay as they are and a-f become A-F. The cast to unsigned char is needed because
  // toupper is undefined for a negative char.
  for (char& c : upper_trace) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The key names the member at fault and is empty for Valid, NotAnObject and WrongSchema. With
  // both span_id and unix_ms missing, span_id is the one named; a linked span without a linked
  // trace is blamed on linked_trace_id. For unix_ms the limits are those of an unsigned 64-bit
  // number: 18446744073709551615 passes and one more is refused.
  struct Case {
    std::string text;
    Code code;
    std::string key;
  } cases[] = {
      {line(), Code::Valid, ""},
      {"", Code::NotAnObject, ""},
      {"[]", Code::NotAnObject, ""},
      {line() + " {}", Code::NotAnObject, ""},
      {line("\"extra\":1"), Code::UnknownKey, "extra"},
      {without(line(), "trace_id"), Code::MissingKey, "trace_id"},
      {without(without(line(), "unix_ms"), "span_id"), Code::MissingKey, "span_id"},
      {line("\"action\":[]"), Code::NestedValue, "action"},
      {line("\"outcome\":null"), Code::InvalidValue, "outcome"},
      {with("event.v1", "event.v2"), Code::WrongSchema, ""},
      {with("\"talvir.failure.event.v1\"", "1"), Code::InvalidValue, "schema"},
      {with(kT, upper_trace), Code::InvalidValue, "trace_id"},
      {with(kT, std::string(32, '0')), Code::InvalidValue, "trace_id"},
      {with(kS, std::string(16, '0')), Code::InvalidValue, "span_id"},
      {line("\"parent_span_id\":\"abc\""), Code::InvalidValue, "parent_span_id"},
      {line("\"linked_span_id\":\"" + std::string(kS) + "\""), Code::InvalidValue, "linked_trace_id"},
      {line("\"linked_trace_id\":\"" + std::string(kT) + "\",\"linked_span_id\":\"x\""), Code::InvalidValue,
       "linked_span_id"},
      {line("\"call_side\":\"sideways\""), Code::InvalidValue, "call_side"},
      {with("relay_outbox_send", "relay"), Code::InvalidValue, "stage"},
      {with("\"network\"", "\"OK\""), Code::InvalidValue, "class"},
      {with("\"transport\"", "\"because\""), Code::InvalidValue, "reason"},
      {with("\"linux\"", "\"beos\""), Code::InvalidValue, "os"},
      {with("\"0.3.28\"", "\"\""), Code::InvalidValue, "app_version"},
      {with("\"0.3.28\"", "\"" + std::string(33, 'a') + "\""), Code::InvalidValue, "app_version"},
      {with("\"0.3.28\"", "\"0.3 28\""), Code::InvalidValue, "app_version"},
      {with("6.1.0-18-amd64", "6.1+"), Code::InvalidValue, "os_version"},
      {with("1700000000000", "-1"), Code::InvalidValue, "unix_ms"},
      {with("1700000000000", "1.5"), Code::InvalidValue, "unix_ms"},
      {with("1700000000000", "1e3"), Code::InvalidValue, "unix_ms"},
      {with("1700000000000", "\"17\""), Code::InvalidValue, "unix_ms"},
      {with("1700000000000", "18446744073709551616"), Code::InvalidValue, "unix_ms"},
      {with("1700000000000", "18446744073709551615"), Code::Valid, ""},
      {with("1700000000000", "0"), Code::Valid, ""},
      {line("\"discarded\":3"), Code::InvalidValue, "discarded"},
      {line("\"discarded\":0", "telemetry_discard"), Code::Valid, ""},
      {line({}, "telemetry_discard"), Code::Valid, ""},
      {line("\"action\":\"send_messages\""), Code::InvalidValue, "action"},
      {line("\"action\":\"unknown\",\"outcome\":\"no_network\",\"duration_ms\":7"), Code::Valid, ""},
      {line("\"duration_ms\":-7"), Code::InvalidValue, "duration_ms"},
      // The last of a repeated key counts.
      {line("\"class\":\"bogus\",\"class\":\"storage\""), Code::Valid, ""},
      {line("\"class\":\"storage\",\"class\":\"bogus\""), Code::InvalidValue, "class"},
  };
  for (const auto& c : cases) {
    auto got = validate_failure_event(c.text);
    EXPECT_EQ(got.code, c.code) << c.text;
    EXPECT_EQ(got.key, c.key) << c.text;
  }
}

TEST(ValidateFailureBatch, Lines) {
  // No events at all is a valid batch, and lines of white space alone are skipped.
  EXPECT_TRUE(validate_failure_batch("").valid());
  EXPECT_TRUE(validate_failure_batch("\n  \r\n\t\n").valid());
  EXPECT_TRUE(validate_failure_batch(line() + "\n" + line() + "\n").valid());
  EXPECT_TRUE(validate_failure_batch(line() + "\r\n" + line()).valid());
  // One bad line fails the batch with that line's own result; of the members that {} lacks, schema
  // is the one named. The parentheses keep the macro from splitting its arguments at the comma
  // inside the braces.
  EXPECT_EQ(validate_failure_batch(line() + "\n{}\n"), (FailureEventCheck{Code::MissingKey, "schema"}));
  EXPECT_EQ(validate_failure_batch(line() + "\n" + line() + "x\n").code, Code::NotAnObject);
}

}  // namespace event_test
}  // namespace talvir::failure_event
