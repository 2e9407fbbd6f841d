/*
 * Exercises opening the core over a data folder: the corpus check, the building of the core, and
 * the restore of snapshot, chat logs, old chat feeds and parcels. A typical test writes groups
 * through the engine and a sealed snapshot into dir_, then calls start(), read_corpus or
 * open_bridge, and compares the core's state or the bytes left in the folder. The calls share dir_
 * and the test key, so what one step stores is what the next opening finds. The key buffer has to
 * be filled again before each further opening, because the call before it emptied it. Where a test
 * changes files behind a core, it drops core_ first.
 */
#include "core/routing/open.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "base/test_ids.h"
#include "chat/store.h"
#include "core/bridge/persist.h"
#include "core/bridge/records/app_state.h"
#include "core/bridge/shared.h"
#include "core/bridge/snapshot/snapshot_file.h"
#include "core/bridge/view.h"
#include "core/bridge/view_records.h"
#include "core/routing/routing.h"
#include "core/routing/testing/persist_fixture.h"
#include "i18n/i18n.h"
#include "mls/durable.h"
#include "mls/durable_record.h"
#include "mls/file_store.h"
#include "mls/protocol_engine.h"
#include "parcel/owner.h"
#include "sealer/sealer.h"

namespace talvir::core {
namespace open_test {
namespace fsys = std::filesystem;
using namespace persist_testing;
using state::Screen;

// The tests build an id anew wherever they need it, so they rely on the same n giving an equal id
// each time: gid(1) in a check must match the gid(1) stored earlier.
GroupId gid(uint8_t n) { return test_ids::tagged<GroupId>(0x61, n); }
ParticipantId pid(uint8_t n) { return test_ids::tagged<ParticipantId>(0x62, n); }

// The page state record without what a start begins without.
nlohmann::json durable_page_state(TalvirBridge& b) {
  // Going through the serialized record means that a field of the page state is compared across a
  // restart unless its name is in the list below. A new field that a start resets has to be added
  // there, or ARestartKeepsTheState fails.
  auto j = nlohmann::json::parse(records::serialize_app_state(records::build_ui_state(build_view_state(b))));
  for (const char* k : {"overlay", "previous_overlay", "menu_open", "create_group_name", "create_group_size",
                        "create_group_lifetime", "invite_code", "chat_expanded", "chat_selection",
                        "chat_selection_confirming", "connection", "last_error", "offline_notice", "join_in_progress"})
    j.erase(k);
  // Both sides of a comparison must come through this function; a raw record would still carry the
  // erased keys and differ.
  return j;
}

// Fixture that fills dir_ without a running core, so that a test decides exactly what an opening
// finds. The helpers use ASSERT macros, which leave only the helper on failure; the calling test
// goes on.
class OpenTest : public PersistTest {
 protected:
  // Groups the engine keeps, without a core: the first member is this
  // device, the others are added from key packages made elsewhere.
  void store_groups(std::vector<std::pair<GroupId, std::vector<ParticipantId>>> groups) {
    auto e = mls::ProtocolEngine::open(dir_, test_key(), true);
    ASSERT_TRUE(e.ok());
    auto other = mls::ProtocolEngine::open_ephemeral();
    for (auto& [g, members] : groups) {
      // The first member creates the group and is later reported as this device's own participant,
      // so each list needs at least one entry; front() on an empty list is undefined. {pid(1),
      // pid(2)} creates the group as pid(1) and adds pid(2) in one pass of the loop.
      ASSERT_TRUE((*e)->create_group(g, members.front()).ok());
      for (size_t i = 1; i < members.size(); ++i) {
        auto kp = other->create_key_package(members[i].bytes());
        ASSERT_TRUE(kp.ok());
        ASSERT_TRUE((*e)->add_member(g, *kp).ok());
      }
    }
  }
  // A group whose last commit stopped before its new state and epoch were
  // written: opening it must finish the commit, which writes.
  void store_unfinished_commit() {
    // Builds the stopped commit by doing it fully and then taking part of it back: keep the old
    // state blob, add pid(2), copy the new plaintexts into a record's redo list, restore the old
    // blob, and store the record. An opening then finds a one-member state next to a record that
    // leads to two members.
    store_groups({{gid(1), {pid(1)}}});
    store_snapshot(snapshot::BridgeStateSnapshot{});
    const std::string state = mls::group_state_name(gid(1).to_vec());
    const Bytes old_blob = read_all(dir_ / state);
    {
      // The block ends the engine's life before the files are read and replaced below, so no live
      // engine works on the folder meanwhile.
      auto e = mls::ProtocolEngine::open(dir_, test_key(), true);
      ASSERT_TRUE(e.ok());
      auto other = mls::ProtocolEngine::open_ephemeral();
      auto kp = other->create_key_package(pid(2).bytes());
      ASSERT_TRUE(kp.ok());
      ASSERT_TRUE((*e)->add_member(gid(1), *kp).ok());
    }
    // The new state and epoch as the redo list of a record whose commit stopped
    // before they were written.
    auto store = std::move(mls::MlsFileStore::create(dir_, test_key())).value();
    // The same key names the record file, goes into the record and enters its associated data; the
    // three must agree for the record to be found and opened.
    const std::string key(64, 'a');
    mls::DurableIncoming record;
    record.delivery_key = key;
    record.group_id = gid(1).to_vec();
    record.sender_pid = pid(2).to_vec();
    // Only epoch files and the group's state file go into the redo list; key packages, the
    // snapshot and the rest are skipped. The folder holds a single group, so each epoch file found
    // belongs to gid(1).
    for (const auto& entry : fsys::directory_iterator(dir_)) {
      const std::string n = entry.path().filename().string();
      Bytes aad = gid(1).to_vec();
      // An epoch file is bound to its epoch number as well as to the group, so the number is read
      // back from the name. For a name ending in ".e_1", the text from three characters past the
      // match is "1", giving epoch 1. The state file keeps the plain group id as its associated
      // data.
      if (n.find(".e_") != std::string::npos)
        aad = mls::group_epoch_aad(gid(1).view(), std::stoull(n.substr(n.find(".e_") + 3)));
      else if (n != state)
        continue;
      auto plain = store.read_sealed_file(n, aad);
      ASSERT_TRUE(plain.ok() && plain->has_value()) << n;
      // The redo list carries plaintext together with the target name and associated data, so that
      // finishing the commit can seal and write each file again.
      record.writes.push_back(mls::StagedWrite{n, aad, **plain});
    }
    // Has to come after the loop, which reads the new state from this very file; putting the old
    // blob back earlier would record the old state as the redo.
    write_all(dir_ / state, old_blob);
    ASSERT_TRUE(store
                    .write_sealed_file(mls::incoming_record_name(key), mls::write_durable_incoming(record),
                                       mls::incoming_record_aad(key))
                    .ok());
  }
  // Seals the snapshot under the key the tests open with. It replaces the stored one, which lets a
  // test damage the snapshot and then put a good one back.
  void store_snapshot(const snapshot::BridgeStateSnapshot& s) {
    ASSERT_TRUE(snapshot::save_bridge_snapshot(dir_, test_key(), snapshot::write_bridge_snapshot_json(s)).ok());
  }
};

TEST_F(OpenTest, ARestartKeepsTheState) {
  start();
  ASSERT_TRUE(persistence_active(b()));
  dispatch_action(b(), act::ToggleConsent{});
  dispatch_action(b(), act::SetGroupName{"Team"});
  dispatch_action(b(), act::SetGroupSize{4});
  dispatch_action(b(), act::SubmitCreateGroup{});
  ASSERT_EQ(state::registry_counts(b().registry).groups, 1u);
  const GroupId g = b().active_entity.lock()->value();
  dispatch_action(b(), act::TapNote{1});
  dispatch_action(b(), act::SetDialogDraft{"half a thought"});
  dispatch_action(b(), act::SetOwnNickname{EntityList::Groups, 0, std::string("Ann")});
  dispatch_action(b(), act::SelectLanguage{"ru"});
  dispatch_action(b(), act::MenuSettings{});
  ASSERT_EQ(read_ui(b()).screen, Screen::Settings);
  // Taken after the last action, so that the values include the settings screen and the language.
  // From here to the restart nothing may change the core, or the comparison would fail for a
  // reason other than the restore.
  const auto before = durable_page_state(b());
  const auto entities = *b().registry.entities.lock();
  const auto drafts = state::dialog_drafts(b().dialog);
  const auto own = state::local_device_pid(b().local_device, g);
  const uint64_t txn = b().txn_seq.load();
  // The own participant is needed as part of the nickname key after the restart; without this
  // check the dereference there would be undefined.
  ASSERT_TRUE(own);

  restart();
  ASSERT_TRUE(persistence_active(b()));
  EXPECT_EQ(durable_page_state(b()), before) << before.dump();
  EXPECT_EQ(*b().registry.entities.lock(), entities);
  EXPECT_EQ(state::dialog_drafts(b().dialog), drafts);
  EXPECT_EQ(state::local_device_pid(b().local_device, g), own);
  EXPECT_EQ(b().txn_seq.load(), txn);
  auto ui = read_ui(b());
  EXPECT_EQ(ui.locale, 1);
  EXPECT_EQ(i18n::current_locale(), 1);
  EXPECT_TRUE(ui.consent_given);
  EXPECT_EQ(ui.screen, Screen::Settings);
  EXPECT_FALSE(ui.menu_open);  // the restored screen shows, not the drawer over it
  auto nick = b().nicknames.with([&](state::NicknameMap& m) { return m.at({g, *own}); });
  EXPECT_EQ(nick.value, "Ann");
  EXPECT_EQ(nick.revision, 1u);
  EXPECT_TRUE(nick.announce_pending);  // own values are announced again after a start
}

TEST_F(OpenTest, ChatHistorySurvivesARestart) {
  start();
  dispatch_action(b(), act::SubmitCreateGroup{});
  const GroupId g = b().active_entity.lock()->value();
  dispatch_action(b(), act::TapNote{1});
  dispatch_action(b(), act::SendMessage{1, "note one"});
  // Sending marks the group dirty once messaging is wired; here the test does.
  mark_dirty(b(), g);
  dispatch_action(b(), act::SendMessage{1, "note two"});
  mark_dirty(b(), g);
  ASSERT_TRUE(run_persist_cycle(b()));
  const auto own = *state::local_device_pid(b().local_device, g);
  restart();
  // A note to oneself is a dialog whose two ends are the same participant, hence own twice. The
  // rows come back oldest first.
  auto rows = b().chat->dialog_rows(chat::DialogKey::of(g, own, own), 10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text, "note one");
  EXPECT_EQ(rows[1].text, "note two");
}

TEST_F(OpenTest, ReadCorpusRefusesBadKeysAndEmptiesTheBuffer) {
  // Two ways to be refused: a wrong length (31 and 33 bytes) and a key of the right length made of
  // one repeated byte (32 sevens, 32 zeros). All four give the same text, so a caller cannot tell
  // the cases apart by it.
  for (Bytes key : {Bytes(31, 7), Bytes(33, 7), Bytes(32, 7), Bytes(32, 0)}) {
    // read_corpus empties the buffer it is given, so open_bridge needs its own copy; with the
    // emptied one it would be tested on a zero-length key four times.
    Bytes copy = key;
    auto r = read_corpus(dir_, key);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid data key");
    EXPECT_TRUE(key.empty());
    auto o = open_bridge(dir_, copy, options());
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error(), "invalid data key");
    EXPECT_TRUE(copy.empty());
  }
  Bytes key = Bytes(32, 9);
  // The same kind of key, 32 equal bytes, is no error here: the caller still gets a core, but one
  // that keeps nothing, and has to ask persistence_active to know.
  auto core = open_persistent_bridge(dir_, key, options());
  EXPECT_TRUE(key.empty());
  EXPECT_FALSE(persistence_active(*core));
}

TEST_F(OpenTest, ReadCorpusOnFoldersWithoutData) {
  Bytes key = test_key();
  EXPECT_EQ(read_corpus(dir_, key).value(), false);  // absent
  EXPECT_TRUE(key.empty());
  fsys::create_directories(dir_);
  write_all(dir_ / "notes.txt", Bytes{1, 2});
  key = test_key();
  EXPECT_EQ(read_corpus(dir_, key).value(), false);
  // The name alone makes this stored data: two arbitrary bytes turn the answer from false to true.
  // No snapshot is demanded, unlike in ReadCorpusNamesWhatDoesNotOpen, where a group is stored.
  write_all(dir_ / "kp_1", Bytes{1, 2});
  key = test_key();
  EXPECT_EQ(read_corpus(dir_, key).value(), true);  // the engine check ran and found no group
}

TEST_F(OpenTest, ReadCorpusDoesNotTakeAnUnlistableFolderForAnEmptyOne) {
  // Only the parent is made, since each of the two ways puts something other than a folder at dir_
  // itself.
  fsys::create_directories(dir_.parent_path());
  const std::function<void()> ways[] = {
      [&] {
        write_all(dir_, Bytes{1, 2});
      },                                                     // a file where the folder should be
      [&] { fsys::create_symlink(dir_.filename(), dir_); },  // a link to itself
  };
  for (const auto& make : ways) {
    fsys::remove_all(dir_);
    make();
    Bytes key = test_key();
    auto r = read_corpus(dir_, key);
    // Answering false here would tell the caller that there is no stored data, so a folder that
    // cannot be listed has to be an error instead.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("read corpus: ")) << r.error();
  }
}

TEST_F(OpenTest, ReadCorpusNamesWhatDoesNotOpen) {
  store_groups({{gid(1), {pid(1)}}});
  // Group files without the snapshot: it was lost, since the first start
  // writes it before any group.
  Bytes key = test_key();
  EXPECT_EQ(read_corpus(dir_, key).error(), "registry snapshot missing: bridge_state.bin");

  store_snapshot(snapshot::BridgeStateSnapshot{});
  key = test_key();
  EXPECT_EQ(read_corpus(dir_, key).value(), true);

  // The snapshot under another key.
  Bytes other = test_key();
  // One changed bit makes a different key that still has the right length and is not uniform, so
  // the refusal comes from authentication and not from the key's form.
  other[0] ^= 1;
  ASSERT_TRUE(snapshot::save_bridge_snapshot(dir_, other, "{}").ok());
  key = test_key();
  EXPECT_EQ(read_corpus(dir_, key).error(), "registry snapshot authentication failed: bridge_state.bin");
  // The good snapshot goes back so that the next checks get past it; otherwise they would report
  // the snapshot again.
  store_snapshot(snapshot::BridgeStateSnapshot{});

  // A chat MANIFEST that does not open is damage to that group's history
  // alone: the group files proved the key.
  fsys::create_directories(chat::chat_log_dir(dir_, gid(1)));
  write_all(chat::chat_manifest_path(dir_, gid(1)), Bytes(40, 1));
  key = test_key();
  EXPECT_EQ(read_corpus(dir_, key).value(), true);
  fsys::remove(chat::chat_manifest_path(dir_, gid(1)));

  // A group file that does not open.
  auto group_file = dir_ / mls::group_state_name(gid(1).to_vec());
  Bytes sealed = read_all(group_file);
  // Flipping one bit of the sealed bytes is enough to fail authentication. The folder holds just
  // this one group, so no other group's files can prove the key, and the check refuses and names
  // the file instead of locking the group.
  sealed.back() ^= 1;
  write_all(group_file, sealed);
  key = test_key();
  const std::string named = "MLS corpus authentication failed: " + group_file.filename().string();
  EXPECT_EQ(read_corpus(dir_, key).error(), named);
  key = test_key();
  EXPECT_EQ(open_bridge(dir_, key, options()).error(), named);
  key = test_key();
  EXPECT_FALSE(persistence_active(*open_persistent_bridge(dir_, key, options())));
}

// An opening that must finish an interrupted commit needs room on the disk:
// on a full disk it fails as a full disk, not as damage, and with room again
// the same data opens.
TEST_F(OpenTest, AnOpeningThatFindsTheDiskFullSaysSoAndLeavesTheData) {
  store_unfinished_commit();
  const std::string state = mls::group_state_name(gid(1).to_vec());

  struct Case {
    std::optional<talvir::testing::FaultKind> fault;
    std::string error;
  } cases[] = {
      {talvir::testing::FaultKind::kNoSpace, std::string(kOpenDiskFull)},
      {talvir::testing::FaultKind::kFail, "persistent bridge fell back to ephemeral mode"},
  };
  // Both rounds work on the same folder: the first failure must leave the data as it was, or the
  // second would start from something else. The last opening below relies on this too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const Bytes before = read_all(dir_ / state);
    // Every write of the data folder fails; the folders the fallback to a
    // throw-away store makes elsewhere are not on the full disk.
    auto prev = talvir::testing::set_write_fault_injector(
        [&](talvir::testing::WriteStep step) -> std::optional<talvir::testing::FaultKind> {
          // An empty result means that the step goes through. This step is let through in both
          // cases; any other write step gets the case's fault.
          if (step == talvir::testing::WriteStep::kFolderCreateSync) return std::nullopt;
          return c.fault;
        });
    Bytes k = test_key();
    auto r = open_bridge(dir_, k, options());
    // Put back before the first ASSERT, which would leave the test at once and keep the faults
    // active for whatever runs next.
    talvir::testing::set_write_fault_injector(prev);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(read_all(dir_ / state), before);
  }
  Bytes k = test_key();
  auto r = open_bridge(dir_, k, options());
  ASSERT_TRUE(r.ok()) << r.error();
  // Two members prove that the opening finished the commit: the state blob, checked above to be
  // unchanged, knew only pid(1).
  EXPECT_EQ((*r)->mls->with([](mls::MlsEngine& e) { return e.group_members(gid(1)); }),
            (std::vector<ParticipantId>{pid(1), pid(2)}));
}

// A refused start often ends the process at once; a thread of the core it
// threw away, still setting up, would crash that exit.
TEST_F(OpenTest, ARefusedOpeningLeavesNoThreadOfItsCoreRunning) {
  store_unfinished_commit();
  BridgeOptions threaded = options();
  threaded.start_threads = true;
  // The count is taken before the first opening and compared with, not with zero, so threads that
  // other cores may hold do not matter.
  const int before = core_threads_alive();
  auto prev = talvir::testing::set_write_fault_injector(
      [](talvir::testing::WriteStep step) -> std::optional<talvir::testing::FaultKind> {
        if (step == talvir::testing::WriteStep::kFolderCreateSync) return std::nullopt;
        return talvir::testing::FaultKind::kFail;
      });
  // Whether a thread outlives the refusal depends on timing, so one round could pass by luck. The
  // count must be back at its start value as soon as open_bridge returns, without waiting.
  for (int round = 0; round < 10; ++round) {
    Bytes k = test_key();
    auto r = open_bridge(dir_, k, threaded);
    ASSERT_FALSE(r.ok()) << round;
    EXPECT_EQ(r.error(), "persistent bridge fell back to ephemeral mode");
    ASSERT_EQ(core_threads_alive(), before) << round;
  }
  talvir::testing::set_write_fault_injector(prev);
}

TEST_F(OpenTest, AnUnreadableSnapshotDisablesPersistence) {
  store_groups({{gid(1), {pid(1)}}});
  fsys::create_directories(dir_);
  write_all(snapshot_path(), Bytes(64, 3));
  const Bytes stored = read_all(snapshot_path());
  // start() gets as far as the restore, which fails and switches persistence off; open_bridge,
  // called at the end of the test, is already refused by the corpus check.
  start();
  EXPECT_FALSE(persistence_active(b()));
  EXPECT_EQ(sink_->count(fe::FailureStage::snapshot_restore, fe::FailureReason::crypto), 1u);
  dispatch_action(b(), act::ToggleDeleteKeyEnabled{});
  // With persistence off, both persist calls report success yet write nothing. The stored snapshot
  // must keep its bytes although a setting was just changed, since overwriting it would destroy
  // data that another opening might still read.
  EXPECT_TRUE(run_persist_cycle(b()));
  EXPECT_TRUE(persist_snapshot_locked(b()));
  EXPECT_EQ(read_all(snapshot_path()), stored);
  Bytes key = test_key();
  auto r = open_bridge(dir_, key, options());
  // The corpus check names the snapshot first.
  EXPECT_EQ(r.error(), "registry snapshot authentication failed: bridge_state.bin");
}

TEST_F(OpenTest, NoSnapshotRestoresNothingNotEvenChat) {
  store_groups({{gid(1), {pid(1)}}});
  // A complete, readable log under the right key: the row stays out of the store only because
  // there is no snapshot, not because of damage. The log itself is left on the disk.
  chat::ChatLogState st = chat::create_chat_log(dir_, test_key(), gid(1)).value();
  chat::PersistedRow row;
  row.group_id = gid(1);
  row.pair_lo = row.pair_hi = row.sender = pid(1);
  row.text = "kept on disk";
  ASSERT_TRUE(chat::compact_chat_log(dir_, test_key(), gid(1), st, {row}).ok());
  start();
  EXPECT_TRUE(b().chat->persisted_rows_of_group(gid(1)).empty());
  EXPECT_TRUE(fsys::exists(chat::chat_manifest_path(dir_, gid(1))));
}

// One stored snapshot exercising the filters of the restore.
TEST_F(OpenTest, RestoreKeepsOnlyWhatStillFits) {
  // Here g is stored in the engine and gone is not. Most lists below pair an entry for each, so
  // that one survives and the other is filtered out.
  const GroupId g = gid(1), gone = gid(2);
  store_groups({{g, {pid(1), pid(2)}}});
  snapshot::BridgeStateSnapshot s;
  snapshot::EntityRecordDto rec;
  rec.kind = 0;
  rec.my_role = 1;
  rec.size_limit = 3;
  rec.name = "kept";
  snapshot::EntityRecordDto bad = rec;
  bad.status = 4;
  s.entities = {{g, rec}, {gone, rec}};
  s.ordered = {gone, g};
  s.active = g;
  s.expires_at = {{g, kStartSecs + 50}, {gone, kStartSecs + 50}};
  s.join_kind = 2;
  s.locale = 6;
  s.txn_seq = 77;
  s.drafts = {{g, 2, "to two"}, {gone, 1, "lost"}};
  s.blocks = {{g, pid(2), true, false, true, false, kStartSecs},      // ends now: removed
              {g, pid(1), false, true, false, true, kStartSecs + 1},  // kept
              {g, pid(9), true, false, true, false, std::nullopt}};   // not a member
  // The second nickname ends in a control character and is dropped, although its owner is a
  // member; the first is kept with its revision 4.
  s.nicknames = {{g, pid(2), std::string("Bo"), 4}, {g, pid(1), std::string("bad\x01"), 1}};
  // The two pictures sit on either side of the size limit: 32,768 bytes are kept, 32,769 are
  // dropped. The kept one is stored with revision 0 and comes back with revision 1.
  s.avatars = {{g, pid(1), Bytes(32'768, 1), 0}, {g, pid(2), Bytes(32'769, 1), 3}};
  const std::string mailbox = "p_" + std::string(64, 'a');
  // A pending termination outlives its group, so the entry for gone is kept. Its recipients are
  // filtered one by one: "p_" followed by 64 hex digits passes, "p_NOT" does not.
  s.pending_termination = {{gone, {mailbox, "p_NOT"}, Bytes{1, 2}}};
  snapshot::PendingRevocationDto empty_cap;
  empty_cap.handle = "c1";
  empty_cap.kind = 1;
  snapshot::PendingRevocationDto bad_cap = empty_cap;
  bad_cap.handle = "c2";
  // These two bytes are not valid UTF-8, and the revocation is dropped, as is the one of the same
  // kind with no capability at all; "ok" in c3 passes.
  bad_cap.capability = Bytes{0xff, 0xfe};
  snapshot::PendingRevocationDto waits_for_held;
  waits_for_held.handle = "p_held";
  // This revocation waits until g is absent, but g is still held, so it is not restored. The one
  // that waits for gone has its condition met and is restored.
  waits_for_held.wait_for_absent_gid = g;
  snapshot::PendingRevocationDto waits_for_gone = waits_for_held;
  waits_for_gone.handle = "p_gone";
  waits_for_gone.wait_for_absent_gid = gone;
  snapshot::PendingRevocationDto cap = empty_cap;
  cap.handle = "c3";
  cap.capability = Bytes{'o', 'k'};
  s.pending_mailbox_revocations = {empty_cap, bad_cap, waits_for_held, waits_for_gone, cap};
  s.meta_lww = {{g, 3, 9, true}, {gone, 1, 1, false}};
  s.screen = 5;
  s.previous_screen = 6;  // maps to the same entity screen
  store_snapshot(s);
  // The own participant: the engine stand-in takes the first member.
  start();
  EXPECT_EQ(b().registry.entities.lock()->count(gone), 0u);
  EXPECT_EQ(b().registry.entities.lock()->at(g).name, "kept");
  EXPECT_EQ(*b().registry.ordered.lock(), std::vector<GroupId>{g});
  EXPECT_EQ(*b().active_entity.lock(), g);
  EXPECT_EQ(b().registry.expires_at.lock()->size(), 1u);
  EXPECT_EQ(state::join_kind(b().join), state::JoinKind::Group);
  // The stored locale 6 is not taken over; the language falls back to 0.
  EXPECT_EQ(read_ui(b()).locale, 0);
  EXPECT_EQ(b().txn_seq.load(), 77u);
  EXPECT_EQ(state::dialog_drafts(b().dialog), (std::vector<state::DialogDraft>{{g, 2, "to two"}}));
  auto blocks = *b().blocks.lock();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks.count({g, pid(1)}));
  auto nicks = *b().nicknames.lock();
  ASSERT_EQ(nicks.size(), 1u);
  // Restored values of others count as relayed: their owner's next Update replaces them.
  EXPECT_EQ(nicks.at({g, pid(2)}), (state::NicknameEntry{std::string("Bo"), 4, false, true}));
  auto avatars = *b().avatars.lock();
  ASSERT_EQ(avatars.size(), 1u);
  EXPECT_EQ(avatars.at({g, pid(1)}).revision, 1u);
  EXPECT_TRUE(avatars.at({g, pid(1)}).announce_pending);
  ASSERT_EQ(b().registry.pending_termination.lock()->count(gone), 1u);
  EXPECT_EQ(b().registry.pending_termination.lock()->at(gone).recipients, std::vector<std::string>{mailbox});
  std::set<std::string> handles;
  for (const auto& r : b().net_auth.list_revocations()) handles.insert(net::revocation_handle(r.target));
  // Of the five stored revocations two remain. Comparing as a set leaves their order open.
  EXPECT_EQ(handles, (std::set<std::string>{"p_gone", "c3"}));
  EXPECT_EQ(b().registry.meta_lww.lock()->size(), 1u);
  auto ui = read_ui(b());
  EXPECT_EQ(ui.screen, Screen::GroupFeedMember);
  // Stored screens 5 and 6 both become the member's feed, since my_role is 1. A previous screen
  // equal to the current one is dropped, so that going back does not lead to the same place.
  EXPECT_EQ(ui.previous_screen, std::nullopt);
  EXPECT_FALSE(ui.menu_open);  // a group is held, yet the drawer stays closed
}

// One row of the screen table: the stored numbers on one side, the screens expected after the
// restore on the other. dialog_in_active tells whether the open dialog belongs to the active group
// or to the other one.
struct ScreenCase {
  uint8_t stored;
  std::optional<uint8_t> previous;
  bool dialog_in_active;
  Screen screen;
  std::optional<Screen> restored_previous;
};

// The numbers cannot be taken over as they stand, since the result also depends on the dialog and
// the role. Stored 7 gives Chat only when the open dialog is in the active group, and otherwise
// the group's feed. In the last row 9 with previous 9 gives Settings with no previous screen.
TEST_F(OpenTest, ScreenOnRestore) {
  const ScreenCase cases[] = {
      {7, 9, false, Screen::GroupFeedOwner, Screen::Settings},  // dialog elsewhere: the entity screen
      {7, 5, true, Screen::Chat, Screen::GroupFeedOwner},
      {9, std::nullopt, false, Screen::Settings, std::nullopt},
      {1, 9, false, Screen::Main, std::nullopt},  // Main keeps no previous screen
      {8, 2, false, Screen::GroupFeedOwner, Screen::Main},
      {9, 9, false, Screen::Settings, std::nullopt},
  };
  const GroupId g = gid(1), other = gid(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stored " << int(c.stored));
    // The core of the previous case goes before its folder is deleted, and each case then starts
    // from an empty folder.
    core_.reset();
    std::filesystem::remove_all(dir_);
    store_groups({{g, {pid(1), pid(2)}}, {other, {pid(1)}}});
    snapshot::BridgeStateSnapshot s;
    // The role is left at its default, which makes this device the owner: the entity screen is
    // GroupFeedOwner here, where role 1 gave GroupFeedMember in the test above.
    snapshot::EntityRecordDto owner;
    s.entities = {{g, owner}, {other, owner}};
    s.ordered = {g, other};
    s.active = g;
    s.open_dialog = std::make_pair(c.dialog_in_active ? g : other, uint8_t{1});
    s.screen = c.stored;
    s.previous_screen = c.previous;
    store_snapshot(s);
    start();
    auto ui = read_ui(b());
    EXPECT_EQ(ui.screen, c.screen);
    EXPECT_EQ(ui.previous_screen, c.restored_previous);
  }
}

TEST_F(OpenTest, NoEntitiesLeavesTheMenuClosed) {
  store_snapshot(snapshot::BridgeStateSnapshot{});
  start();
  EXPECT_FALSE(read_ui(b()).menu_open);
}

// Fixture for the older chat format, one sealed file per group, which the restore moves into a
// chat log. The group needs both engine files and a snapshot entry, because without a snapshot no
// chat is restored.
class LegacyFeedTest : public OpenTest {
 protected:
  const GroupId g = gid(1);
  chat::PersistedRow row(const std::string& text, uint8_t id) {
    chat::PersistedRow r;
    std::array<uint8_t, 16> raw{};
    // Each row gets its own id from the argument, so rows of one feed must be given different
    // numbers to stay distinct messages.
    raw[0] = id;
    r.id = MessageId(raw);
    r.group_id = g;
    r.pair_lo = r.pair_hi = r.sender = pid(1);
    r.client_txn_id = id;
    r.text = text;
    return r;
  }
  void write_legacy(const std::vector<chat::PersistedRow>& rows) {
    sealer::Sealer s;
    s.add_key(sealer::KEY_ID_CHAT_FEED, test_key());
    fsys::create_directories(dir_ / "chat");
    // The feed is sealed under its own key id and bound to the group through the associated data;
    // both have to match what the reader uses, or the file would not open.
    write_all(chat::legacy_feed_path(dir_, g),
              *s.seal(sealer::KEY_ID_CHAT_FEED, as_bytes(chat::persisted_rows_json(rows)), chat::legacy_feed_aad(g)));
  }
  void setup() {
    store_groups({{g, {pid(1)}}});
    snapshot::BridgeStateSnapshot s;
    s.entities = {{g, snapshot::EntityRecordDto{}}};
    s.ordered = {g};
    store_snapshot(s);
  }
  size_t rows_in_store() { return b().chat->persisted_rows_of_group(g).size(); }
};

TEST_F(LegacyFeedTest, MigratesIntoANewLog) {
  setup();
  write_legacy({row("a", 1), row("b", 2)});
  start();
  EXPECT_EQ(rows_in_store(), 2u);
  EXPECT_FALSE(fsys::exists(chat::legacy_feed_path(dir_, g)));
  // After the first start the old file is gone, so the rows of this second start can only come
  // from the new log.
  restart();
  EXPECT_EQ(rows_in_store(), 2u);
}

TEST_F(LegacyFeedTest, AFailedMigrationKeepsTheOldFile) {
  setup();
  write_legacy({row("a", 1), row("b", 2)});
  // The new log cannot be created.
  fsys::create_directories(chat::chat_log_dir(dir_, g) / "MANIFEST.tmp");
  // The rows are still shown from the old file, which must stay as long as it is their only stored
  // copy. With the obstacle removed, the next start completes the move.
  start();
  EXPECT_EQ(rows_in_store(), 2u);
  EXPECT_TRUE(fsys::exists(chat::legacy_feed_path(dir_, g)));
  fsys::remove(chat::chat_log_dir(dir_, g) / "MANIFEST.tmp");
  restart();
  EXPECT_EQ(rows_in_store(), 2u);
  EXPECT_FALSE(fsys::exists(chat::legacy_feed_path(dir_, g)));
}

TEST_F(LegacyFeedTest, AFeedLeftBesideALogIsMergedBeforeItGoes) {
  setup();
  write_legacy({row("a", 1), row("b", 2)});
  // A migration that stopped after creating the log: the log is empty.
  ASSERT_TRUE(chat::create_chat_log(dir_, test_key(), g).ok());
  // An existing log does not prove that the move was completed: deleting the feed for that reason
  // would lose both rows.
  start();
  EXPECT_EQ(rows_in_store(), 2u);
  EXPECT_FALSE(fsys::exists(chat::legacy_feed_path(dir_, g)));
  restart();
  EXPECT_EQ(rows_in_store(), 2u);
}

// The persistent core's engine keeps real groups: their state, identity and
// rosters files, under the data key.
TEST_F(OpenTest, TheEngineKeepsGroupsAndRefusesAnotherKey) {
  store_groups({{gid(1), {pid(1), pid(2)}}, {gid(2), {pid(3)}}});
  {
    // The engine is closed at the end of the block, so the deletion of gid(2) is read back from
    // the folder by a second engine and not from memory.
    auto e = open_engine(dir_, test_key());
    ASSERT_TRUE(e.ok()) << e.error();
    ASSERT_TRUE(std::holds_alternative<mls::GroupDeleted>((*e)->run_command(mls::DeleteGroup{gid(2)})));
  }
  for (const char* ext : {".state", ".identity", ".rosters"})
    EXPECT_TRUE(fsys::exists(dir_ / ("g_" + gid(1).to_hex() + ext))) << ext;
  auto e = open_engine(dir_, test_key());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->group_ids(), std::vector<GroupId>{gid(1)});
  EXPECT_EQ((*e)->group_members(gid(1)), (std::vector<ParticipantId>{pid(1), pid(2)}));
  EXPECT_EQ((*e)->contour_pid(gid(1)), pid(1));
  Bytes other = test_key();
  other[3] ^= 0x40;
  EXPECT_FALSE(open_engine(dir_, other).ok());
}

// Checking the stored data writes nothing, even where opening would.
TEST_F(OpenTest, ReadingTheCorpusLeavesTheFolderAsItIs) {
  store_groups({{gid(1), {pid(1)}}});
  fsys::remove(dir_ / ("g_" + gid(1).to_hex() + ".rosters"));
  store_snapshot(snapshot::BridgeStateSnapshot{});
  // The write time is compared as well as the missing file, since a rewrite with the same contents
  // would otherwise go unnoticed.
  auto before = fsys::last_write_time(dir_ / mls::group_state_name(gid(1).to_vec()));
  Bytes key = test_key();
  EXPECT_TRUE(read_corpus(dir_, key).value());
  EXPECT_FALSE(fsys::exists(dir_ / ("g_" + gid(1).to_hex() + ".rosters")));
  EXPECT_EQ(fsys::last_write_time(dir_ / mls::group_state_name(gid(1).to_vec())), before);
}

}  // namespace open_test
}  // namespace talvir::core

namespace talvir::core {
namespace open_test {

class ParcelOpenTest : public OpenTest {
 protected:
  // A parcel of a note to oneself: both participants are own. Different values of a give different
  // attachment ids, by which the history refers to a parcel.
  parcel::ParcelKey note_key(const GroupId& g, const ParticipantId& own, uint8_t a, uint64_t txn) {
    return parcel::ParcelKey(g, own, own, test_ids::aid(a), txn);
  }
};

TEST_F(ParcelOpenTest, OnlyThePersistentCoreHasParcelsAndTheRestoreFollowsTheHistory) {
  EXPECT_FALSE(new_bridge_state(options())->parcels);
  start();
  ASSERT_TRUE(b().parcels);
  dispatch_action(b(), act::SubmitCreateGroup{});
  const GroupId g = b().active_entity.lock()->value();
  const ParticipantId own = *state::local_device_pid(b().local_device, g);
  const auto kept = note_key(g, own, 1, 5);
  const auto dropped = note_key(g, own, 2, 6);
  // Only the first parcel's attachment is put into a chat row. The second is registered without
  // one, so after the restart the history has no place for it, and both its record and its folder
  // go.
  chat::AttachmentRef ref;
  ref.attachment_id = kept.attachment_id();
  ref.filename = "a.bin";
  ASSERT_TRUE(
      b().chat
          ->append_with_attachments(chat::DialogKey::of(g, own, own), own, "a.bin", 5, chat::MessageKind::Plain, {ref})
          .ok());
  mark_dirty(b(), g);
  ASSERT_TRUE(run_persist_cycle(b()));
  for (const auto* k : {&kept, &dropped}) ASSERT_TRUE(b().parcels->register_outgoing_parcel(*k, 0, "/f").ok());
  const fsys::path dropped_dir = parcel::parcel_group_dir(dir_, g) / dropped.attachment_id().to_hex();
  ASSERT_TRUE(fsys::exists(dropped_dir));

  restart();
  ASSERT_TRUE(b().parcels);
  EXPECT_EQ(b().parcels->parcel_status(kept).state, uint8_t(parcel::ParcelState::Preparing));
  EXPECT_EQ(b().parcels->parcel_status(dropped).state, parcel::kParcelStateNoRecord);
  EXPECT_FALSE(fsys::exists(dropped_dir));

  // A chat log that does not read leaves the group's parcels alone.
  ASSERT_TRUE(b().parcels->register_outgoing_parcel(dropped, 0, "/f").ok());
  // The core is closed before its chat manifest is damaged, and again before the good bytes
  // return, so that no running core writes the file in between.
  core_.reset();
  const fsys::path chat_manifest = chat::chat_manifest_path(dir_, g);
  const Bytes good = read_all(chat_manifest);
  Bytes bad = good;
  bad.back() ^= 1;
  write_all(chat_manifest, bad);
  start();
  // This is the same parcel that the restart above removed. With the history unreadable, a missing
  // row proves nothing, so the restore must not delete on that ground.
  EXPECT_EQ(b().parcels->parcel_status(dropped).state, uint8_t(parcel::ParcelState::Preparing));
  core_.reset();
  write_all(chat_manifest, good);
}

// An attachment MANIFEST that does not open (here another group's) no longer
// fails the corpus check: the group files proved the key. Its group is locked:
// the MANIFEST stays as it is, and the group's rows that carry attachments are
// not marked failed, so once the file is mended they go on as they were.
TEST_F(ParcelOpenTest, AParcelManifestFromAnotherGroupLocksItsGroupAlone) {
  start();
  dispatch_action(b(), act::SubmitCreateGroup{});
  const GroupId g = b().active_entity.lock()->value();
  const ParticipantId own = *state::local_device_pid(b().local_device, g);
  const auto key = note_key(g, own, 1, 5);
  chat::AttachmentRef ref;
  ref.attachment_id = key.attachment_id();
  ref.filename = "a.bin";
  const chat::DialogKey self = chat::DialogKey::of(g, own, own);
  ASSERT_TRUE(b().chat->append_with_attachments(self, own, "a.bin", 5, chat::MessageKind::Plain, {ref}).ok());
  mark_dirty(b(), g);
  ASSERT_TRUE(run_persist_cycle(b()));
  ASSERT_TRUE(b().parcels->register_outgoing_parcel(key, 0, "/f").ok());
  ASSERT_TRUE(persist_snapshot_locked(b()));
  core_.reset();
  auto status = [&] {
    // Gives no value unless the dialog has exactly one row, so a lost or doubled row fails the
    // comparison instead of being read as a status.
    auto rows = b().chat->dialog_rows(self, 10);
    return rows.size() == 1 ? std::optional<chat::MessageStatus>(rows[0].status) : std::nullopt;
  };
  const auto sending = chat::MessageStatus::Sending;

  const fsys::path manifest = parcel::manifest_path(dir_, g);
  const Bytes good = read_all(manifest);
  const GroupId other = gid(2);
  // This MANIFEST is sealed under the right key but for gid(2). Copied over the file of g it fails
  // through its binding to the group, not through the key or damaged bytes.
  ASSERT_TRUE(parcel::save_manifest(dir_, test_key(), other, {}).ok());
  fsys::copy_file(parcel::manifest_path(dir_, other), manifest, fsys::copy_options::overwrite_existing);
  const Bytes bad = read_all(manifest);
  Bytes k = test_key();
  EXPECT_EQ(read_corpus(dir_, k).value(), true);
  k = test_key();
  auto opened = open_bridge(dir_, k, options());
  ASSERT_TRUE(opened.ok()) << opened.error();
  core_ = std::move(opened).value();
  // A locked group stays in the registry and is listed as unreadable, but the device has no own
  // participant in it. The other checks show that the opening as a whole still succeeds.
  EXPECT_TRUE(entity_record(b(), g));
  EXPECT_TRUE(b().persist.unreadable_groups.lock()->count(g));
  EXPECT_FALSE(state::local_device_pid(b().local_device, g));
  core_.reset();
  EXPECT_EQ(read_all(manifest), bad);

  write_all(manifest, good);
  start();
  EXPECT_FALSE(b().persist.unreadable_groups.lock()->count(g));
  EXPECT_EQ(status(), sending);
  EXPECT_EQ(b().parcels->parcel_status(key).state, uint8_t(parcel::ParcelState::Preparing));
}

}  // namespace open_test
}  // namespace talvir::core
