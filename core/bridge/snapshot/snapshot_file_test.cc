/*
 * Runs saving and loading against real files, with a fresh temporary folder for each fixture test.
 * Tests put a file in place, by a normal save or by sealing bytes by hand, and check whether
 * loading gives a snapshot, none or an error of the expected kind. The entity code check is tested
 * without files.
 */
#include "core/bridge/snapshot/snapshot_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/fs.h"
#include "base/labels.h"
#include "sealer/sealer.h"

namespace talvir::core::snapshot {
namespace snapshot_file_test {
namespace fsys = std::filesystem;

class SnapshotFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so it needs a writable array, not a string
    // literal.
    char t[] = "/tmp/talvir-snap-XXXXXX";
    dir_ = mkdtemp(t);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  fsys::path dir_;
  Bytes key_ = Bytes(32, 0x42);
};

// Uses the real writer, so only version and reentry can differ from the defaults; reentry_enabled
// has no effect unless with_reentry is set.
std::string json_with_version(int v, bool reentry_enabled = false, bool with_reentry = false) {
  BridgeStateSnapshot s;
  s.version = static_cast<uint16_t>(v);
  if (with_reentry) s.reentry = ReentryConfigDto{reentry_enabled, 1, Bytes{5}, 1};
  return write_bridge_snapshot_json(s);
}

TEST_F(SnapshotFileTest, AbsentFileAndFolderLoadAsNone) {
  auto r = load_bridge_snapshot(dir_ / "nowhere" / "deeper", key_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(persisted_snapshot_flag(dir_, key_));
}

TEST_F(SnapshotFileTest, SaveCreatesFoldersAndRoundTrips) {
  auto folder = dir_ / "a" / "b";
  auto json = json_with_version(4);
  ASSERT_TRUE(save_bridge_snapshot(folder, key_, json).ok());
  auto first = *read_file(folder / "bridge_state.bin");
  // Sealing adds 28 bytes to the text, so the 27-byte cut in the next test is shorter than that
  // overhead alone.
  EXPECT_EQ(first.size(), json.size() + 28);
  ASSERT_TRUE(save_bridge_snapshot(folder, key_, json).ok());
  // The same key and text seal to different bytes on each save, so comparing files does not tell
  // whether the state changed.
  EXPECT_NE(*read_file(folder / "bridge_state.bin"), first);
  auto r = load_bridge_snapshot(folder, key_);
  ASSERT_TRUE(r.ok() && r->has_value());
  EXPECT_EQ(write_bridge_snapshot_json(**r), json);
}

TEST_F(SnapshotFileTest, UnreadableFilesAreRefusedByKind) {
  using K = SnapshotError::Kind;
  ASSERT_TRUE(save_bridge_snapshot(dir_, key_, json_with_version(4)).ok());
  auto good = *read_file(dir_ / "bridge_state.bin");
  auto expect_kind = [&](ByteView content, K kind) {
    ASSERT_TRUE(write_file_atomic(dir_ / "bridge_state.bin", content).ok());
    auto r = load_bridge_snapshot(dir_, key_);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, kind);
  };
  expect_kind(Bytes(good.begin(), good.begin() + 27), K::Crypto);
  Bytes flipped = good;
  flipped[40] ^= 0x10;
  expect_kind(flipped, K::Crypto);
  sealer::Sealer other;
  other.add_key(sealer::KEY_ID_BRIDGE_STATE, Bytes(32, 0x43));
  expect_kind(
      *other.seal(sealer::KEY_ID_BRIDGE_STATE, as_bytes(json_with_version(4)), as_bytes(labels::kBridgeStatePurpose)),
      K::Crypto);
  // Key and JSON are right here and only the purpose differs, so opening must depend on the
  // purpose too.
  sealer::Sealer same;
  same.add_key(sealer::KEY_ID_BRIDGE_STATE, key_);
  expect_kind(
      *same.seal(sealer::KEY_ID_BRIDGE_STATE, as_bytes(json_with_version(4)), as_bytes("talvir-chat-manifest-v2:")),
      K::Crypto);
  // A directory under the file's name exists but cannot be read as a file, so it must give Io and
  // not none.
  fsys::remove(dir_ / "bridge_state.bin");
  fsys::create_directory(dir_ / "bridge_state.bin");
  auto io = load_bridge_snapshot(dir_, key_);
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().kind, K::Io);
}

TEST_F(SnapshotFileTest, VersionRuleAndTrailingBytes) {
  ASSERT_TRUE(save_bridge_snapshot(dir_, key_, json_with_version(5)).ok());
  auto r = load_bridge_snapshot(dir_, key_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SnapshotError::Kind::Decode);
  EXPECT_EQ(r.error().text, "snapshot version 5 > supported 4");
  // Only versions above the supported one are refused, so 0 loads.
  ASSERT_TRUE(save_bridge_snapshot(dir_, key_, json_with_version(0)).ok());
  EXPECT_TRUE(load_bridge_snapshot(dir_, key_).ok());
  // The x after the record fails the parse; with nothing but whitespace there, the file loads.
  ASSERT_TRUE(save_bridge_snapshot(dir_, key_, json_with_version(4) + " \n x").ok());
  auto t = load_bridge_snapshot(dir_, key_);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, SnapshotError::Kind::Decode);
  ASSERT_TRUE(save_bridge_snapshot(dir_, key_, json_with_version(4) + " \n ").ok());
  EXPECT_TRUE(load_bridge_snapshot(dir_, key_).ok());
}

TEST_F(SnapshotFileTest, LeftoverTempIsIgnoredAndReplaced) {
  // Loading looks only at the final name, so this stray file neither counts as a snapshot nor
  // blocks the next save.
  ASSERT_TRUE(write_file_atomic(dir_ / "bridge_state.bin.tmp", as_bytes("garbage")).ok());
  auto r = load_bridge_snapshot(dir_, key_);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
  ASSERT_TRUE(save_bridge_snapshot(dir_, key_, json_with_version(4)).ok());
  EXPECT_TRUE(load_bridge_snapshot(dir_, key_)->has_value());
}

TEST_F(SnapshotFileTest, ReentryFlag) {
  struct Case {
    bool with;
    bool enabled;
    bool flag;
  } cases[] = {{false, false, false}, {true, false, false}, {true, true, true}};
  for (auto& c : cases) {
    ASSERT_TRUE(save_bridge_snapshot(dir_, key_, json_with_version(4, c.enabled, c.with)).ok());
    EXPECT_EQ(persisted_snapshot_flag(dir_, key_), c.flag);
  }
  // The last case left an enabled flag on disk, so false here can only come from the failed load.
  EXPECT_FALSE(persisted_snapshot_flag(dir_, Bytes(32, 1)));  // wrong key
}

// A snapshot whose folder entry could not be synced is not durable: an Io
// error, not a success.
TEST_F(SnapshotFileTest, FailedFolderSyncFailsTheSave) {
  using talvir::testing::FaultKind;
  using talvir::testing::WriteStep;
  // Fails just the folder sync and lets the other steps run; the call returns the previous
  // injector.
  auto old = talvir::testing::set_write_fault_injector([](WriteStep s) -> std::optional<FaultKind> {
    return s == WriteStep::kDirSync ? std::optional(FaultKind::kFail) : std::nullopt;
  });
  auto r = save_bridge_snapshot(dir_, key_, json_with_version(4));
  // Restored before the assertions, since a failing ASSERT returns early and would leave the fault
  // on for later tests.
  talvir::testing::set_write_fault_injector(old);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SnapshotError::Kind::Io);
}

TEST(EntityCodes, FirstRefusalWins) {
  // The first case breaks both kind and lifetime and must report kind; the last holds the highest
  // accepted codes: kind 1, role 1, lifetime 5, status 3.
  struct Case {
    EntityRecordDto dto;
    std::string text;
  } cases[] = {
      {{2, 0, 2, {}, 9, 0}, "kind code 2"},
      {{0, 2, 2, {}, 5, 0}, "role code 2"},
      {{0, 0, 2, {}, 6, 0}, "lifetime code 6"},
      {{0, 0, 2, {}, 5, 4}, "status code 4"},
      {{1, 1, 2, {}, 5, 3}, ""},
  };
  for (auto& c : cases) {
    auto r = check_entity_codes(c.dto);
    if (c.text.empty()) {
      EXPECT_TRUE(r.ok());
    } else {
      EXPECT_EQ(r.error(), c.text);
    }
  }
}

}  // namespace snapshot_file_test
}  // namespace talvir::core::snapshot
