/*
 * Tests the typed JSON readers through two sample records, one per dialect. The page record is a
 * tagged action: read_text() parses, read_action() resolves the variant, and the callbacks fill a
 * DemoAction by field index. The stored record is a Draft, read from object or array form and
 * written back by write_draft(). Tables of faulty inputs pin the exact refusal texts, and with
 * them the order in which checks run, since an input with several faults must report one
 * particular fault. The field tables and the callbacks share their numbering, so they have to
 * change together.
 */
#include "base/json_read.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace talvir {
namespace json_read_test {

// ---------------------------------------------------------------------------
// A small page action record read the way the real one is: an adjacently
// tagged enumeration with unit and struct variants, an enumeration field and
// a list of records that may be objects or arrays.

struct Attachment {
  std::string path;
  std::optional<std::string> display_name;
  // Lets the list test compare whole attachments, none against text in display_name included.
  bool operator==(const Attachment&) const = default;
};

// One flat record for all variants: each fills only its own members, and the others keep the
// defaults given here. That is why a test looks only at the members its variant sets.
struct DemoAction {
  size_t variant = 0;
  uint8_t slot = 0;
  std::string text;
  std::string path;
  std::optional<std::string> display_name;
  bool priority = false;
  std::vector<Attachment> files;
  Bytes attachment_id;
  // Holds the declaration index in kEntityList, not a value from the text: "Channels" gives 2.
  size_t list = 0;
  uint32_t index = 0;
  // In field order: plain, priority, for me, for all.
  std::array<bool, 4> flags{};
  std::optional<uint64_t> block_secs;
};

// The position in this table is the variant number that read_action switches on, from 0 for
// MenuHome to 7 for SetParticipantBlock. kAllNames repeats the same order, so a change here
// touches all three.
constexpr std::string_view kVariants[] = {
    "MenuHome",  "ToggleMenu",       "SendMessage",         "SendFile",
    "SendFiles", "CancelAttachment", "SelectEntityByIndex", "SetParticipantBlock",
};
// Leaves tag and content at their defaults, so the texts below use the keys "type" and "value".
constexpr JsonTaggedSpec kAction{"BridgeActionDTO", kVariants};
constexpr std::string_view kEntityList[] = {"Groups", "Membership", "Channels"};

// In this and the next tables a field's position is the index its callback receives: 0 is the slot
// and 1 the text. Entries without a presence are Required.
constexpr JsonField kSendMessage[] = {{"peer_slot_index"}, {"text"}};
constexpr JsonField kSendFile[] = {
    {"peer_slot_index"}, {"path"}, {"display_name", JsonPresence::Optional}, {"priority"}};
constexpr JsonField kSendFiles[] = {{"peer_slot_index"}, {"files"}, {"priority"}};
constexpr JsonField kCancelAttachment[] = {{"peer_slot_index"}, {"attachment_id"}};
constexpr JsonField kSelectEntity[] = {{"list"}, {"index"}};
// The four booleans come first so that indexes 0 to 3 can address DemoAction::flags directly;
// block_secs is index 4.
constexpr JsonField kBlock[] = {
    {"block_plain"}, {"block_priority"}, {"block_for_me"}, {"block_for_all"}, {"block_secs", JsonPresence::Optional}};
// The order also defines the array form, so ["c","m"] is path "c" with display name "m".
constexpr JsonField kAttachmentFields[] = {{"path"}, {"display_name", JsonPresence::Optional}};
constexpr JsonRecordSpec kAttachment{"OutgoingAttachmentDTO", kAttachmentFields};

// Bridges a typed result to the void result a field callback returns. On failure the error is
// passed on and out stays as it was. T is deduced from both arguments, so an optional target needs
// one of the optional readers.
template <class T>
Result<void, JsonError> assign(T& out, Result<T, JsonError> r) {
  if (!r.ok()) return err(std::move(r).error());
  out = std::move(r).value();
  return {};
}

// Accepts an attachment as object or array, since record() handles both and calls field with the
// same indexes.
Result<Attachment, JsonError> read_attachment(const JsonReader& r, const JsonValue& v) {
  Attachment a;
  // Kept as a named local because JsonFieldFn stores only a pointer to the callable, which must
  // stay alive during record().
  auto field = [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    if (i == 0) return assign(a.path, r.string(x));
    // The value may be null here, which reads as none. An absent member of an object does not
    // reach this line at all, and display_name stays none from its default.
    return assign(a.display_name, r.optional_string(&x));
  };
  TALVIR_TRY_VOID(r.record(v, kAttachment, field));
  return a;
}

Result<DemoAction, JsonError> read_action(const JsonValue& v) {
  const JsonReader r = JsonReader::page();
  // Called once the variant name is resolved. The pointer c is nullptr when the content is absent,
  // so it is passed on to unit_variant or struct_variant, which check it, and is not dereferenced
  // here.
  auto content = [&](size_t variant, const JsonValue* c) -> Result<DemoAction, JsonError> {
    DemoAction a;
    a.variant = variant;
    // Binds what the struct variants share, so each case below gives only its field table and its
    // callback.
    auto fields = [&](std::span<const JsonField> spec, auto&& read) {
      return r.struct_variant(c, kAction, variant, spec, read);
    };
    switch (variant) {
      case 0:
      // Both variants carry no fields, so the content may be absent or null and the variant number
      // is the whole result.
      case 1: TALVIR_TRY_VOID(r.unit_variant(c, kAction, variant)); return a;
      case 2:
        TALVIR_TRY_VOID(fields(kSendMessage, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
          return i == 0 ? assign(a.slot, r.u8(x)) : assign(a.text, r.string(x));
        }));
        return a;
      case 3:
        TALVIR_TRY_VOID(fields(kSendFile, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
          switch (i) {
            case 0: return assign(a.slot, r.u8(x));
            case 1: return assign(a.path, r.string(x));
            case 2: return assign(a.display_name, r.optional_string(&x));
            // Index 3, the priority; the callback is handed no index beyond the end of its table.
            default: return assign(a.priority, r.boolean(x));
          }
        }));
        return a;
      case 4:
        TALVIR_TRY_VOID(fields(kSendFiles, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
          switch (i) {
            case 0: return assign(a.slot, r.u8(x));
            // Three readers nest here: the sequence walks the list, read_attachment reads each
            // entry, and the first bad entry ends the whole action with its own error.
            case 1: return assign(a.files, r.sequence(x, [&](const JsonValue& e) { return read_attachment(r, e); }));
            default: return assign(a.priority, r.boolean(x));
          }
        }));
        return a;
      case 5:
        TALVIR_TRY_VOID(fields(kCancelAttachment, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
          // The id is a list of numbers from 0 to 255 and has no fixed length, so an empty list is
          // accepted.
          return i == 0 ? assign(a.slot, r.u8(x)) : assign(a.attachment_id, r.bytes(x));
        }));
        return a;
      case 6:
        TALVIR_TRY_VOID(fields(kSelectEntity, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
          return i == 0 ? assign(a.list, r.enumeration(x, kEntityList)) : assign(a.index, r.u32(x));
        }));
        return a;
      // Covers index 7, the only one left, because the resolved variant is below the size of
      // kVariants.
      default:
        TALVIR_TRY_VOID(fields(kBlock, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
          // Must match the position of the booleans in kBlock; index 4 would be past the end of
          // flags.
          if (i < 4) return assign(a.flags[i], r.boolean(x));
          return assign(a.block_secs, r.optional_u64(&x));
        }));
        return a;
    }
  };
  return r.adjacently_tagged(v, kAction, content);
}

// Parses and reads in one go. The result owns its strings and bytes, so the document may go away
// when this returns.
Result<DemoAction, JsonError> read_text(std::string_view text) {
  auto doc = parse_json(text);
  EXPECT_TRUE(doc.ok()) << text;
  // EXPECT_TRUE does not stop the test, so this return keeps the failed document from being
  // dereferenced.
  if (!doc.ok()) return err(doc.error());
  return read_action(*doc);
}

// Returns the message of the expected refusal. If the text is accepted, the marker "<accepted>"
// makes the caller's comparison fail with a readable difference as well.
std::string refusal(std::string_view text) {
  auto r = read_text(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string("<accepted>") : r.error().message;
}

// The variant list in declaration order, as json_expect_one_of renders more than two names.
const char* const kAllNames =
    "one of `MenuHome`, `ToggleMenu`, `SendMessage`, `SendFile`, `SendFiles`, `CancelAttachment`, "
    "`SelectEntityByIndex`, `SetParticipantBlock`";

// Many inputs hold more than one fault, so they fix the order of checks. With text 5 and slot "1",
// the key peer_slot_index sorts before text, so the string is reported. With only text 5, the
// wrong type is reported although the slot is missing. In ["ToggleMenu",{},1] the content is
// refused before the surplus element, while ["ToggleMenu",null,1] gets as far as the length and
// reports 3.
TEST(JsonPageReader, RefusalTexts) {
  // A few number cases are worth tracing. 256 is an integer above the u8 limit, so it is an
  // invalid value; 5.0 and 1e2 are floats, so they are an invalid type even though they are whole
  // numbers. 18446744073709551616 is one more than a 64-bit unsigned integer can hold, arrives as
  // a float, and is therefore an invalid type too.
  struct Case {
    const char* text;
    std::string message;
  } cases[] = {
      // The record's own shape.
      {R"("MenuHome")", "invalid type: string \"MenuHome\", expected adjacently tagged enum BridgeActionDTO"},
      {"null", "invalid type: null, expected adjacently tagged enum BridgeActionDTO"},
      {"7", "invalid type: integer `7`, expected adjacently tagged enum BridgeActionDTO"},
      {R"({"value":{"peer_slot_index":1,"text":"x"}})", "missing field `type`"},
      {R"({"type":"MenuHome","value":{}})", "invalid type: map, expected unit variant BridgeActionDTO::MenuHome"},
      {R"({"type":"MenuHome","value":0})",
       "invalid type: integer `0`, expected unit variant BridgeActionDTO::MenuHome"},
      {R"({"type":"SendMessage"})", "missing field `value`"},
      {R"({"type":"SendMessage","value":null})",
       "invalid type: null, expected struct variant BridgeActionDTO::SendMessage"},
      {R"({"type":"SendMessage","value":[1,"x"]})",
       "invalid type: sequence, expected struct variant BridgeActionDTO::SendMessage"},
      {R"({"type":"sendMessage"})", std::string("unknown variant `sendMessage`, expected ") + kAllNames},
      {R"({"type":{"MenuHome":{}}})", "invalid type: map, expected unit"},
      {R"({"type":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":{"MenuHome":null,"ToggleMenu":null}})", "invalid value: map, expected map with a single key"},
      {R"({"type":{"Nope":null}})", std::string("unknown variant `Nope`, expected ") + kAllNames},
      {R"({"type":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"type":["MenuHome"]})", "invalid type: sequence, expected string or map"},
      // Fields: refused members before the missing-field check, smallest key first.
      {R"({"type":"SendMessage","value":{}})", "missing field `peer_slot_index`"},
      {R"({"type":"SendMessage","value":{"text":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"SendMessage","value":{"text":5,"peer_slot_index":"1"}})", "invalid type: string \"1\", expected u8"},
      {R"({"type":"SendFile","value":{"peer_slot_index":1,"path":"p"}})", "missing field `priority`"},
      // Integers and their found texts.
      {R"({"type":"SendMessage","value":{"peer_slot_index":256,"text":""}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"SendMessage","value":{"peer_slot_index":-1,"text":""}})",
       "invalid value: integer `-1`, expected u8"},
      {R"({"type":"SendMessage","value":{"peer_slot_index":5.0,"text":""}})",
       "invalid type: floating point `5.0`, expected u8"},
      {R"({"type":"SendMessage","value":{"peer_slot_index":1e2,"text":""}})",
       "invalid type: floating point `100.0`, expected u8"},
      {R"({"type":"SendMessage","value":{"peer_slot_index":18446744073709551616,"text":""}})",
       "invalid type: floating point `18446744073709552000.0`, expected u8"},
      {R"({"type":"SendMessage","value":{"peer_slot_index":true,"text":""}})",
       "invalid type: boolean `true`, expected u8"},
      {R"({"type":"SendMessage","value":{"peer_slot_index":null,"text":""}})", "invalid type: null, expected u8"},
      {R"({"type":"SendMessage","value":{"peer_slot_index":[],"text":""}})", "invalid type: sequence, expected u8"},
      {R"({"type":"SendMessage","value":{"peer_slot_index":{},"text":""}})", "invalid type: map, expected u8"},
      {R"({"type":"SendMessage","value":{"peer_slot_index":"a\"b\n\u001b","text":""}})",
       R"(invalid type: string "a\"b\n\u{1b}", expected u8)"},
      {R"({"type":"SelectEntityByIndex","value":{"list":"Groups","index":4294967296}})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"SetParticipantBlock","value":{"block_plain":1}})", "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"SetParticipantBlock","value":{"block_plain":true,"block_priority":true,"block_for_me":true,)"
       R"("block_for_all":true,"block_secs":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"SetParticipantBlock","value":{"block_secs":1.5}})",
       "invalid type: floating point `1.5`, expected u64"},
      // Enumeration fields.
      {R"({"type":"SelectEntityByIndex","value":{"list":"groups","index":0}})",
       "unknown variant `groups`, expected one of `Groups`, `Membership`, `Channels`"},
      {R"({"type":"SelectEntityByIndex","value":{"list":{"Groups":{}},"index":0}})",
       "invalid type: map, expected unit"},
      {R"({"type":"SelectEntityByIndex","value":{"list":{"Groups":null,"Channels":null},"index":0}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"SelectEntityByIndex","value":{"list":0,"index":0}})",
       "invalid type: integer `0`, expected string or map"},
      // Bytes.
      {R"({"type":"CancelAttachment","value":{"peer_slot_index":1,"attachment_id":"00ff"}})",
       "invalid type: string \"00ff\", expected a sequence"},
      {R"({"type":"CancelAttachment","value":{"peer_slot_index":1,"attachment_id":[0,256]}})",
       "invalid value: integer `256`, expected u8"},
      // Lists of records, objects or arrays.
      {R"({"type":"SendFiles","value":{"peer_slot_index":1,"files":"x","priority":false}})",
       "invalid type: string \"x\", expected a sequence"},
      {R"({"type":"SendFiles","value":{"peer_slot_index":1,"files":[5],"priority":false}})",
       "invalid type: integer `5`, expected struct OutgoingAttachmentDTO"},
      {R"({"type":"SendFiles","value":{"peer_slot_index":1,"files":[["a"]],"priority":false}})",
       "invalid length 1, expected struct OutgoingAttachmentDTO with 2 elements"},
      {R"({"type":"SendFiles","value":{"peer_slot_index":1,"files":[["a",null,1]],"priority":false}})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"type":"SendFiles","value":{"peer_slot_index":1,"files":[[1,null]],"priority":false}})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"SendFiles","value":{"peer_slot_index":1,"files":[["a",2]],"priority":false}})",
       "invalid type: integer `2`, expected a string"},
      {R"({"type":"SendFiles","value":{"peer_slot_index":1,"files":[{"display_name":"d"}],"priority":false}})",
       "missing field `path`"},
      // Positional form.
      {"[]", "invalid length 0, expected adjacently tagged enum BridgeActionDTO"},
      {R"(["ToggleMenu"])", "invalid length 1, expected adjacently tagged enum BridgeActionDTO"},
      {R"(["ToggleMenu",null,1])", "invalid length 3, expected fewer elements in array"},
      {R"(["ToggleMenu",{},1])", "invalid type: map, expected unit variant BridgeActionDTO::ToggleMenu"},
      {R"([{"ToggleMenu":null},null])", "invalid type: map, expected variant identifier"},
      {R"([1,null])", "invalid type: integer `1`, expected variant identifier"},
      {R"(["Nope",null])", std::string("unknown variant `Nope`, expected ") + kAllNames},
      {R"(["SendMessage",[1,"x"]])", "invalid type: sequence, expected struct variant BridgeActionDTO::SendMessage"},
  };
  // The input is added to the failure output because the loop would otherwise not show which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

// Covers what the Page dialect does with order, with repeated keys and with unknown keys.
TEST(JsonPageReader, MemberOrderAndRepeatsNeverChangeTheResult) {
  // The same faulty record in two orders gives the message of the smaller key.
  EXPECT_EQ(refusal(R"({"value":{"text":5,"peer_slot_index":"1"},"type":"SendMessage"})"),
            "invalid type: string \"1\", expected u8");
  // An ignored member must still be well-formed: that is the parser's business.
  EXPECT_FALSE(parse_json(R"({"value":{"text":"hi","peer_slot_index":3},"type":"SendMessage","x":[{]})").ok());
  // The unknown key "x" sits beside the tag and content and is skipped whatever it holds, as long
  // as the text parses.
  auto b = read_text(R"({"value":{"text":"hi","peer_slot_index":3},"type":"SendMessage","x":{"y":[]}})");
  ASSERT_TRUE(b.ok()) << b.error().message;
  EXPECT_EQ(b->variant, 2u);
  EXPECT_EQ(b->slot, 3);
  EXPECT_EQ(b->text, "hi");
  // The last repeat wins, so the variant is ToggleMenu, index 1, and not MenuHome, index 0.
  auto c = read_text(R"({"type":"MenuHome","type":"ToggleMenu"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->variant, 1u);
  // The first value, 300, would not fit u8. Only the surviving 4 reaches the reader, so the record
  // is accepted.
  auto d = read_text(R"({"type":"SendMessage","value":{"text":"a","peer_slot_index":300,"peer_slot_index":4}})");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->slot, 4);
}

// The counterpart of the refusal table: each form here has to read without error and give the
// values shown.
TEST(JsonPageReader, AcceptedForms) {
  // Five spellings of the same action: content absent, content null, tag as a single-key object,
  // array form, and an unknown member to skip. All must give index 0.
  for (const char* text : {R"({"type":"MenuHome"})", R"({"type":"MenuHome","value":null})",
                           R"({"type":{"MenuHome":null}})", R"(["MenuHome",null])", R"({"type":"MenuHome","zz":[]})"}) {
    auto r = read_text(text);
    // ASSERT ends the test here, so the result is not dereferenced after a refusal.
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().message;
    EXPECT_EQ(r->variant, 0u);
  }
  // 255 is the largest slot that fits u8. The display name is left out, which an Optional field
  // allows.
  auto file = read_text(R"({"type":"SendFile","value":{"peer_slot_index":255,"path":"p","priority":true}})");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->slot, 255);
  EXPECT_EQ(file->display_name, std::nullopt);
  // The outer array gives name and content by position, while the content itself must still be an
  // object. An empty path is accepted, as string() checks only the kind.
  auto named = read_text(R"(["SendFile",{"peer_slot_index":0,"path":"","display_name":"d","priority":false}])");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->display_name, "d");

  // The alternating booleans would reveal two neighbouring flags being swapped, and the null shows
  // that an Optional field may be written out as none.
  auto block = read_text(R"({"type":"SetParticipantBlock","value":{"block_plain":true,"block_priority":false,)"
                         R"("block_for_me":true,"block_for_all":false,"block_secs":null}})");
  ASSERT_TRUE(block.ok());
  EXPECT_EQ(block->flags, (std::array<bool, 4>{true, false, true, false}));
  EXPECT_EQ(block->block_secs, std::nullopt);
  // The largest unsigned 64-bit value must come through exactly, which it would not if it passed
  // through a double.
  auto secs = read_text(R"({"type":"SetParticipantBlock","value":{"block_plain":true,"block_priority":false,)"
                        R"("block_for_me":true,"block_for_all":false,"block_secs":18446744073709551615}})");
  ASSERT_TRUE(secs.ok());
  EXPECT_EQ(secs->block_secs, UINT64_MAX);

  // Both ends of the byte range, 0 and 255, are read as they stand.
  auto id = read_text(R"({"type":"CancelAttachment","value":{"peer_slot_index":1,"attachment_id":[0,255]}})");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->attachment_id, (Bytes{0, 255}));
  auto empty = read_text(R"({"type":"CancelAttachment","value":{"peer_slot_index":1,"attachment_id":[]}})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->attachment_id.empty());

  // A name and a single-key object with a null value are two spellings of one enumeration value;
  // "Channels" is third in kEntityList, hence index 2.
  for (const char* list : {R"("Channels")", R"({"Channels":null})"}) {
    auto sel = read_text(std::string(R"({"type":"SelectEntityByIndex","value":{"index":7,"list":)") + list + "}}");
    ASSERT_TRUE(sel.ok()) << list;
    EXPECT_EQ(sel->list, 2u);
    EXPECT_EQ(sel->index, 7u);
  }

  // Mixes array and object entries in one list. An explicit null in ["a",null] and the absent
  // member in {"path":"a"} must give equal attachments, and the third entry shows that an object's
  // member order does not matter.
  auto files = read_text(R"({"type":"SendFiles","value":{"peer_slot_index":1,"priority":false,)"
                         R"("files":[["a",null],{"path":"a"},{"display_name":"n","path":"b"},["c","m"]]}})");
  ASSERT_TRUE(files.ok()) << files.error().message;
  // Has to stop the test on a wrong count, because the lines below index entries 0 to 3 directly.
  ASSERT_EQ(files->files.size(), 4u);
  EXPECT_EQ(files->files[0], files->files[1]);
  EXPECT_EQ(files->files[2], (Attachment{"b", "n"}));
  EXPECT_EQ(files->files[3], (Attachment{"c", "m"}));
}

// The wording depends on the number of names: one stands alone, two are joined by "or", three or
// more become a list, and none has a sentence of its own.
TEST(JsonVariantList, OneTwoAndMoreNames) {
  constexpr std::string_view one[] = {"A"};
  constexpr std::string_view two[] = {"A", "B"};
  constexpr std::string_view three[] = {"A", "B", "C"};
  EXPECT_EQ(json_variant_index("x", one).error().message, "unknown variant `x`, expected `A`");
  EXPECT_EQ(json_variant_index("x", two).error().message, "unknown variant `x`, expected `A` or `B`");
  EXPECT_EQ(json_variant_index("x", three).error().message, "unknown variant `x`, expected one of `A`, `B`, `C`");
  // The braces make an empty span, so no name can match and the list of expected names is left
  // out.
  EXPECT_EQ(json_variant_index("x", {}).error().message, "unknown variant `x`, there are no variants");
  EXPECT_EQ(*json_variant_index("C", three), 2u);
}

// ---------------------------------------------------------------------------
// A stored record: object or array form, text order, duplicates refused,
// positions in the error text.

struct Draft {
  // A fixed size, so byte_array<16> refuses shorter and longer lists.
  std::array<uint8_t, 16> gid{};
  uint8_t slot = 0;
  std::string text;
  std::optional<uint32_t> stamp;
  // Not zero, so a test can tell a default that was kept from a value that was merely
  // zero-initialised.
  uint32_t revision = 9;  // default when absent
};

// The Defaulted field comes last, so the array form may stop after stamp: four elements are
// enough, though the refusal text speaks of 5, the full field count. The order must match the
// switch in read_draft and the writer in write_draft.
constexpr JsonField kDraftFields[] = {
    {"gid"}, {"slot"}, {"text"}, {"stamp", JsonPresence::Optional}, {"revision", JsonPresence::Defaulted}};
constexpr JsonRecordSpec kDraft{"DraftDto", kDraftFields};

// Starts from a default Draft and overwrites the fields that are present, which is how revision
// stays 9 when the input leaves it out.
Result<Draft, JsonError> read_draft(const JsonValue& v) {
  const JsonReader r = JsonReader::stored();
  Draft d;
  auto field = [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    switch (i) {
      case 0: return assign(d.gid, r.byte_array<16>(x));
      case 1: return assign(d.slot, r.u8(x));
      case 2: return assign(d.text, r.string(x));
      // Unlike revision below, stamp accepts null. A null revision would be refused by u32.
      case 3: return assign(d.stamp, r.optional_u32(&x));
      default: return assign(d.revision, r.u32(x));
    }
  };
  TALVIR_TRY_VOID(r.record(v, kDraft, field));
  return d;
}

// Writes all five fields in declaration order, with none as null and the default revision spelled
// out, so equal drafts give equal text.
std::string write_draft(const Draft& d) {
  JsonWriter w;
  w.begin_object();
  w.bytes_field("gid", d.gid).field("slot", d.slot).field("text", d.text).field("stamp", d.stamp);
  w.field("revision", d.revision).end_object();
  return w.take();
}

// The bytes count from 1 to 16, so gid[15] must be 16 and a shifted read would show.
const std::string kGid = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16]";

// Like refusal(), but for a Draft, and a text that does not parse comes back with the prefix
// "parse: ". A mistyped case thus fails its comparison instead of passing as a refusal.
std::string stored_refusal(const std::string& text) {
  auto doc = parse_json(text);
  if (!doc.ok()) return "parse: " + doc.error().to_string();
  auto r = read_draft(*doc);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string("<accepted>") : r.error().message;
}

// Uses an array where a gid and slot 1 are followed by nothing: text is the first field without an
// element, so the length 2 is reported against 5. Six elements fill all five fields and leave one
// over, which gives "trailing characters". The key "Gid" differs in case, is skipped as unknown,
// and gid counts as missing. A second slot is refused although both are 1.
TEST(JsonStoredReader, RefusalTexts) {
  struct Case {
    // An owning string, as many cases are joined from kGid at run time and a bare pointer into
    // such a temporary would dangle.
    std::string text;
    std::string message;
  } cases[] = {
      {"null", "invalid type: unit value, expected struct DraftDto"},
      {R"("x")", "invalid type: string \"x\", expected struct DraftDto"},
      {"1.0", "invalid type: floating point `1.0`, expected struct DraftDto"},
      {"[" + kGid + ",1]", "invalid length 2, expected struct DraftDto with 5 elements"},
      {"[" + kGid + ",1,\"t\",null,2,0]", "trailing characters"},
      {R"({"Gid":)" + kGid + R"(,"slot":1,"text":"t"})", "missing field `gid`"},
      {R"({"gid":)" + kGid + "}", "missing field `slot`"},
      {R"({"gid":)" + kGid + R"(,"slot":1,"text":"a","slot":1})", "duplicate field `slot`"},
      {R"({"gid":)" + kGid + R"(,"slot":256,"text":"t"})", "invalid value: integer `256`, expected u8"},
      {R"({"gid":)" + kGid + R"(,"slot":-1,"text":"t"})", "invalid value: integer `-1`, expected u8"},
      {R"({"gid":)" + kGid + R"(,"slot":1.0,"text":"t"})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"gid":)" + kGid + R"(,"slot":null,"text":"t"})", "invalid type: unit value, expected u8"},
      {R"({"gid":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,300],"slot":1,"text":"t"})",
       "invalid value: integer `300`, expected u8"},
      {R"({"gid":"0102","slot":1,"text":"t"})", "invalid type: string \"0102\", expected an array of length 16"},
      {R"({"gid":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],"slot":1,"text":"t"})",
       "invalid length 15, expected an array of length 16"},
      {R"({"gid":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17],"slot":1,"text":"t"})", "trailing characters"},
      // Text order decides which faulty member speaks.
      {R"({"text":5,"slot":"x","gid":)" + kGid + "}", "invalid type: integer `5`, expected a string"},
      {R"({"gid":)" + kGid + R"(,"slot":1,"text":"t","stamp":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_refusal(c.text), c.message) << c.text;
}

// Checks line and column as well as text. As the expected numbers show, a position falls on the
// last character of the value or key concerned.
TEST(JsonStoredReader, ErrorsCarryThePosition) {
  auto doc = parse_json("{\n\"slot\": 300\n}");
  ASSERT_TRUE(doc.ok());
  auto r = read_draft(*doc);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "invalid value: integer `300`, expected u8 at line 2 column 11");
  auto missing = parse_json("{\n\"slot\": 3\n}");
  EXPECT_EQ(read_draft(*missing).error().to_string(), "missing field `gid` at line 3 column 1");
  auto dup = parse_json(R"({"slot":1,"slot":2})");
  // The second key takes columns 11 to 16, and the error points at its closing quote. The repeat
  // is reported before the missing gid and text.
  EXPECT_EQ(read_draft(*dup).error().to_string(), "duplicate field `slot` at line 1 column 16");
  // The page dialect reports no position.
  EXPECT_EQ(JsonReader::page().u8(*parse_json("\n\n300")).error().to_string(),
            "invalid value: integer `300`, expected u8");
}

// Three spellings of one draft must read to the same values and then write the same text.
TEST(JsonStoredReader, FormsReadAlikeAndWriteBackInDeclarationOrder) {
  // The members stand out of declaration order, with an unknown nested member among them and no
  // stamp.
  const std::string object = R"({"text":"t","extra":{"deep":[{"x":null}]},"slot":2,"gid":)" + kGid + "}";
  const std::string with_null = R"({"gid":)" + kGid + R"(,"slot":2,"text":"t","stamp":null})";
  // Four elements only: stamp needs its null in the array form, while revision may be left off.
  const std::string array = "[" + kGid + R"(,2,"t",null])";
  std::vector<std::string> written;
  for (const std::string& text : {object, with_null, array}) {
    auto doc = parse_json(text);
    ASSERT_TRUE(doc.ok()) << text;
    auto d = read_draft(*doc);
    ASSERT_TRUE(d.ok()) << text << ": " << d.error().to_string();
    EXPECT_EQ(d->gid[15], 16);
    EXPECT_EQ(d->slot, 2);
    EXPECT_EQ(d->stamp, std::nullopt);
    EXPECT_EQ(d->revision, 9u);  // defaulted when absent, in either form
    // Collected so that the three texts can be compared with one another after the loop.
    written.push_back(write_draft(*d));
  }
  // The first text is compared with a literal and the other two with the first, which ties all
  // three to the same output.
  EXPECT_EQ(written[0], R"({"gid":)" + kGid + R"(,"slot":2,"text":"t","stamp":null,"revision":9})");
  EXPECT_EQ(written[1], written[0]);
  EXPECT_EQ(written[2], written[0]);
  // Reads the written text back and writes it again, so the output must itself be valid input and
  // come out unchanged. The temporary document lasts until the end of this statement, and the
  // Draft keeps its own data.
  auto again = read_draft(*parse_json(written[0]));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(write_draft(*again), written[0]);
}

// Covers pair(), sequence() and the byte readers on their own, without a record around them.
TEST(JsonStoredReader, TuplesAndSequences) {
  const JsonReader r = JsonReader::stored();
  // The parsed document is a temporary that lives through the call; the pair returned holds a
  // number and an owned string, so nothing refers back to it.
  auto read_pair = [&](std::string_view text) {
    return r.pair(
        *parse_json(text), [&](const JsonValue& x) { return r.u8(x); },
        [&](const JsonValue& x) { return r.string(x); });
  };
  auto ok = read_pair(R"([7,"s"])");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->first, 7);
  EXPECT_EQ(ok->second, "s");
  // The 7 is read without fault first, and only then is the array found to be short by one.
  EXPECT_EQ(read_pair("[7]").error().message, "invalid length 1, expected a tuple of size 2");
  // Both elements are read, then the surplus 1 is refused with the Stored wording.
  EXPECT_EQ(read_pair(R"([7,"s",1])").error().message, "trailing characters");
  EXPECT_EQ(read_pair("{}").error().message, "invalid type: map, expected a tuple of size 2");
  EXPECT_EQ(JsonReader::page().bytes(*parse_json("[1,2]")).value(), (Bytes{1, 2}));
  auto texts = r.sequence(*parse_json(R"(["a","b"])"), [&](const JsonValue& x) { return r.string(x); });
  ASSERT_TRUE(texts.ok());
  EXPECT_EQ(texts->size(), 2u);
  EXPECT_EQ(r.sequence(*parse_json("{}"), [&](const JsonValue& x) { return r.string(x); }).error().message,
            "invalid type: map, expected a sequence");
  // The same kind of surplus in the Page dialect reports the whole length, 3, and not the two
  // bytes that were read.
  EXPECT_EQ(JsonReader::page().byte_array<2>(*parse_json("[1,2,3]")).error().message,
            "invalid length 3, expected fewer elements in array");
}

}  // namespace json_read_test
}  // namespace talvir
