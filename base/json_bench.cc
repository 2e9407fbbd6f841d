// Writing a page state record of about sixty keys happens after every
// action; reading a page action happens once per user gesture.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "base/json_read.h"

namespace talvir {
namespace json_bench {

// Times two JSON paths under Google Benchmark: building one object of 57 keys in a JsonWriter, and
// parsing a small tagged action and reading it through a JsonReader. The record mixes strings,
// integers, booleans, nulls, nested objects and a byte array, so one pass goes through many of the
// writer's value overloads. The action path hands the parsed value to a variant callback, which in
// turn hands each field to a second callback.
void write_state_record(JsonWriter& w) {
  static const uint8_t kId[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  w.begin_object();
  for (int i = 0; i < 20; ++i) {
    static const char* const kKeys[] = {
        "screen",         "language",       "active_entity", "dialog_open", "consent",  "menu_open",        "overlay",
        "last_error",     "offline_notice", "group_name",    "group_size",  "lifetime", "invite_code",      "nickname",
        "priority_draft", "selection",      "unread",        "connection",  "reentry",  "screen_protection"};
    w.field(kKeys[i], "a text value \xC3\xA9");
  }
  for (int i = 0; i < 20; ++i) w.field("count_" + std::to_string(i), 1000u + static_cast<unsigned>(i));
  for (int i = 0; i < 10; ++i) w.field("flag_" + std::to_string(i), (i & 1) != 0);
  for (int i = 0; i < 5; ++i) w.field("absent_" + std::to_string(i), std::optional<uint64_t>());
  w.key("rows").begin_array();
  for (int i = 0; i < 8; ++i) w.begin_object().field("slot", i).field("name", "Name").end_object();
  w.end_array();
  w.bytes_field("gid", kId);
  w.end_object();
}

void BM_WriteStateRecord(benchmark::State& state) {
  for (auto _ : state) {
    // A new writer per iteration keeps the output from growing across runs; its 2048-byte
    // reservation is part of the measured time.
    JsonWriter w(2048);
    write_state_record(w);
    benchmark::DoNotOptimize(w.str().data());
  }
}
BENCHMARK(BM_WriteStateRecord);

void BM_ParseAndReadAction(benchmark::State& state) {
  const std::string text = R"({"type":"SendMessage","value":{"peer_slot_index":3,"text":"hello there"}})";
  static constexpr std::string_view kVariants[] = {"MenuHome", "SendMessage"};
  static constexpr JsonTaggedSpec kSpec{"BridgeActionDTO", kVariants};
  static constexpr JsonField kFields[] = {{"peer_slot_index"}, {"text"}};
  // Built once before the loop, so its construction is not timed.
  const JsonReader r = JsonReader::page();
  for (auto _ : state) {
    // The result is dereferenced below without an ok() test, so the constant text must stay valid
    // JSON.
    auto doc = parse_json(text);
    uint8_t slot = 0;
    std::string body;
    auto res = r.adjacently_tagged(*doc, kSpec, [&](size_t v, const JsonValue* c) -> Result<size_t, JsonError> {
      auto field = [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
        // i is the position in kFields: 0 is peer_slot_index, which leaves slot at 3 for this
        // text.
        if (i == 0) {
          TALVIR_TRY(s, r.u8(x));
          slot = s;
        } else {
          TALVIR_TRY(t, r.string(x));
          body = std::move(t);
        }
        return {};
      };
      TALVIR_TRY_VOID(r.struct_variant(c, kSpec, v, kFields, field));
      return v;
    });
    benchmark::DoNotOptimize(res.ok());
    benchmark::DoNotOptimize(slot);
  }
}
BENCHMARK(BM_ParseAndReadAction);

}  // namespace json_bench
}  // namespace talvir
