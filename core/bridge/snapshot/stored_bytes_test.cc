// Pins the stored snapshot text byte for byte, and what the reader says when
// any one key of it is missing or holds the wrong type: the writer and the
// reader of every record may be rebuilt, the files already on disk may not
// change. TALVIR_UPDATE_GOLDEN=1 rewrites the files, only ever on purpose.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/bridge/records/testing/golden.h"
#include "core/bridge/snapshot/records.h"

namespace talvir::core::snapshot {
namespace stored_bytes_test {

void expect_golden(const std::string& name, const std::string& text) {
  records::testing::expect_golden(name, text, "core/bridge/snapshot/testdata");
}

template <class Id>
Id id(uint8_t b) {
  std::array<uint8_t, 16> a{};
  for (size_t i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(b + i);
  return Id(a);
}

// Every field of every record away from its default, each value its own, so
// that two fields written in each other's place show.
BridgeStateSnapshot every_field_set() {
  BridgeStateSnapshot s;
  s.version = 9;
  s.entities = {{id<GroupId>(1), EntityRecordDto{11, 12, 13, "Name", 14, 15}}};
  s.ordered = {id<GroupId>(2), id<GroupId>(3)};
  s.active = id<GroupId>(4);
  s.expires_at = {{id<GroupId>(5), 1'800'000'016}};
  s.open_dialog = std::make_pair(id<GroupId>(6), uint8_t{17});
  s.join_kind = 18;
  s.locale = 19;
  s.delete_key_enabled = true;
  s.consent_given = true;
  s.drafts = {DraftDto{id<GroupId>(7), 20, "draft"}};
  s.priority_compose = {PriorityComposeDto{id<GroupId>(8), {id<ParticipantId>(21), id<ParticipantId>(22)}, "urgent"}};
  s.blocks = {BlockEntryDto{id<GroupId>(9), id<ParticipantId>(23), true, true, true, true, 24}};
  s.monitor = {MonitorEventDto{id<GroupId>(10), id<ParticipantId>(25), id<ParticipantId>(26), 27, 28}};
  s.source_map = {{id<GroupId>(29).bytes(), id<GroupId>(30).bytes()}};
  s.txn_seq = 31;
  s.pending_termination = {PendingTerminationDto{id<GroupId>(32), {"p_a", "p_b"}, Bytes{33, 34}}};
  s.pending_membership_outbox = {PendingTerminationDto{id<GroupId>(35), {"p_c"}, Bytes{36}}};
  s.pending_mailbox_revocations = {
      PendingRevocationDto{"p_d", Bytes{37, 38}, Bytes{39, 40}, 41, id<GroupId>(42), 43, Bytes{44}}};
  s.nicknames = {NicknameDto{id<GroupId>(45), id<ParticipantId>(46), "Ann", 47}};
  s.avatars = {AvatarDto{id<GroupId>(48), id<ParticipantId>(49), Bytes{50, 51}, 52}};
  s.meta_lww = {MetaLwwDto{id<GroupId>(53), 54, 55, true}};
  s.screen_protection_disabled = true;
  s.screen = 56;
  s.previous_screen = 57;
  s.reentry = ReentryConfigDto{true, 58, Bytes{59, 60}, 61};
  s.chat_committed = {{id<GroupId>(62), 63}};
  return s;
}

TEST(StoredBytes, EveryFieldSetIsWrittenAsBeforeAndReadsBack) {
  const auto s = every_field_set();
  const std::string json = write_bridge_snapshot_json(s);
  expect_golden("snapshot_every_field.json", json);
  auto back = read_bridge_snapshot_json(json);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  EXPECT_EQ(*back, s);
  expect_golden("snapshot_default.json", write_bridge_snapshot_json(BridgeStateSnapshot{}));
}

// The end of the JSON value that starts at `i`.
size_t value_end(const std::string& t, size_t i) {
  int depth = 0;
  bool in_string = false;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (in_string) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_string = false;
      if (!in_string && depth == 0) return i + 1;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return i + 1;
      if (depth < 0) return i;
    } else if (c == ',' && depth == 0) {
      return i;
    }
  }
  return i;
}

std::string outcome(std::string_view text) {
  auto r = read_bridge_snapshot_json(text);
  return r.ok() ? std::string("reads") : r.error().message;
}

// For each key at any depth: the reader's answer with the key renamed (so
// missing, and an unknown key in its place) and with its value a string.
TEST(StoredBytes, ReaderAnswersForEachKeyMissingOrOfTheWrongType) {
  const std::string json = write_bridge_snapshot_json(every_field_set());
  std::string lines;
  for (size_t at = json.find("\":"); at != std::string::npos; at = json.find("\":", at + 1)) {
    size_t open = json.rfind('"', at - 1);
    std::string key = json.substr(open + 1, at - open - 1);
    std::string renamed = json.substr(0, at) + "_unknown" + json.substr(at);
    size_t value = at + 2;
    std::string retyped = json.substr(0, value) + "\"?\"" + json.substr(value_end(json, value));
    lines += key + ": renamed: " + outcome(renamed) + "; retyped: " + outcome(retyped) + "\n";
  }
  lines.pop_back();
  expect_golden("snapshot_refusals.txt", lines);
}

}  // namespace stored_bytes_test
}  // namespace talvir::core::snapshot
