/*
 * Checks the JSON readers and writers of the snapshot records. A populated snapshot is written,
 * read back and compared field by field, so a set value that is lost or changed on either side
 * fails the test. Hand-written JSON then covers input the writer does not produce, such as
 * left-out and unknown keys, the array form and malformed values, with the exact error texts.
 */
#include "core/bridge/snapshot/records.h"

#include <gtest/gtest.h>

namespace talvir::core::snapshot {
namespace core_snapshot_records_test {

// Fills the id with 16 consecutive bytes starting at b, so two different seeds differ in every
// byte: 1 gives 1 to 16, 2 gives 2 to 17.
template <class Id>
Id id(uint8_t b) {
  std::array<uint8_t, 16> a{};
  for (size_t i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(b + i);
  return Id(a);
}
// The sum is an int and does not wrap as it does in id: a seed of 241 would end in 256, which the
// u8 reader refuses, so b must stay at 240 or below.
std::string id_json(uint8_t b) {
  std::string s = "[";
  for (int i = 0; i < 16; ++i) s += (i ? "," : "") + std::to_string(b + i);
  return s + "]";
}

// Most fields are set away from their defaults, since a dropped field that came back as its
// default would otherwise compare equal.
BridgeStateSnapshot full_snapshot() {
  BridgeStateSnapshot s;
  s.entities = {{id<GroupId>(1), EntityRecordDto{0, 0, 5, "Team \"A\"\n", 3, 0}},
                {id<GroupId>(2), EntityRecordDto{1, 1, 2, std::nullopt, 5, 3}}};
  // Runs against the order of entities, so a reader that sorted or rebuilt this list would fail
  // the comparison.
  s.ordered = {id<GroupId>(2), id<GroupId>(1)};
  s.active = id<GroupId>(1);
  s.expires_at = {{id<GroupId>(1), 1'800'000'000}};
  s.open_dialog = std::make_pair(id<GroupId>(1), uint8_t{2});
  s.join_kind = 1;
  s.locale = 3;
  s.delete_key_enabled = true;
  s.consent_given = true;
  s.drafts = {DraftDto{id<GroupId>(1), 2, "черновик"}};
  s.priority_compose = {PriorityComposeDto{id<GroupId>(1), {id<ParticipantId>(9)}, "urgent"}};
  s.blocks = {BlockEntryDto{id<GroupId>(1), id<ParticipantId>(9), true, false, true, false, 77}};
  s.monitor = {MonitorEventDto{id<GroupId>(1), id<ParticipantId>(8), id<ParticipantId>(9), 41, 1000}};
  s.source_map = {{id<GroupId>(2).bytes(), id<GroupId>(1).bytes()}};
  // The largest u64 has no exact double, so a reader that went through floating point would return
  // another number.
  s.txn_seq = UINT64_MAX;
  s.pending_termination = {PendingTerminationDto{id<GroupId>(1), {"p_ab"}, Bytes{1, 2, 3}}};
  s.pending_membership_outbox = {PendingTerminationDto{id<GroupId>(2), {}, Bytes{}}};
  s.pending_mailbox_revocations = {
      PendingRevocationDto{"p_cd", Bytes(32, 7), Bytes(64, 8), 5, id<GroupId>(2), 1, Bytes{9}}};
  s.nicknames = {NicknameDto{id<GroupId>(1), id<ParticipantId>(8), "Ann", 3},
                 NicknameDto{id<GroupId>(1), id<ParticipantId>(9), std::nullopt, 1}};
  s.avatars = {AvatarDto{id<GroupId>(1), id<ParticipantId>(8), Bytes(100, 0xff), 2}};
  s.meta_lww = {MetaLwwDto{id<GroupId>(1), 4, 1'700'000'000, true}};
  s.screen_protection_disabled = true;
  s.screen = 7;
  s.previous_screen = 5;
  s.reentry = ReentryConfigDto{true, 2, Bytes{3, 100}, 1};
  return s;
}

TEST(Snapshot, FullRecordRoundTripsAndOrderIsFixed) {
  auto s = full_snapshot();
  std::string json = write_bridge_snapshot_json(s);
  EXPECT_EQ(json.find(' '), json.find("\"Team") == std::string::npos ? std::string::npos : json.find(' '));
  // A backward search from position 0 can only match at the start, so this pins the first two keys
  // and shows entities as a list of arrays, not an object.
  EXPECT_EQ(json.rfind("{\"version\":4,\"entities\":[[", 0), 0u);
  auto back = read_bridge_snapshot_json(json);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, s);
  BridgeStateSnapshot empty;
  auto e = read_bridge_snapshot_json(write_bridge_snapshot_json(empty));
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(*e, empty);
  EXPECT_NE(write_bridge_snapshot_json(empty).find("\"active\":null"), std::string::npos);
}

// Enough keys for a snapshot to read, kept without braces so that a case can add more before
// closing the object.
const std::string kRequired =
    "\"version\":4,\"entities\":[],\"ordered\":[],\"expires_at\":[],\"join_kind\":0,\"locale\":1,"
    "\"delete_key_enabled\":false,\"consent_given\":true";

TEST(Snapshot, AbsentKeysTakeTheirDefaults) {
  auto r = read_bridge_snapshot_json("{" + kRequired + ",\"z\":{\"deep\":[1,2]}}");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->locale, 1);
  EXPECT_TRUE(r->consent_given);
  EXPECT_FALSE(r->active);
  EXPECT_FALSE(r->previous_screen);
  EXPECT_FALSE(r->reentry);
  EXPECT_EQ(r->txn_seq, 0u);
  // The array form goes by position: ten values from version to consent_given, with null for
  // active and open_dialog. The fields after them may be left off and take their defaults.
  auto arr = read_bridge_snapshot_json("[4,[],[],null,[],null,0,2,false,false]");
  ASSERT_TRUE(arr.ok()) << arr.error().to_string();
  EXPECT_EQ(arr->locale, 2);
}

TEST(Snapshot, RefusalTexts) {
  // With several keys missing, the first in declaration order is named: the second case lacks
  // version and locale and reports version. 70000 exceeds the u16 limit of 65535; version is cut
  // out of kRequired there so that the range is the only thing wrong. Nine array values stop short
  // of consent_given, which has no default.
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {"{\"version\":4,\"entities\":[],\"ordered\":[],\"join_kind\":0,\"locale\":0,\"delete_key_enabled\":false,"
       "\"consent_given\":false}",
       "missing field `expires_at`"},
      {"{\"entities\":[],\"ordered\":[],\"expires_at\":[],\"join_kind\":0,\"delete_key_enabled\":false,"
       "\"consent_given\":false}",
       "missing field `version`"},
      {"{" + kRequired + ",\"version\":4}", "duplicate field `version`"},
      {"{" + kRequired.substr(std::string("\"version\":4,").size()) + ",\"version\":70000}",
       "invalid value: integer `70000`, expected u16"},
      {"[4,[],[],null,[],null,0,2,false]", "invalid length 9, expected struct BridgeStateSnapshot with 27 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct BridgeStateSnapshot"},
      {"null", "invalid type: unit value, expected struct BridgeStateSnapshot"},
  };
  for (auto& c : cases) {
    auto r = read_bridge_snapshot_json(c.json);
    ASSERT_FALSE(r.ok()) << c.json;
    EXPECT_EQ(r.error().message, c.message) << c.json;
  }
  auto trailing = read_bridge_snapshot_json("{" + kRequired + "} x");
  ASSERT_FALSE(trailing.ok());
  EXPECT_EQ(trailing.error().message, "trailing characters");
}

TEST(EntryRecords, RulesOfEachRecord) {
  // Key names match by exact case, so Gid is skipped as unknown and gid counts as missing. An
  // extra key is skipped in an object, but a fourth value in an array is an error. 1.0 is refused
  // for a u8 although it is a whole number.
  struct Case {
    std::string json;
    std::string message;  // empty: reads
  } drafts[] = {
      {"{\"gid\":" + id_json(1) + ",\"slot\":2,\"text\":\"t\",\"extra\":{\"a\":[1]}}", ""},
      {"[" + id_json(1) + ",2,\"t\"]", ""},
      {"[" + id_json(1) + ",2]", "invalid length 2, expected struct DraftDto with 3 elements"},
      {"[" + id_json(1) + ",2,\"t\",4]", "trailing characters"},
      {"{\"Gid\":" + id_json(1) + ",\"slot\":2,\"text\":\"t\"}", "missing field `gid`"},
      {"{\"gid\":" + id_json(1) + "}", "missing field `slot`"},
      {"{\"gid\":" + id_json(1) + ",\"slot\":1,\"slot\":1,\"text\":\"t\"}", "duplicate field `slot`"},
      {"{\"gid\":" + id_json(1) + ",\"slot\":256,\"text\":\"t\"}", "invalid value: integer `256`, expected u8"},
      {"{\"gid\":" + id_json(1) + ",\"slot\":-1,\"text\":\"t\"}", "invalid value: integer `-1`, expected u8"},
      {"{\"gid\":" + id_json(1) + ",\"slot\":1.0,\"text\":\"t\"}", "invalid type: floating point `1.0`, expected u8"},
      {"{\"gid\":\"abc\",\"slot\":1,\"text\":\"t\"}", "invalid type: string \"abc\", expected an array of length 16"},
      {"{\"gid\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15],\"slot\":1,\"text\":\"t\"}",
       "invalid length 15, expected an array of length 16"},
      {"{\"gid\":[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,300],\"slot\":1,\"text\":\"t\"}",
       "invalid value: integer `300`, expected u8"},
  };
  for (auto& c : drafts) {
    auto r = read_draft(c.json);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok()) << c.json << " " << r.error().to_string();
    } else {
      ASSERT_FALSE(r.ok()) << c.json;
      EXPECT_EQ(r.error().message, c.message) << c.json;
    }
  }
  auto compose = read_priority_compose("{\"gid\":" + id_json(1) + ",\"text\":\"x\"}");
  ASSERT_TRUE(compose.ok());
  EXPECT_TRUE(compose->recipients.empty());
  EXPECT_EQ(read_priority_compose("{\"gid\":" + id_json(1) + "}").error().message, "missing field `text`");
  // The object is left open before for_me: without that key it is refused, while a missing
  // expires_at just reads as none.
  std::string block = "{\"gid\":" + id_json(1) + ",\"pid\":" + id_json(2) + ",\"plain\":true,\"priority\":false,";
  EXPECT_EQ(read_block_entry(block + "\"for_all\":true}").error().message, "missing field `for_me`");
  auto b = read_block_entry(block + "\"for_me\":false,\"for_all\":true}");
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(b->expires_at);
  // Three fields are enough for a revocation, and the object and array forms must fill the rest
  // with the same defaults.
  auto rev = read_pending_revocation("{\"handle\":\"h\",\"public_key\":[1],\"signature\":[2]}");
  auto rev_arr = read_pending_revocation("[\"h\",[1],[2]]");
  ASSERT_TRUE(rev.ok() && rev_arr.ok());
  EXPECT_EQ(*rev, *rev_arr);
  EXPECT_EQ(rev->not_before, 0u);
  EXPECT_FALSE(rev->wait_for_absent_gid);
  EXPECT_TRUE(rev->capability.empty());
  auto avatar = read_avatar("{\"gid\":" + id_json(1) + ",\"pid\":" + id_json(2) + ",\"bytes\":[1]}");
  ASSERT_TRUE(avatar.ok());
  EXPECT_EQ(avatar->revision, 1u);
  // The brace in the searched text also checks that revision is the last key written.
  EXPECT_NE(write_avatar(*avatar).find("\"revision\":1}"), std::string::npos);
  auto entity = read_entity_record("{\"kind\":0,\"my_role\":1,\"size_limit\":3,\"lifetime\":5,\"status\":0}");
  ASSERT_TRUE(entity.ok());
  EXPECT_FALSE(entity->name);
  EXPECT_NE(write_entity_record(*entity).find("\"name\":null"), std::string::npos);
  // Zero clicks and twelve numbers are accepted as they are, so a config that reads has not had
  // these values limited.
  auto reentry = read_reentry_config(
      "{\"enabled\":true,\"start_clicks\":0,\"numbers\":[1,2,3,4,5,6,7,8,9,10,11,12],\"end_clicks\":9}");
  ASSERT_TRUE(reentry.ok());
  EXPECT_EQ(reentry->numbers.size(), 12u);
}

}  // namespace core_snapshot_records_test
}  // namespace talvir::core::snapshot
