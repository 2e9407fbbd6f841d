/*
 * Runs the chat-log cycle and the snapshot writer against files in a test folder, and once against
 * a bridge kept in memory. The cycle tests journal some text, mark the group dirty, run a cycle,
 * then compare the log on disk, what is left in the journal and the dirty set. The helpers that
 * look at the last two empty and refill them, so a look does not disturb the next cycle. The
 * snapshot tests change live state and compare the stored file's bytes.
 */
#include "core/bridge/persist.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/test_ids.h"
#include "chat/store.h"
#include "core/bridge/snapshot/snapshot_file.h"
#include "core/routing/routing.h"
#include "core/routing/testing/persist_fixture.h"

namespace talvir::core {
namespace persist_test {
namespace fsys = std::filesystem;
using namespace persist_testing;

GroupId gid(uint8_t n) { return test_ids::tagged<GroupId>(0x71, n); }
ParticipantId pid(uint8_t n) { return test_ids::tagged<ParticipantId>(0x72, n); }

class PersistCycleTest : public PersistTest {
 protected:
  PersistCycleTest() { start(); }
  // Registers the group with a default record. The cycle passes over a dirty group without an
  // entity, so a test that leaves this call out gets the orphan case.
  void entity(const GroupId& g) { state::registry_insert(b().registry, g, state::EntityRecord{}); }
  // Both ends of the dialog are pid(1), and txn_seq++ gives each note its own transaction number.
  // A failed ASSERT leaves only this helper; the calling test runs on.
  void note(const GroupId& g, const std::string& text) {
    ASSERT_TRUE(b().chat->append_plain(chat::DialogKey::of(g, pid(1), pid(1)), pid(1), text, b().txn_seq++).ok());
  }
  // Taking the journal empties it, so the records are put back, including those that are not
  // messages and yield no text. The texts are copied first because the requeue moves the records
  // away.
  std::vector<std::string> journal_texts(const GroupId& g) {
    std::vector<std::string> out;
    auto records = b().chat->take_journal(g);
    for (const auto& r : records)
      if (const auto* m = std::get_if<chat::feed::Msg>(&r)) out.push_back(m->row.text);
    b().chat->requeue_journal(g, std::move(records));
    return out;
  }
  // A log that cannot be loaded gives the same empty list as one without messages, so an empty
  // result alone does not prove that nothing was written.
  std::vector<std::string> logged_texts(const GroupId& g) {
    std::vector<std::string> out;
    auto log = chat::load_chat_log(dir_, test_key(), g);
    if (!log) return out;
    for (const auto& r : log->records)
      if (const auto* m = std::get_if<chat::feed::Msg>(&r)) out.push_back(m->row.text);
    return out;
  }
  // take_dirty clears the set; marking the groups again lets a later cycle still find them.
  std::vector<GroupId> dirty() {
    auto d = take_dirty(b().persist);
    for (const auto& g : d) mark_dirty(b().persist, g);
    return d;
  }
};

TEST_F(PersistCycleTest, WritesDirtyGroupsAndLeavesTheRest) {
  const GroupId written = gid(1), removed = gid(2), empty = gid(3);
  entity(written);
  entity(empty);
  note(written, "one");
  note(written, "two");
  note(removed, "orphan");
  for (const auto& g : {written, removed, empty}) mark_dirty(b(), g);
  EXPECT_TRUE(run_persist_cycle(b()));
  EXPECT_EQ(logged_texts(written), (std::vector<std::string>{"one", "two"}));
  // No entity: neither written nor dropped, and no longer dirty.
  EXPECT_EQ(journal_texts(removed), std::vector<std::string>{"orphan"});
  EXPECT_FALSE(fsys::exists(chat::chat_log_dir(dir_, removed)));
  EXPECT_FALSE(fsys::exists(chat::chat_log_dir(dir_, empty)));
  EXPECT_TRUE(dirty().empty());
  EXPECT_EQ(sink_->count(fe::FailureStage::feed_write, fe::FailureReason::io), 0u);
}

TEST_F(PersistCycleTest, OneFailingLogOfThreeLosesNothing) {
  const GroupId a = gid(1), c = gid(2), d = gid(3);
  for (const auto& g : {a, c, d}) entity(g);
  note(a, "a1");
  note(a, "a2");
  note(c, "c1");
  note(d, "d1");
  // The first segment of a's log cannot be opened for appending.
  fsys::create_directories(chat::segment_path(dir_, a, 0));
  for (const auto& g : {a, c, d}) mark_dirty(b(), g);
  const PersistCycle cycle = run_persist_cycle(b());
  EXPECT_FALSE(cycle);
  EXPECT_EQ(cycle.failed, std::set<GroupId>{a}) << "the others are on disk";
  EXPECT_EQ(logged_texts(c), std::vector<std::string>{"c1"});
  EXPECT_EQ(logged_texts(d), std::vector<std::string>{"d1"});
  note(a, "a3");  // journaled after the failed cycle: stays behind the requeued records
  EXPECT_EQ(journal_texts(a), (std::vector<std::string>{"a1", "a2", "a3"}));
  EXPECT_EQ(dirty(), std::vector<GroupId>{a});
  EXPECT_EQ(sink_->count(fe::FailureStage::feed_write, fe::FailureReason::io), 1u);

  // The folder standing in the segment's place is empty, so remove() can delete it. No new mark is
  // needed: the failed group is still dirty, and its requeued records are written ahead of the
  // later one.
  fsys::remove(chat::segment_path(dir_, a, 0));
  EXPECT_TRUE(run_persist_cycle(b()));
  EXPECT_EQ(logged_texts(a), (std::vector<std::string>{"a1", "a2", "a3"}));
}

TEST_F(PersistCycleTest, AnUnreadableManifestIsNeverWrittenOver) {
  const GroupId g = gid(1);
  entity(g);
  fsys::create_directories(chat::chat_log_dir(dir_, g));
  const Bytes garbage(48, 0xab);
  write_all(chat::chat_manifest_path(dir_, g), garbage);
  note(g, "kept in memory");
  mark_dirty(b(), g);
  EXPECT_FALSE(run_persist_cycle(b()));
  // Compared byte for byte: a fresh manifest written over an unreadable one would lose whatever
  // the old one still listed.
  EXPECT_EQ(read_all(chat::chat_manifest_path(dir_, g)), garbage);
  EXPECT_EQ(journal_texts(g), std::vector<std::string>{"kept in memory"});
  EXPECT_EQ(dirty(), std::vector<GroupId>{g});
  EXPECT_EQ(sink_->count(fe::FailureStage::feed_write, fe::FailureReason::io), 1u);
}

TEST_F(PersistCycleTest, CompactsOnceNineSegmentsAreListed) {
  for (size_t listed : {7u, 8u}) {
    SCOPED_TRACE(listed);
    const GroupId g = gid(static_cast<uint8_t>(10 + listed));
    entity(g);
    note(g, "first");
    mark_dirty(b(), g);
    ASSERT_TRUE(run_persist_cycle(b()));
    // The first cycle created the state that at() needs. Only the list in memory is changed: with
    // 7 listed it holds 0 to 6, and no files are made here for them.
    b().persist.chat_logs.with([&](std::map<GroupId, chat::ChatLogState>& logs) {
      auto& st = logs.at(g);
      st.segments.clear();
      for (uint64_t i = 0; i < listed; ++i) st.segments.push_back(i);
      // Kept at or above the listed count, so that the new segment's number is not already in the
      // list.
      st.next_seq = std::max<uint64_t>(st.next_seq, listed);
      st.bytes = chat::kSegmentRolloverBytes - 1;  // the next append starts a new segment
    });
    note(g, "second");
    mark_dirty(b(), g);
    ASSERT_TRUE(run_persist_cycle(b()));
    size_t after = b().persist.chat_logs.with(
        [&](std::map<GroupId, chat::ChatLogState>& logs) { return logs.at(g).segments.size(); });
    // With the threshold at nine, as the test name has it, 7 listed segments grow to 8 and stay,
    // while 8 grow to 9 and are compacted into 1.
    EXPECT_EQ(after, listed + 1 >= chat::kCompactAtSegments ? 1u : listed + 1);
  }
}

TEST_F(PersistCycleTest, ForgettingAGroupDropsItsLogState) {
  const GroupId g = gid(1);
  entity(g);
  note(g, "x");
  mark_dirty(b(), g);
  ASSERT_TRUE(run_persist_cycle(b()));
  mark_dirty(b(), g);
  persist_forget_group(b().persist, g);
  EXPECT_TRUE(dirty().empty());
  EXPECT_EQ(b().persist.chat_logs.lock()->count(g), 0u);
}

TEST(InMemoryPersist, DropsJournalsAndWritesNothing) {
  BridgeOptions o;
  o.start_threads = false;
  auto b = new_bridge_state(o);
  const GroupId g = gid(1);
  state::registry_insert(b->registry, g, state::EntityRecord{});
  ASSERT_TRUE(b->chat->append_plain(chat::DialogKey::of(g, pid(1), pid(1)), pid(1), "x", 1).ok());
  mark_dirty(*b, g);
  // No data folder is set, yet the cycle reports success and empties the journal, so records do
  // not pile up waiting for a disk.
  EXPECT_TRUE(run_persist_cycle(*b));
  EXPECT_TRUE(b->chat->take_journal(g).empty());
  EXPECT_TRUE(take_dirty(b->persist).empty());
  EXPECT_TRUE(persist_snapshot_locked(*b));
}

class SnapshotWriteTest : public PersistTest {
 protected:
  SnapshotWriteTest() { start(); }
};

TEST_F(SnapshotWriteTest, WrittenOnlyWhenTheTextChanges) {
  dispatch_action(b(), act::ToggleDeleteKeyEnabled{});
  const Bytes first = read_all(snapshot_path());
  ASSERT_FALSE(first.empty());
  // Menu state is not stored: the same text, nothing written.
  dispatch_action(b(), act::ToggleMenu{});
  EXPECT_EQ(read_all(snapshot_path()), first);
  EXPECT_TRUE(persist_snapshot_locked(b()));
  EXPECT_EQ(read_all(snapshot_path()), first);
  dispatch_action(b(), act::ToggleDeleteKeyEnabled{});
  const Bytes second = read_all(snapshot_path());
  EXPECT_NE(second, first);
  // After a start the first write always saves.
  restart();
  // The remembered text went with the old bridge, so there is nothing to match. The file differs
  // from `second` though no setting was toggled since, which is how the rewrite shows.
  EXPECT_TRUE(persist_snapshot_locked(b()));
  EXPECT_NE(read_all(snapshot_path()), second);
  auto stored = snapshot::load_bridge_snapshot(dir_, test_key());
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_FALSE((*stored)->delete_key_enabled);
}

TEST_F(SnapshotWriteTest, AFailedSaveKeepsTheFileAndIsTriedAgain) {
  dispatch_action(b(), act::ToggleDeleteKeyEnabled{});
  const Bytes before = read_all(snapshot_path());
  {
    // Set directly, since an action would save it before the fault is in place. The block releases
    // the ui lock before the snapshot is built, which needs that lock itself.
    auto ui = b().ui.lock();
    ui->consent_given = true;
  }
  auto old = testing::set_write_fault_injector([](testing::WriteStep s) -> std::optional<testing::FaultKind> {
    if (s == testing::WriteStep::kTempSync) return testing::FaultKind::kFail;
    return std::nullopt;
  });
  EXPECT_FALSE(persist_snapshot_locked(b()));
  testing::set_write_fault_injector(std::move(old));
  EXPECT_EQ(read_all(snapshot_path()), before);
  EXPECT_EQ(sink_->count(fe::FailureStage::snapshot_write, fe::FailureReason::io), 1u);
  // A failed save must not be remembered as written: the text would then count as unchanged and
  // the consent would not reach the disk.
  EXPECT_TRUE(persist_snapshot_locked(b()));
  auto stored = snapshot::load_bridge_snapshot(dir_, test_key());
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_TRUE((*stored)->consent_given);
}

TEST_F(SnapshotWriteTest, SnapshotFieldsFromTheLiveState) {
  const GroupId g = gid(1);
  state::EntityRecord rec;
  rec.name = "G";
  rec.kind = state::EntityKind::ChannelPlusOne;
  rec.lifetime = Lifetime::Days7;
  state::registry_insert(b().registry, g, rec);
  (*b().registry.expires_at.lock())[g] = state::UnixTime{kStartSecs + 9, 123};
  b().priority.with([&](state::PriorityState& ps) {
    state::add_priority_recipients(ps, g, {pid(2)});
    state::record_monitor_event(ps, g, pid(1), pid(2), 5, kStartSecs);
  });
  state::store_dialog_draft(b().dialog, g, 2, "d");
  b().net_auth.queue_revocation(net::ParcelRevocation{"h", "cap"});
  auto s = build_snapshot(b());
  EXPECT_EQ(s.version, 4);
  ASSERT_EQ(s.entities.size(), 1u);
  EXPECT_EQ(s.entities[0].second.kind, 1);
  EXPECT_EQ(s.entities[0].second.lifetime, 3);
  // Only whole seconds are stored; the 123 is dropped.
  EXPECT_EQ(s.expires_at, (std::vector<std::pair<GroupId, uint64_t>>{{g, kStartSecs + 9}}));
  ASSERT_EQ(s.priority_compose.size(), 1u);
  EXPECT_EQ(s.priority_compose[0].text, "");
  EXPECT_EQ(s.monitor.size(), 1u);
  EXPECT_EQ(s.drafts, (std::vector<snapshot::DraftDto>{{g, 2, "d"}}));
  ASSERT_EQ(s.pending_mailbox_revocations.size(), 1u);
  EXPECT_EQ(s.pending_mailbox_revocations[0].kind, 1);
  EXPECT_EQ(s.pending_mailbox_revocations[0].capability, (Bytes{'c', 'a', 'p'}));
  EXPECT_EQ(s.previous_screen, std::nullopt);  // none is written as absent
  EXPECT_EQ(s.reentry, std::nullopt);
}

}  // namespace persist_test
}  // namespace talvir::core
