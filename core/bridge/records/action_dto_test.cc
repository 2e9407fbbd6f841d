/*
 * Checks the page action reader from JSON text to core action: which texts it refuses and with
 * what message, which forms it accepts, and how page variant indexes line up with the core's k
 * numbers. Each test goes through read, which parses the text and hands the value to
 * deserialize_bridge_action. Accepted records then usually pass through bridge_action_from_dto, so
 * the fields are checked on the core action rather than on the record. The tests share no state
 * and can run in any order. Messages are compared as whole strings, so a change of wording in the
 * reader must be matched here.
 */
#include "core/bridge/records/action_dto.h"

#include <gtest/gtest.h>

namespace talvir::core::records {
namespace action_dto_test {
namespace act = core::act;

// Parser errors and reader refusals come back in the same error type. A malformed JSON text in a
// test row would therefore show up as a message mismatch, not as a separate kind of failure.
Result<BridgeActionDTO, JsonError> read(std::string_view text) {
  auto v = parse_json(text);
  if (!v.ok()) return err(v.error());
  return deserialize_bridge_action(*v);
}

TEST(ActionDto, RefusalTexts) {
  // Builds the tail of the unknown variant message from the live name list, as in "one of `A`,
  // `B`", so that adding or reordering variants does not require editing the expected text.
  const std::string all_names = [] {
    std::string s = "one of ";
    auto names = bridge_action_variant_names();
    for (size_t i = 0; i < names.size(); ++i) s += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return s;
  }();
  // Rows with two faults fix which one is reported. For SendMessage, {"text":5} complains about
  // the integer and not about the absent peer_slot_index, so absent fields are reported only after
  // the present ones were read. With "peer_slot_index":"1" ahead of "text":5, the slot is
  // reported. For a u8, 256 and -1 are an invalid value, but 5.0 is an invalid type.
  struct Case {
    const char* json;
    std::string message;
  } cases[] = {
      {R"({"type":"MenuHome","value":{}})", "invalid type: map, expected unit variant BridgeActionDTO::MenuHome"},
      {R"("MenuHome")", "invalid type: string \"MenuHome\", expected adjacently tagged enum BridgeActionDTO"},
      {R"({"value":{"text":"x"}})", "missing field `type`"},
      {R"({"type":"SendMessage"})", "missing field `value`"},
      {R"({"type":"SendMessage","value":{}})", "missing field `peer_slot_index`"},
      {R"({"type":"SendMessage","value":{"text":5}})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"SendMessage","value":{"peer_slot_index":"1","text":5}})", "invalid type: string \"1\", expected u8"},
      {R"({"type":"SendMessage","value":[1,"x"]})",
       "invalid type: sequence, expected struct variant BridgeActionDTO::SendMessage"},
      {R"({"type":"SendFile","value":{"peer_slot_index":1,"path":"p"}})", "missing field `priority`"},
      {R"({"type":"SetParticipantBlock","value":{"block_plain":true,"block_priority":false,"block_for_me":true,"block_for_all":false,"block_secs":-1}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"TapNote","value":{"slot_index":256}})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"TapNote","value":{"slot_index":-1}})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"TapNote","value":{"slot_index":5.0}})", "invalid type: floating point `5.0`, expected u8"},
      {R"({"type":"CancelAttachment","value":{"peer_slot_index":1,"attachment_id":"00ff"}})",
       "invalid type: string \"00ff\", expected a sequence"},
      {R"({"type":"CancelAttachment","value":{"peer_slot_index":1,"attachment_id":[256]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"type":"SelectEntityByIndex","value":{"list":{"Groups":{}},"index":0}})",
       "invalid type: map, expected unit"},
      {R"({"type":"SelectEntityByIndex","value":{"list":{"Groups":null,"Channels":null},"index":0}})",
       "invalid value: map, expected map with a single key"},
      {R"({"type":"SelectEntityByIndex","value":{"list":"groups","index":0}})",
       "unknown variant `groups`, expected one of `Groups`, `Membership`, `Channels`"},
      {R"({"type":"SendPriorityFiles","value":{"files":[["p"]]}})",
       "invalid length 1, expected struct OutgoingAttachmentDTO with 2 elements"},
      {R"({"type":"SendPriorityFiles","value":{"files":[["p",null,1]]}})",
       "invalid length 3, expected fewer elements in array"},
      {R"({"type":"SendPriorityFiles","value":{"files":[5]}})",
       "invalid type: integer `5`, expected struct OutgoingAttachmentDTO"},
      {R"(["ToggleMenu"])", "invalid length 1, expected adjacently tagged enum BridgeActionDTO"},
      {R"(["ToggleMenu",null,1])", "invalid length 3, expected fewer elements in array"},
      {R"([])", "invalid length 0, expected adjacently tagged enum BridgeActionDTO"},
      {R"([{"ToggleMenu":null},null])", "invalid type: map, expected variant identifier"},
      {R"({"type":"toggleMenu"})", "unknown variant `toggleMenu`, expected " + all_names},
      {R"({"type":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":7})", "invalid type: integer `7`, expected string or map"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum BridgeActionDTO"},
  };
  for (auto& c : cases) {
    auto r = read(c.json);
    // Must be an ASSERT: an accepted row has no error to read in the next check. It ends the whole
    // test, while a wrong message lets the remaining rows run.
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
}

TEST(ActionDto, AcceptedFormsAndConversion) {
  // Returns the core's k for an accepted text. A refusal is recorded with its message and gives
  // 255, which none of the expectations below use, so the comparison fails as well.
  auto k = [](std::string_view json) {
    auto r = read(json);
    EXPECT_TRUE(r.ok()) << json << ": " << (r.ok() ? "" : r.error().message);
    return r.ok() ? core::action_k(bridge_action_from_dto(std::move(r).value())) : 255;
  };
  // A variant without fields reads with an explicit null or with no "value" at all, in either key
  // order. The following lines add an ignored unknown key, the positional form, and a type given
  // as a map with a single key holding null.
  EXPECT_EQ(k(R"({"value":null,"type":"MenuHome"})"), 5);
  EXPECT_EQ(k(R"({"type":"MenuHome"})"), 5);
  EXPECT_EQ(k(R"({"type":"TapVoiceCall","extra":[1]})"), 55);
  EXPECT_EQ(k(R"(["ToggleMenu",null])"), 4);
  EXPECT_EQ(k(R"({"type":{"ToggleConsent":null}})"), 0);
  // The last repeated "type" counts.
  EXPECT_EQ(k(R"({"type":"MenuHome","type":"MenuSettings"})"), 6);

  // block_secs is left out here and must arrive as an empty optional, so an absent number is
  // accepted although -1 is refused in RefusalTexts.
  auto block = read(
      R"({"type":"SetParticipantBlock","value":{"block_plain":true,"block_priority":false,"block_for_me":true,"block_for_all":false}})");
  ASSERT_TRUE(block.ok());
  auto b = std::get<act::SetParticipantBlock>(bridge_action_from_dto(*block));
  EXPECT_TRUE(b.block_plain && b.block_for_me && !b.block_secs);

  // The two files use the two accepted shapes of one record: a [path, display_name] pair and an
  // object. Slot 255 is the largest u8, next to the refused 256, and the keys come in a free
  // order.
  auto files = read(
      R"({"type":"SendFiles","value":{"priority":true,"peer_slot_index":255,"files":[["a",null],{"path":"b","display_name":"B"}]}})");
  ASSERT_TRUE(files.ok());
  auto f = std::get<act::SendFiles>(bridge_action_from_dto(*files));
  EXPECT_EQ(f.peer_slot_index, 255);
  ASSERT_EQ(f.files.size(), 2u);
  EXPECT_EQ(f.files[0], (core::OutgoingAttachment{"a", std::nullopt}));
  EXPECT_EQ(f.files[1], (core::OutgoingAttachment{"b", "B"}));

  // The id is an array of byte values, not hex text, and 0 and 255 are both ends of the accepted
  // range. The unknown key "junk" inside the value is ignored, just as it is beside "type".
  auto id = read(
      R"({"type":"SaveAttachment","value":{"peer_slot_index":1,"attachment_id":[0,255],"target_path":"/t","junk":1}})");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(std::get<act::SaveAttachment>(bridge_action_from_dto(*id)).attachment_id, (Bytes{0, 255}));

  auto list = read(R"({"type":"SetOwnNickname","value":{"list":{"Channels":null},"index":3}})");
  ASSERT_TRUE(list.ok());
  auto n = std::get<act::SetOwnNickname>(bridge_action_from_dto(*list));
  EXPECT_EQ(n.list, core::EntityList::Channels);
  EXPECT_FALSE(n.nickname);

  // The spaces around the channel name must survive, which shows that neither reading nor
  // conversion trims it. The empty nickname is accepted too.
  auto details = read(
      R"({"type":"SetPendingChannelDetails","value":{"invite_code":"C","channel_name":" N ","initiator_nickname":""}})");
  ASSERT_TRUE(details.ok());
  auto d = std::get<act::SetPendingChannelDetails>(bridge_action_from_dto(*details));
  EXPECT_EQ(d.channel_name, " N ");
}

// The position in the table is the page index. Index 4 expects 55, so index 5 expects 4 and the
// two numberings stay one apart up to index 22, which expects 21. A new variant needs its entry at
// the same position as its name, because missing trailing entries would be filled with 0.
TEST(ActionDto, EveryVariantMapsToItsCoreAction) {
  // Table of page variant index -> core action k; k = 56 is never produced.
  const uint8_t expected_k[kBridgeActionDtoCount] = {
      0,  1,  2,  3,  55, 4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 26,
      27, 28, 29, 30, 31, 32, 33, 24, 34, 35, 36, 37, 38, 39, 44, 45, 22, 23, 46, 47, 48, 49, 50, 51,
      52, 53, 54, 57, 59, 60, 61, 62, 63, 25, 58, 42, 43, 40, 41, 64, 65, 66, 67, 68, 69, 70};
  auto names = bridge_action_variant_names();
  for (size_t i = 0; i < kBridgeActionDtoCount; ++i) {
    // Unit variants read with null; struct variants are checked by the missing field.
    std::string json = R"({"type":")" + std::string(names[i]) + R"("})";
    auto r = read(json);
    // The comparison with expected_k runs for variants that read from a bare type. The others must
    // ask for `value`, which shows that the name was recognised.
    if (r.ok()) {
      EXPECT_EQ(core::action_k(r->action), expected_k[i]) << names[i];
      EXPECT_EQ(r->variant, i);
    } else {
      EXPECT_EQ(r.error().message, "missing field `value`") << names[i];
    }
    // Looking up a name must give back its position in the list, whether or not the bare type was
    // accepted.
    EXPECT_EQ(*bridge_action_variant_index(names[i]), i);
  }
}

}  // namespace action_dto_test
}  // namespace talvir::core::records
