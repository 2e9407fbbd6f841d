// Parses arbitrary bytes, walks the value with the typed readers of both
// dialects and writes it back: nothing may crash, and what the writer
// produces must parse again to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/json_read.h"

namespace talvir {
namespace {

// Drives the parser, the typed readers and the writer with arbitrary bytes, and aborts when a
// property they must keep does not hold. The input is used twice: first as raw string content to
// be quoted and parsed back, then as JSON text. Text that parses is walked by read_all under both
// reader dialects, then written, parsed and written again.
constexpr std::string_view kNames[] = {"Groups", "Membership", "Channels"};
constexpr JsonTaggedSpec kTagged{"Fuzzed", kNames};
constexpr JsonField kFields[] = {{"gid"}, {"slot"}, {"text", JsonPresence::Optional}, {"n", JsonPresence::Defaulted}};
constexpr JsonRecordSpec kRecord{"FuzzRecord", kFields};

// Aborting makes the fuzzer report the input, and unlike assert it still works when NDEBUG is
// defined.
void check(bool ok) {
  if (!ok) std::abort();
}

void read_all(const JsonReader& r, const JsonValue& v, int depth) {
  (void)r.found(v);
  (void)r.u8(v);
  (void)r.u32(v);
  (void)r.u64(v);
  (void)r.boolean(v);
  (void)r.string(v);
  (void)r.bytes(v);
  (void)r.byte_array<16>(v);
  (void)r.optional_u64(&v);
  (void)r.enumeration(v, kNames);
  (void)r.pair(
      v, [&](const JsonValue& x) { return r.u8(x); }, [&](const JsonValue& x) { return r.string(x); });
  // The cases follow the order of kFields, so reordering that table means reordering these.
  auto field = [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    switch (i) {
      case 0: {
        auto g = r.byte_array<16>(x);
        if (!g.ok()) return err(g.error());
        return {};
      }
      case 1: {
        auto s = r.u8(x);
        if (!s.ok()) return err(s.error());
        return {};
      }
      case 2: {
        auto t = r.optional_string(&x);
        if (!t.ok()) return err(t.error());
        return {};
      }
      default: {
        auto n = r.u32(x);
        if (!n.ok()) return err(n.error());
        return {};
      }
    }
  };
  auto rec = r.record(v, kRecord, field);
  // A mismatch with the record is an expected outcome; only an error without a message counts as a
  // failure.
  if (!rec.ok()) check(!rec.error().message.empty());
  auto tagged = r.adjacently_tagged(v, kTagged, [&](size_t variant, const JsonValue* c) -> Result<int, JsonError> {
    if (variant == 0) {
      TALVIR_TRY_VOID(r.unit_variant(c, kTagged, variant));
      return 0;
    }
    TALVIR_TRY_VOID(r.struct_variant(c, kTagged, variant, kFields, field));
    return 1;
  });
  if (!tagged.ok()) check(!tagged.error().message.empty());
  // The root is depth 0, so values down to depth 9 are still read, but their children are not
  // visited.
  if (depth > 8) return;
  if (v.is_array()) {
    for (const JsonValue& item : v.items()) read_all(r, item, depth + 1);
  } else if (v.is_object()) {
    for (const JsonMember& m : v.members()) {
      // Compares addresses, not contents: for {"a":1,"a":2} both the range and find must yield the
      // second member itself.
      check(v.find(m.key) == &m.value);
      read_all(r, m.value, depth + 1);
    }
  }
}

}  // namespace
}  // namespace talvir

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvir;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // Any bytes written as a string give valid JSON in valid UTF-8.
  std::string quoted;
  append_json_string(quoted, text);
  check(is_valid_utf8(quoted));
  auto back = parse_json(quoted);
  check(back.ok() && back->is_string());
  (void)debug_quote(text);

  auto parsed = parse_json(text);
  if (!parsed.ok()) {
    check(!parsed.error().message.empty());
    return 0;
  }
  read_all(JsonReader::page(), *parsed, 0);
  read_all(JsonReader::stored(), *parsed, 0);

  std::string once = write_json(*parsed);
  check(is_valid_utf8(once));
  auto again = parse_json(once);
  check(again.ok());
  // Compared with the first output, not the input, because writing sorts keys and drops repeats:
  // {"b":1,"a":2,"a":3} becomes {"a":3,"b":1}, which must then stay unchanged.
  check(write_json(*again) == once);
  return 0;
}
