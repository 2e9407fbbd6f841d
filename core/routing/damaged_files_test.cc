// One damaged stored file at a time, for each kind the core keeps: what the
// next start does with it, what the user is shown, and that nothing is
// deleted or rewritten to get past it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/hex.h"
#include "chat/log.h"
#include "chat/store.h"
#include "chat/testing/log_frames.h"
#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/bridge/view.h"
#include "core/routing/open.h"
#include "core/routing/routing.h"
#include "core/routing/testing/persist_fixture.h"
#include "mls/durable.h"
#include "mls/protocol_engine.h"
#include "parcel/manifest.h"
#include "parcel/store.h"
#include "tests/peers/peers.h"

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
  // The other group's record in the same cycle is written all the same.
  const ParticipantId own_other = *state::local_device_pid(b().local_device, other);
  ASSERT_TRUE(b().chat->append_plain(self_dialog(other), own_other, "beside", 901).ok());
  mark_dirty(b(), other);
  const PersistCycle cycle = run_persist_cycle(b());
  EXPECT_FALSE(cycle);
  EXPECT_EQ(cycle.failed, std::set<GroupId>{g});
  EXPECT_EQ(read_all(manifest), bad);
  EXPECT_EQ(read_all(chat::segment_path(dir_, g, 0)), segment);
  restart();
  EXPECT_EQ(texts(other), (std::vector<std::string>{note(0), note(1), "beside"}));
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

// The snapshot keeps the store shut, and so does a group file when no group
// reads: the key cannot be told from damage there. The refusal names the
// file, and the file is left as it is.
TEST_F(DamagedFilesTest, StoreWideFilesNameThemselves) {
  start();
  const GroupId g = group_with_notes(1);
  core_.reset();
  std::string hex = g.to_hex();
  struct Case {
    fsys::path file;
    std::string error;
  } cases[] = {
      {dir_ / "bridge_state.bin", "registry snapshot authentication failed: bridge_state.bin"},
      {dir_ / mls::group_state_name(g.to_vec()), "MLS corpus authentication failed: g_" + hex + ".state"},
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

// Every stored file of a group's own, as bytes by name in the data folder.
std::map<std::string, Bytes> files_of_group(const fsys::path& dir, const GroupId& g) {
  std::map<std::string, Bytes> out;
  const std::string hex = g.to_hex();
  for (const auto& e : fsys::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = e.path().lexically_relative(dir).generic_string();
    if (rel.find(hex) != std::string::npos) out[rel] = read_all(e.path());
  }
  return out;
}

// With two groups, a damaged file of one of them opens the store: the other
// group comes back with its history, the damaged one is kept in the lists and
// shown locked, one failure event records it, and a wrong key is still
// refused as a whole rather than taken for two damaged groups.
TEST_F(DamagedFilesTest, AGroupFileLocksItsGroupAndAWrongKeyStaysRefused) {
  start();
  const GroupId g = group_with_notes(2);
  const GroupId other = group_with_notes(2);
  const ParticipantId own = *state::local_device_pid(b().local_device, g);
  b().nicknames.with([&](state::NicknameMap& m) { state::bump_own_nickname(m, g, own, "Ann"); });
  ASSERT_TRUE(persist_snapshot_locked(b()));
  core_.reset();
  const fsys::path state = dir_ / mls::group_state_name(g.to_vec());
  Bytes bad = read_all(state);
  bad[bad.size() / 2] ^= 8;
  write_all(state, bad);
  const auto before = files_of_group(dir_, g);
  ASSERT_GE(before.size(), 4u);

  sink_->clear();
  auto opened = open_checked();
  ASSERT_TRUE(opened.ok()) << opened.error();
  core_ = std::move(opened).value();
  EXPECT_EQ(texts(other), (std::vector<std::string>{note(0), note(1)}));
  EXPECT_TRUE(entity_record(b(), g));
  EXPECT_TRUE(shown_unreadable(g));
  EXPECT_TRUE(build_view_state(b()).group_unreadable);
  *b().active_entity.lock() = other;
  EXPECT_FALSE(build_view_state(b()).group_unreadable);
  EXPECT_EQ(restore_failures(fe::FailureReason::crypto), 1u);
  // The group stays in the next snapshot, and its files as they were.
  EXPECT_TRUE(persist_snapshot_locked(b()));
  core_.reset();
  EXPECT_EQ(files_of_group(dir_, g), before);
  // What the snapshot holds of the locked group is kept as stored, and
  // nothing of it is announced.
  start();
  EXPECT_TRUE(entity_record(b(), g));
  b().nicknames.with([&](state::NicknameMap& m) {
    auto it = m.find({g, own});
    ASSERT_NE(it, m.end());
    EXPECT_EQ(it->second.value, std::optional<std::string>("Ann"));
    EXPECT_FALSE(it->second.announce_pending);
  });
  core_.reset();

  // Also where no snapshot would refuse it: no group file reads with that key.
  Bytes wrong = test_key();
  wrong[5] ^= 1;
  const fsys::path snapshot = dir_ / "bridge_state.bin";
  const Bytes snapshot_bytes = read_all(snapshot);
  for (bool with_snapshot : {true, false}) {
    SCOPED_TRACE(with_snapshot);
    if (!with_snapshot) fsys::remove(snapshot);
    Bytes k = wrong;
    EXPECT_FALSE(read_corpus(dir_, k).ok());
    k = wrong;
    EXPECT_FALSE(open_bridge(dir_, k, options()).ok());
    EXPECT_EQ(files_of_group(dir_, g), before);
    if (with_snapshot)
      EXPECT_EQ(read_all(snapshot), snapshot_bytes);
    else
      EXPECT_FALSE(fsys::exists(snapshot));
  }
}

// One case per kind of file a group keeps of its own: with that file
// damaged on member 1, the store opens, the other group sends and receives,
// and the damaged group is locked: nothing is sent in it, and none of its
// files changes, through actions and restarts. With the file mended, the
// group comes back.
TEST(DamagedGroupFiles, OneDamagedFileLocksOnlyItsGroup) {
  auto made = tests::PeerBench::create({.members = 2});
  ASSERT_TRUE(made.ok()) << made.error();
  tests::PeerBench& bench = **made;
  const fsys::path dir = bench.member(1).data_dir;
  const Bytes key = *hex_decode(bench.member(1).key_hex);
  // Member 1's own second group, with a note and an attachment MANIFEST.
  TalvirBridge* c = &bench.core(1);
  dispatch_action(*c, act::SubmitCreateGroup{});
  const GroupId d = c->active_entity.lock()->value();
  ASSERT_NE(d, bench.group());
  const ParticipantId own = *state::local_device_pid(c->local_device, d);
  const chat::DialogKey self = chat::DialogKey::of(d, own, own);
  ASSERT_TRUE(c->chat->append_plain(self, own, "kept", 100).ok());
  mark_dirty(*c, d);
  ASSERT_TRUE(run_persist_cycle(*c));
  ASSERT_TRUE(persist_snapshot_locked(*c));
  ASSERT_TRUE(parcel::save_manifest(dir, key, d, {}).ok());

  const std::string stem = "g_" + d.to_hex();
  int round = 0;
  for (const fsys::path& damaged : {dir / (stem + ".identity"), dir / (stem + ".state"), dir / (stem + ".rosters"),
                                    parcel::manifest_path(dir, d)}) {
    SCOPED_TRACE(damaged.filename().string());
    const Bytes good = read_all(damaged);
    Bytes bad = good;
    bad[bad.size() / 2] ^= 0x40;
    write_all(damaged, bad);
    const auto before = files_of_group(dir, d);
    ASSERT_GE(before.size(), 5u);  // the group files, the chat log, the MANIFEST
    ASSERT_TRUE(bench.restart(1));
    c = &bench.core(1);
    const size_t held_for_2 = bench.frames_for(2).size();

    // The damaged group is listed and shown locked.
    EXPECT_TRUE(entity_record(*c, d));
    *c->active_entity.lock() = d;
    EXPECT_TRUE(build_view_state(*c).group_unreadable);
    auto ids = c->mls->with([](mls::MlsEngine& e) { return e.group_ids(); });
    EXPECT_EQ(ids, std::vector<GroupId>{bench.group()});
    EXPECT_FALSE(state::local_device_pid(c->local_device, d));
    // What the page could ask of it sends nothing and writes nothing.
    state::set_open_dialog(c->dialog, d, 1);
    c->ui.with([](state::UiState& ui) { ui.screen = state::Screen::Chat; });
    dispatch_action(*c, act::SendMessage{1, "into the locked group"});
    dispatch_action(*c, act::TapNote{1});
    dispatch_action(*c, act::SaveGroupSettings{});
    EXPECT_TRUE(c->chat->dialog_rows(self, 10).empty());
    bench.step(1);
    EXPECT_EQ(bench.frames_for(2).size(), held_for_2);

    // The other group sends and receives.
    const std::string out = "out " + std::to_string(round), in = "in " + std::to_string(round);
    auto last_text_at = [&](size_t from, size_t to, const std::string& text) {
      bench.send_text(from, to, text);
      bench.step(to);
      auto rows = bench.core(to).chat->dialog_rows(
          chat::DialogKey::of(bench.group(), bench.member(1).pid, bench.member(2).pid), 100);
      return rows.empty() ? std::string() : rows.back().text;
    };
    EXPECT_EQ(last_text_at(1, 2, out), out);
    EXPECT_EQ(last_text_at(2, 1, in), in);

    ASSERT_TRUE(bench.restart(1));
    EXPECT_EQ(files_of_group(dir, d), before);

    // Mended by hand, the group opens with its history again.
    write_all(damaged, good);
    ASSERT_TRUE(bench.restart(1));
    c = &bench.core(1);
    EXPECT_TRUE(state::local_device_pid(c->local_device, d));
    auto rows = c->chat->dialog_rows(self, 10);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text, "kept");
    *c->active_entity.lock() = d;
    EXPECT_FALSE(build_view_state(*c).group_unreadable);
    ++round;
  }
}

// Every file of the data folder, as bytes by name.
std::map<std::string, Bytes> every_file(const fsys::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& e : fsys::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).generic_string()] = read_all(e.path());
  return out;
}

// The names whose bytes differ between two listings, or that only one has.
std::set<std::string> changed(const std::map<std::string, Bytes>& was, const std::map<std::string, Bytes>& now) {
  std::set<std::string> out;
  for (const auto& [name, bytes] : was)
    if (auto it = now.find(name); it == now.end() || it->second != bytes) out.insert(name);
  for (const auto& [name, bytes] : now)
    if (!was.count(name)) out.insert(name);
  return out;
}

// A stored file of member 1 deleted, cut to nothing or cut to half, one case
// at a time: what the next start shows, whether member 2's message sent
// after it is acknowledged to the relay, and that no stored file is written
// over. A missing or short file is damage, as a file that does not read is.
TEST(DamagedGroupFiles, AMissingOrCutFileIsDamage) {
  // cut_at_frame: cut on a frame boundary, after the first frame;
  // older_copy: the file as it was before its batch was consumed, put back.
  enum class Way { deleted, zero, half, cut_at_frame, older_copy };
  enum class Then {
    refused,         // the start is refused, naming the file
    locked,          // the group is listed locked; its items stay at the relay
    history_held,    // the chat says history did not read; items stay at the relay
    history_behind,  // the chat says history did not read; new messages land behind
    opens,           // the start opens as it would with the file as it was
  };
  // batch: a receive pass's batch, committed with the group state that
  // opened its message, before the pass's chat log was written; claims: the
  // group's claim on it, once the batch is done (alone, or with the batch).
  // parcels: the attachment MANIFEST of a group whose attachment has a part
  // on disk; ledger: the store's record of the batches consumed.
  enum class File {
    snapshot,
    state,
    manifest,
    older_segment,
    newest_segment,
    batch,
    claims,
    claims_and_batch,
    parcels,
    ledger
  };
  struct Case {
    File file;
    Way way;
    Then then;
    std::string refusal = {};
  } cases[] = {
      {File::snapshot, Way::deleted, Then::refused, "registry snapshot missing: bridge_state.bin"},
      {File::snapshot, Way::zero, Then::refused, "registry snapshot authentication failed: bridge_state.bin"},
      {File::snapshot, Way::half, Then::refused, "registry snapshot authentication failed: bridge_state.bin"},
      {File::state, Way::deleted, Then::locked},
      {File::state, Way::zero, Then::locked},
      {File::state, Way::half, Then::locked},
      {File::manifest, Way::deleted, Then::history_held},
      {File::manifest, Way::zero, Then::history_held},
      {File::manifest, Way::half, Then::history_held},
      {File::older_segment, Way::deleted, Then::history_behind},
      {File::older_segment, Way::zero, Then::history_behind},
      {File::older_segment, Way::half, Then::history_behind},
      {File::newest_segment, Way::deleted, Then::history_behind},
      {File::newest_segment, Way::zero, Then::history_behind},
      {File::newest_segment, Way::cut_at_frame, Then::history_behind},
      {File::batch, Way::deleted, Then::refused, "MLS incoming batch missing: "},
      {File::batch, Way::zero, Then::refused, "MLS corpus authentication failed: "},
      {File::batch, Way::half, Then::refused, "MLS corpus authentication failed: "},
      {File::claims, Way::deleted, Then::locked},
      {File::claims_and_batch, Way::deleted, Then::locked},
      {File::claims, Way::zero, Then::refused, "MLS corpus authentication failed: "},
      {File::claims, Way::half, Then::refused, "MLS corpus authentication failed: "},
      {File::claims, Way::older_copy, Then::opens},
      {File::ledger, Way::deleted, Then::opens},
      {File::ledger, Way::zero, Then::refused, "MLS corpus authentication failed: batches.consumed"},
      {File::parcels, Way::deleted, Then::locked},
      {File::parcels, Way::half, Then::locked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "file " << static_cast<int>(c.file) << " way " << static_cast<int>(c.way));
    auto made = tests::PeerBench::create({.members = 2});
    ASSERT_TRUE(made.ok()) << made.error();
    tests::PeerBench& bench = **made;
    const GroupId g = bench.group();
    const fsys::path dir = bench.member(1).data_dir;
    // A second group of member 1 proves the key when the first does not read.
    dispatch_action(bench.core(1), act::SubmitCreateGroup{});
    const chat::DialogKey pair = chat::DialogKey::of(g, bench.member(1).pid, bench.member(2).pid);
    auto texts = [&] {
      std::vector<std::string> out;
      for (const auto& r : bench.core(1).chat->dialog_rows(pair, 100)) out.push_back(r.text);
      return out;
    };
    auto receive = [&](const std::string& text) {
      bench.send_text(2, 1, text);
      bench.step(1);
    };
    receive("old 0");
    receive("old 1");
    // The log rolls over to a second segment, as it does at 1 MiB.
    uint64_t newest = 0;
    {
      TalvirBridge& b = bench.core(1);
      auto logs = b.persist.chat_logs.lock();
      chat::ChatLogState& st = logs->at(g);
      newest = st.next_seq;
      st.segments.push_back(newest);
      st.bytes = 0;
      ASSERT_TRUE(chat::write_chat_manifest(dir, *hex_decode(bench.member(1).key_hex), g, st).ok());
    }
    receive("new 0");
    receive("new 1");
    ASSERT_EQ(texts(), (std::vector<std::string>{"old 0", "old 1", "new 0", "new 1"}));
    ASSERT_TRUE(bench.frames_for(1).empty());
    ASSERT_TRUE(persist_snapshot_locked(bench.core(1)));
    // What member 1 holds of "held": the batch and its group state, its chat
    // log not written, nothing acknowledged.
    std::vector<std::string> held;
    fsys::path batch;
    const bool claims = c.file == File::claims || c.file == File::claims_and_batch;
    const bool holds_batch = c.file == File::batch || claims;
    if (holds_batch) {
      bench.send_text(2, 1, "held");
      // The pass dies once the batch and the group state it opened are on
      // disk, before the batch is marked done and the chat log is written.
      const pid_t child = ::fork();
      if (child == 0) {
        mls::testing::set_durable_point_hook([](mls::testing::DurablePoint p) {
          if (p == mls::testing::DurablePoint::kBeforeRewrite) ::raise(SIGKILL);
        });
        bench.step(1);
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      bench.relay().cut_connections();
      bench.relay().expire_leases();
      held.push_back("held");
      ASSERT_EQ(bench.frames_for(1).size(), 1u);
      for (const auto& e : fsys::directory_iterator(dir))
        if (e.path().filename().string().starts_with("ib_")) batch = e.path();
      ASSERT_FALSE(batch.empty());
    }

    fsys::path file;
    switch (c.file) {
      case File::snapshot: file = dir / "bridge_state.bin"; break;
      case File::state: file = dir / mls::group_state_name(g.to_vec()); break;
      case File::manifest: file = chat::chat_manifest_path(dir, g); break;
      case File::older_segment: file = chat::segment_path(dir, g, 0); break;
      case File::newest_segment: file = chat::segment_path(dir, g, newest); break;
      case File::batch: file = batch; break;
      case File::claims:
      case File::claims_and_batch: file = dir / mls::group_claims_name(g.view()); break;
      case File::parcels: file = parcel::manifest_path(dir, g); break;
      case File::ledger: file = dir / "batches.consumed"; break;
    }
    bench.member(1).core.reset();
    if (claims) {
      // The batch's redo list replayed, as the next start would: the batch
      // is done, and only the list tells that the state counts on it.
      auto store = mls::MlsFileStore::create(dir, *hex_decode(bench.member(1).key_hex));
      ASSERT_TRUE(store.ok());
      ASSERT_TRUE(mls::recover_incoming_batches(*store).ok());
    }
    if (c.file == File::parcels) {
      const Bytes key = *hex_decode(bench.member(1).key_hex);
      ASSERT_TRUE(parcel::save_manifest(dir, key, g, {}).ok());
      const fsys::path parts = parcel::parcel_group_dir(dir, g) / std::string(32, 'a');
      fsys::create_directories(parts);
      write_all(parts / parcel::part_file_name(0), Bytes(64, 0x5a));
    }
    const Bytes good = read_all(file);
    ASSERT_FALSE(good.empty());
    const Bytes batch_bytes = c.file == File::claims_and_batch ? read_all(batch) : Bytes();
    if (c.file == File::claims_and_batch) fsys::remove(batch);
    if (c.way == Way::deleted) {
      fsys::remove(file);
    } else if (c.way == Way::older_copy) {
      // A start of its own consumes the batch and drops the list's claim on
      // it; then the list from before is put back.
      ASSERT_TRUE(bench.restart(1));
      bench.relay().expire_leases();
      bench.step(1);
      ASSERT_TRUE(bench.frames_for(1).empty());
      ASSERT_FALSE(fsys::exists(batch));
      bench.member(1).core.reset();
      write_all(file, good);
    } else if (c.way == Way::cut_at_frame) {
      // Whole frames all, the first of them as many as the MANIFEST counts.
      const auto offsets = frame_offsets(good);
      ASSERT_EQ(offsets.size(), 2u);
      write_all(file, Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(offsets[1])));
    } else {
      write_all(file, Bytes(good.begin(), good.begin() + (c.way == Way::zero ? 0 : good.size() / 2)));
    }
    const auto before = every_file(dir);
    const std::string folder = chat::chat_log_dir(dir, g).lexically_relative(dir).generic_string();
    const auto chat_files = [&](const std::map<std::string, Bytes>& files) {
      std::map<std::string, Bytes> out;
      for (const auto& [name, bytes] : files)
        if (name.starts_with(folder)) out[name] = bytes;
      return out;
    };
    const std::string newest_name = chat::segment_path(dir, g, newest).lexically_relative(dir).generic_string();
    const std::set<std::string> none;

    if (c.then == Then::refused) {
      for (int round = 0; round < 2; ++round) {
        Bytes k = *hex_decode(bench.member(1).key_hex);
        BridgeOptions o;
        o.start_threads = false;
        auto opened = open_bridge(dir, k, o);
        EXPECT_FALSE(opened.ok());
        // A batch's name is its sequence number.
        const std::string named = file.filename().string();
        const std::string refusal = holds_batch ? c.refusal + named : c.refusal;
        EXPECT_EQ(opened.ok() ? std::string() : opened.error(), refusal);
        // The start's page names the file.
        EXPECT_EQ(damaged_file_of(refusal), std::optional<std::string>(named));
        EXPECT_EQ(changed(before, every_file(dir)), none);
      }
      bench.send_text(2, 1, "after");
      EXPECT_EQ(bench.frames_for(1).size(), 1u + held.size());  // no member 1 to take it
    } else {
      for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const auto was = every_file(dir);
        ASSERT_TRUE(bench.restart(1));
        bench.relay().expire_leases();
        TalvirBridge& b = bench.core(1);
        *b.active_entity.lock() = g;
        const ViewState v = build_view_state(b);
        EXPECT_EQ(v.chat_history_unreadable, c.then != Then::opens);
        EXPECT_EQ(v.group_unreadable, c.then == Then::locked);
        // Getting past a file as it was writes nothing.
        if (c.then == Then::opens) {
          EXPECT_EQ(changed(was, every_file(dir)), none);
        }
        if (start == 0) receive("after");
        bench.step(1);
        const auto now = every_file(dir);
        const std::vector<std::string> seen = texts();
        // Shown wherever it opens, even where it cannot be stored.
        const bool shown = std::find(seen.begin(), seen.end(), "after") != seen.end();
        EXPECT_EQ(shown, c.then != Then::locked);
        if (c.then == Then::opens) {
          // Everything once, nothing of a consumed batch taken again, and
          // nothing held at the relay.
          EXPECT_TRUE(bench.frames_for(1).empty());
          std::vector<std::string> want = held, all = seen;
          want.insert(want.end(), {"old 0", "old 1", "new 0", "new 1", "after"});
          std::sort(want.begin(), want.end());
          std::sort(all.begin(), all.end());
          EXPECT_EQ(all, want);
        } else if (c.then == Then::history_behind) {
          // Acknowledged once stored behind the damage; nothing before it
          // written over.
          EXPECT_TRUE(bench.frames_for(1).empty());
          std::set<std::string> chat_changed = changed(chat_files(was), chat_files(now));
          chat_changed.erase(newest_name);
          EXPECT_EQ(chat_changed, none);
          auto old_newest = was.find(newest_name);
          if (old_newest != was.end()) {
            EXPECT_TRUE(std::equal(old_newest->second.begin(), old_newest->second.end(), now.at(newest_name).begin()));
          }
        } else {
          // Held at the relay with what the batch holds, and none of the
          // chat's files written.
          EXPECT_EQ(bench.frames_for(1).size(), 1u + held.size());
          EXPECT_EQ(changed(chat_files(was), chat_files(now)), none);
        }
        if (c.then == Then::locked) {
          std::set<std::string> group_changed;
          for (const auto& name : changed(was, now))
            if (name.find(g.to_hex()) != std::string::npos) group_changed.insert(name);
          EXPECT_EQ(group_changed, none);
        }
      }
    }

    // Put back, the file brings everything back, and what was held arrives.
    // (A newest segment put back would now drop what landed behind it.)
    if (c.file == File::newest_segment) continue;
    write_all(file, good);
    if (c.file == File::claims_and_batch) write_all(batch, batch_bytes);
    ASSERT_TRUE(bench.restart(1));
    bench.relay().expire_leases();
    bench.step(1);
    EXPECT_TRUE(bench.frames_for(1).empty());
    std::vector<std::string> all = texts();
    held.insert(held.end(), {"old 0", "old 1", "new 0", "new 1", "after"});
    for (const std::string& t : held) EXPECT_NE(std::find(all.begin(), all.end(), t), all.end()) << t;
    *bench.core(1).active_entity.lock() = g;
    EXPECT_FALSE(build_view_state(bench.core(1)).group_unreadable);
  }
}

}  // namespace damaged_files_test
}  // namespace talvir::core
