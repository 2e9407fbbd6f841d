// One damaged stored file at a time, for each kind the core keeps: what the
// next start does with it, what the user is shown, and that nothing is
// deleted or rewritten to get past it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/log.h"
#include "chat/log_frames_testing.h"
#include "chat/store.h"
#include "core/persist.h"
#include "core/persist_fixture.h"
#include "core/routing/open.h"
#include "core/routing/routing.h"
#include "core/view.h"
#include "mls/protocol_engine.h"
#include "parcel/manifest.h"

namespace talvir::core {
namespace damaged_files_test {
namespace fsys = std::filesystem;
using namespace persist_testing;

std::string note(int i) { return "note " + std::to_string(i); }

using chat::testing::frame_offsets;

class DamagedFilesTest : public PersistTest {
 protected:
  // A group made through the core, with `notes` notes to self stored in its log.
  GroupId group_with_notes(int notes) {
    dispatch_action(b(), act::SubmitCreateGroup{});
    const GroupId g = b().active_entity.lock()->value();
    const ParticipantId own = *state::local_device_pid(b().local_device, g);
    for (int i = 0; i < notes; ++i) {
      EXPECT_TRUE(b().chat->append_plain(self_dialog(g), own, note(i), 100 + static_cast<uint64_t>(i)).ok());
      mark_dirty(b(), g);
      EXPECT_TRUE(run_persist_cycle(b()));
    }
    EXPECT_TRUE(persist_snapshot_locked(b()));
    return g;
  }
  chat::DialogKey self_dialog(const GroupId& g) {
    const ParticipantId own = *state::local_device_pid(b().local_device, g);
    return chat::DialogKey::of(g, own, own);
  }
  std::vector<std::string> texts(const GroupId& g) {
    std::vector<std::string> out;
    for (const auto& r : b().chat->dialog_rows(self_dialog(g), 100)) out.push_back(r.text);
    return out;
  }
  bool shown_unreadable(const GroupId& g) {
    *b().active_entity.lock() = g;
    return build_view_state(b()).chat_history_unreadable;
  }
  // The proof of the key and the persistent opening, as the desktop runs them.
  Result<BridgeRef, std::string> open_checked() {
    Bytes k = test_key();
    return open_bridge(dir_, k, options());
  }
  size_t restore_failures(fe::FailureReason reason) { return sink_->count(fe::FailureStage::snapshot_restore, reason); }
};

// One flipped byte in the record of note 6 of twelve: the other eleven come
// back at every start, the segment is left byte for byte, the chat says that
// part of its history did not read, and one failure event records it.
TEST_F(DamagedFilesTest, ChatSegmentFrame) {
  start();
  const GroupId g = group_with_notes(12);
  const GroupId other = group_with_notes(2);
  const fsys::path seg = chat::segment_path(dir_, g, 0);
  auto log = chat::load_chat_log(dir_, test_key(), g);
  ASSERT_TRUE(log);
  size_t index = log->records.size();
  for (size_t i = 0; i < log->records.size(); ++i)
    if (auto* m = std::get_if<chat::feed::Msg>(&log->records[i]); m && m->row.text == note(6)) index = i;
  ASSERT_LT(index, log->records.size());
  Bytes bytes = read_all(seg);
  auto offsets = frame_offsets(bytes);
  ASSERT_EQ(offsets.size(), log->records.size());
  bytes[offsets[index] + 40] ^= 0x20;
  write_all(seg, bytes);
  core_.reset();

  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i)
    if (i != 6) expected.push_back(note(i));
  for (int round = 0; round < 2; ++round) {
    sink_->clear();
    auto opened = open_checked();
    ASSERT_TRUE(opened.ok()) << opened.error();
    core_ = std::move(opened).value();
    EXPECT_EQ(texts(g), expected) << round;
    EXPECT_EQ(texts(other), (std::vector<std::string>{note(0), note(1)})) << round;
    EXPECT_EQ(read_all(seg), bytes) << round;
    EXPECT_TRUE(shown_unreadable(g)) << round;
    EXPECT_FALSE(shown_unreadable(other)) << round;
    EXPECT_EQ(restore_failures(fe::FailureReason::crypto), 1u) << round;
    core_.reset();
  }

  // New messages land behind the damage and are read at the next start.
  start();
  const ParticipantId own = *state::local_device_pid(b().local_device, g);
  ASSERT_TRUE(b().chat->append_plain(self_dialog(g), own, "after", 500).ok());
  mark_dirty(b(), g);
  ASSERT_TRUE(run_persist_cycle(b()));
  restart();
  expected.push_back("after");
  EXPECT_EQ(texts(g), expected);

  // Nor does compaction drop the damaged segment with the old ones.
  {
    auto logs = b().persist.chat_logs.lock();
    chat::ChatLogState& st = logs->at(g);
    // Later segments listed by hand: the next append goes to the largest.
    while (!st.needs_compaction()) st.segments.push_back(1'000'000 + st.segments.size());
  }
  const Bytes before = read_all(seg);
  ASSERT_TRUE(b().chat->append_plain(self_dialog(g), own, "more", 501).ok());
  mark_dirty(b(), g);
  ASSERT_TRUE(run_persist_cycle(b()));
  EXPECT_EQ(b().persist.chat_logs.lock()->at(g).segments.size(), chat::kCompactAtSegments);
  EXPECT_EQ(read_all(seg), before);
}

// A chat MANIFEST that does not open no longer refuses the store: the other
// groups open with their history, the damaged group's chat says its history
// did not read, and the MANIFEST is never replaced, not even by a new message.
TEST_F(DamagedFilesTest, ChatManifest) {
  start();
  const GroupId g = group_with_notes(3);
  const GroupId other = group_with_notes(2);
  const fsys::path manifest = chat::chat_manifest_path(dir_, g);
  Bytes bad = read_all(manifest);
  bad[bad.size() / 2] ^= 1;
  write_all(manifest, bad);
  const Bytes segment = read_all(chat::segment_path(dir_, g, 0));
  core_.reset();

  auto opened = open_checked();
  ASSERT_TRUE(opened.ok()) << opened.error();
  core_ = std::move(opened).value();
  EXPECT_TRUE(texts(g).empty());
  EXPECT_EQ(texts(other), (std::vector<std::string>{note(0), note(1)}));
  EXPECT_TRUE(shown_unreadable(g));
  EXPECT_FALSE(shown_unreadable(other));
  EXPECT_EQ(restore_failures(fe::FailureReason::crypto), 1u);

  const ParticipantId own = *state::local_device_pid(b().local_device, g);
  ASSERT_TRUE(b().chat->append_plain(self_dialog(g), own, "new", 900).ok());
  mark_dirty(b(), g);
  EXPECT_FALSE(run_persist_cycle(b()));
  EXPECT_EQ(read_all(manifest), bad);
  EXPECT_EQ(read_all(chat::segment_path(dir_, g, 0)), segment);
}

// A legacy feed that does not open is kept as it is and shown as unreadable.
TEST_F(DamagedFilesTest, LegacyFeed) {
  start();
  const GroupId g = group_with_notes(0);
  fsys::create_directories(dir_ / "chat");
  const Bytes junk(80, 0x33);
  write_all(chat::legacy_feed_path(dir_, g), junk);
  restart();
  EXPECT_TRUE(texts(g).empty());
  EXPECT_TRUE(shown_unreadable(g));
  EXPECT_EQ(read_all(chat::legacy_feed_path(dir_, g)), junk);
}

// A listed segment that is gone is reported like a damaged frame.
TEST_F(DamagedFilesTest, MissingChatSegment) {
  start();
  const GroupId g = group_with_notes(2);
  {
    auto logs = b().persist.chat_logs.lock();
    chat::ChatLogState& st = logs->at(g);
    st.segments.push_back(st.next_seq);
    st.bytes = 0;
    ASSERT_TRUE(chat::write_chat_manifest(dir_, test_key(), g, st).ok());
  }
  const ParticipantId own = *state::local_device_pid(b().local_device, g);
  ASSERT_TRUE(b().chat->append_plain(self_dialog(g), own, "later", 300).ok());
  mark_dirty(b(), g);
  ASSERT_TRUE(run_persist_cycle(b()));
  core_.reset();
  fsys::remove(chat::segment_path(dir_, g, 0));
  start();
  EXPECT_EQ(texts(g), (std::vector<std::string>{"later"}));
  EXPECT_TRUE(shown_unreadable(g));
}

// The snapshot, an MLS group file and a parcel MANIFEST still keep the store
// shut (the key cannot be told from damage there, or the rest depends on
// them); the refusal names the file, and the file is left as it is.
TEST_F(DamagedFilesTest, StoreWideFilesNameThemselves) {
  start();
  const GroupId g = group_with_notes(1);
  ASSERT_TRUE(parcel::save_manifest(dir_, test_key(), g, {}).ok());
  core_.reset();
  std::string hex = g.to_hex();
  struct Case {
    fsys::path file;
    std::string error;
  } cases[] = {
      {dir_ / "bridge_state.bin", "registry snapshot authentication failed: bridge_state.bin"},
      {dir_ / mls::group_state_name(g.to_vec()), "MLS corpus authentication failed: g_" + hex + ".state"},
      {parcel::manifest_path(dir_, g), "parcel corpus authentication failed: parcel/" + hex + "/MANIFEST"},
  };
  for (const auto& c : cases) {
    const Bytes good = read_all(c.file);
    Bytes bad = good;
    bad[bad.size() - 3] ^= 4;
    write_all(c.file, bad);
    auto opened = open_checked();
    ASSERT_FALSE(opened.ok()) << c.file;
    EXPECT_EQ(opened.error(), c.error);
    EXPECT_EQ(read_all(c.file), bad) << c.file;
    write_all(c.file, good);
  }
  auto opened = open_checked();
  EXPECT_TRUE(opened.ok());
}

}  // namespace damaged_files_test
}  // namespace talvir::core
