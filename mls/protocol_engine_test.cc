/*
 * Runs the engine against real files: devices with a folder each create groups, hand one another
 * commits, welcomes and messages as plain bytes, and are closed and reopened between steps. What
 * an engine says after a reopening shows what had reached the disk. Some tests go below the
 * engine, changing sealed files through a store with the same key or making writes fail through
 * the fault injector. Commits have to be given to the other members in order, since nothing but
 * the test code carries them. Error texts and kinds are pinned as well, because callers tell
 * failures apart by them.
 */
#include "mls/protocol_engine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <set>

#include "base/hex.h"
#include "base/test_ids.h"
#include "base/testing/scoped_env.h"
#include "crypto/ed25519.h"
#include "mls/protocol/messages.h"
#include "mls/testing/store_fixture.h"

namespace talvir::mls {
namespace protocol_engine_test {
namespace fsys = std::filesystem;
using test_ids::gid;
using test_ids::pid;

// The clock of every Device stands at this second, so lifetimes and stamps can be checked as exact
// numbers. In hex it is 6553f100, which the mailbox statement test looks for.
constexpr uint64_t kNow = 1'700'000'000;

JoinId join_id(uint8_t n) { return test_ids::tagged_bytes(0x10, n); }
// Whoever joins with a key package gets the bytes of its join id as participant id, so joiner(2)
// is the member that add() brought in with n = 2.
ParticipantId joiner(uint8_t n) { return ParticipantId(join_id(n)); }

std::string text(const MlsError& e) { return mls_error_debug(e); }

template <class T>
T ok(Result<T, MlsError> r) {
  // The error is read only when the check fails, because the stream after EXPECT_TRUE is not
  // evaluated otherwise. The failure is recorded here but does not end the calling test.
  EXPECT_TRUE(r.ok()) << text(r.error());
  // For a void result there is no value to hand back, and `if constexpr` keeps this return out of
  // that instantiation.
  if constexpr (!std::is_void_v<T>) return std::move(r).value();
}

// One device: an engine over its own directory, reopened at will.
class Device {
 public:
  explicit Device(const fsys::path& root, std::string name) : dir_(root / name) { reopen(); }
  ProtocolEngine& operator*() { return *engine_; }
  ProtocolEngine* operator->() { return engine_.get(); }
  // The old engine has to be gone before another opens the same folder. A failed ASSERT leaves
  // only this method, with `engine_` null, so a test that must stop there wraps the call in
  // ASSERT_NO_FATAL_FAILURE. The fixed clock is set after the opening, which therefore runs on the
  // engine's own clock.
  void reopen() {
    engine_.reset();
    auto e = ProtocolEngine::open(dir_, test::test_key(), true);
    ASSERT_TRUE(e.ok()) << text(e.error());
    engine_ = std::move(e).value();
    engine_->set_clock(std::make_shared<const std::function<uint64_t()>>([] { return kNow; }));
  }
  void close() { engine_.reset(); }
  const fsys::path& dir() const { return dir_; }
  // A second way into the same folder with the same key, for placing or reading files behind the
  // engine's back.
  MlsFileStore store() { return std::move(MlsFileStore::create(dir_, test::test_key())).value(); }

 private:
  fsys::path dir_;
  std::unique_ptr<ProtocolEngine> engine_;
};

// The base fixture supplies `dir_`, and each Device lives in a named folder below it. Two devices
// in one test share nothing but the bytes the test passes between them.
class EngineTest : public test::StoreTest {
 protected:
  // `owner` adds a fresh joiner `n` to `g`; `others` take in the commit.
  void add(Device& owner, Device& j, uint8_t n, const GroupId& g, std::vector<Device*> others = {}) {
    // The owner moves to the new epoch inside add_member, without a separate apply. The others
    // follow by the commit, while the joiner starts at that epoch from the welcome and so must not
    // be among `others`. After the first addition to a new group both sides stand at epoch 1.
    auto kp = ok(j->create_key_package(join_id(n)));
    auto added = ok(owner->add_member(g, kp));
    for (Device* o : others) EXPECT_FALSE(ok((*o)->external_commit(g, added.commit, MembershipRoles::Group)).removed);
    ok(j->join_group(added.welcome, g, join_id(n)));
  }
  // An empty commit: every device moves one epoch on.
  void advance(Device& owner, const GroupId& g, std::vector<Device*> others) {
    // The owner's own epoch moves within this call, unlike remove_member_commit, which waits for
    // apply_pending_commit.
    auto c = ok(owner->commit_pending_proposals(g));
    for (Device* o : others) ok((*o)->external_commit(g, c, MembershipRoles::Group));
  }
  // Device `a` holds group 1 at epoch 0 on disk and an incoming record whose
  // redo list (the epoch-1 state with `b` added) was never applied.
  void leave_unapplied_redo(Device& a, Device& b) {
    ok(a->create_group(gid(1), pid(1)));
    a.close();
    const std::string state = group_state_name(gid(1).to_vec());
    // The epoch-0 state is kept aside as sealed bytes, to be put back once the group has moved on.
    const Bytes old_blob = *read_file(a.dir() / state);
    a.reopen();
    add(a, b, 2, gid(1));
    a.close();
    auto store = a.store();
    DurableIncoming record;
    record.delivery_key = test::dkey(1);
    record.group_id = gid(1).to_vec();
    record.sender_pid = pid(1).to_vec();
    // The redo list is built from what the engine really wrote at epoch 1. Only the state and the
    // epoch records go in; the identity and the rosters are skipped.
    for (const std::string& n : files(a)) {
      Bytes aad = gid(1).to_vec();
      if (n == state) {
      } else if (n.find(".e_") != std::string::npos) {
        // An epoch record is sealed with its epoch number bound in besides the group id, so the
        // number is taken from the digits after ".e_" in the file name. With the state's plain
        // group id it would not open.
        aad = group_epoch_aad(gid(1).view(), std::stoull(n.substr(n.find(".e_") + 3)));
      } else {
        continue;
      }
      auto plain = store.read_sealed_file(n, aad);
      ASSERT_TRUE(plain.ok() && plain->has_value()) << n;
      // A staged write carries the plaintext with its name and associated data, which is what the
      // replay needs to seal the file again.
      record.writes.push_back(StagedWrite{n, aad, **plain});
    }
    // Only the state goes back to epoch 0. Together with the record written next, the folder looks
    // as if the process had stopped between storing the record and applying its list.
    ASSERT_TRUE(write_file_atomic(a.dir() / state, old_blob).ok());
    ASSERT_TRUE(store
                    .write_sealed_file(incoming_record_name(test::dkey(1)), write_durable_incoming(record),
                                       incoming_record_aad(test::dkey(1)))
                    .ok());
  }
  // Only names are compared with this, so equal sets mean that no file appeared or went, not that
  // contents are the same.
  std::set<std::string> files(const Device& d) const {
    std::set<std::string> out;
    for (const auto& e : fsys::directory_iterator(d.dir())) out.insert(e.path().filename().string());
    return out;
  }
};

// ---- opening

TEST_F(EngineTest, OpensEmptyAndIgnoresShortIds) {
  Device a(dir_, "a");
  EXPECT_TRUE(a->group_ids().empty());
  a.close();
  auto store = a.store();
  // The id has 8 bytes where a group id has 16. The file is sealed with the right key and still
  // counts neither as a group nor as a reason to refuse the opening.
  ASSERT_TRUE(store.write_group_state(Bytes(8, 1), Bytes{1}).ok());
  a.reopen();
  EXPECT_TRUE(a->group_ids().empty());
}

TEST_F(EngineTest, KeepsGroupsAcrossReopeningAndRecreatesRosters) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  a.reopen();
  // The order is that of the members' places in the group, with the creator first.
  EXPECT_EQ(a->group_members(gid(1)), (std::vector<ParticipantId>{pid(1), joiner(2)}));
  EXPECT_EQ(a->epoch(gid(1)), 1u);
  EXPECT_TRUE(files(a).count("g_" + gid(1).to_hex() + ".identity"));

  fsys::remove(a.dir() / ("g_" + gid(1).to_hex() + ".rosters"));
  a.reopen();
  ASSERT_NE(a->rosters(gid(1)), nullptr);
  // A rebuilt roster can only come from the current state, so it holds epoch 1 alone. The roster
  // of epoch 0, which the lost file also had, does not come back.
  EXPECT_EQ(*a->rosters(gid(1)), (EpochRosters{{1, {pid(1), joiner(2)}}}));
  EXPECT_TRUE(fsys::exists(a.dir() / ("g_" + gid(1).to_hex() + ".rosters")));

  // A state whose identity is gone stops the opening.
  a.close();
  fsys::remove(a.dir() / ("g_" + gid(1).to_hex() + ".identity"));
  auto e = ProtocolEngine::open(a.dir(), test::test_key(), true);
  ASSERT_FALSE(e.ok());
  // The text says that there is a snapshot of the contour but not its identity.
  EXPECT_EQ(e.error().text, "hydrate: есть снимок контура, но нет его личности");
}

// One group's damaged file leaves that group out of the opening, named with
// the file; the other group works, and nothing touches the damaged group's
// files. When no group reads (another key), the opening fails.
TEST_F(EngineTest, AGroupWithADamagedFileIsLeftOutAndTheOthersOpen) {
  const std::string stem = "g_" + gid(1).to_hex();
  for (const std::string& name : {stem + ".identity", stem + ".state", stem + ".rosters"}) {
    SCOPED_TRACE(name);
    // A Device opens whatever its folder holds, so the groups of the previous round have to go
    // before the names are used again.
    fsys::remove_all(dir_ / "a");
    fsys::remove_all(dir_ / "b");
    Device a(dir_, "a"), b(dir_, "b");
    ok(a->create_group(gid(1), pid(1)));
    ok(a->create_group(gid(2), pid(1)));
    add(a, b, 2, gid(2));
    a.close();
    Bytes bad = *read_file(a.dir() / name);
    // One flipped bit in the middle is enough to make a sealed file unreadable, while its name and
    // size stay as they were.
    bad[bad.size() / 2] ^= 0x10;
    ASSERT_TRUE(write_file_atomic(a.dir() / name, bad).ok());
    // The bytes of the damaged group's files are kept, since comparing names alone would miss a
    // rewrite.
    std::map<std::string, Bytes> before;
    for (const std::string& f : files(a))
      if (f.starts_with(stem)) before[f] = *read_file(a.dir() / f);

    std::map<GroupId, std::string> skipped;
    std::string named;
    // The read-only listing has to agree with the opening below: the same group read, and the same
    // file named for the one skipped.
    auto read = read_stored_groups(a.dir(), test::test_key(), &named, &skipped);
    ASSERT_TRUE(read.ok()) << text(read.error());
    EXPECT_EQ(*read, std::vector<GroupId>{gid(2)});
    EXPECT_EQ(skipped, (std::map<GroupId, std::string>{{gid(1), name}}));

    a.reopen();
    EXPECT_EQ(a->group_ids(), std::vector<GroupId>{gid(2)});
    EXPECT_EQ(a->unreadable_groups(), (std::map<GroupId, std::string>{{gid(1), name}}));
    // The group that read sends and receives.
    const Bytes to_b = ok(a->begin_outbound(gid(2), to_bytes("to b")));
    EXPECT_EQ(ok(b->decrypt_incoming(gid(2), to_b)).plaintext, SecretBytes(to_bytes("to b")));
    const Bytes to_a = ok(b->begin_outbound(gid(2), to_bytes("to a")));
    EXPECT_EQ(ok(a->decrypt_incoming(gid(2), to_a)).plaintext, SecretBytes(to_bytes("to a")));
    // The one that did not is neither read, written nor removed.
    EXPECT_FALSE(a->contour_pid(gid(1)));
    EXPECT_FALSE(a->contour_mailbox_proof(gid(1), kNow));
    EXPECT_FALSE(a->contour_mailbox_revocation(gid(1)));
    EXPECT_FALSE(a->contour_sign(gid(1), to_bytes("x")).ok());
    EXPECT_FALSE(a->call_hpke_save(gid(1), Bytes(32, 1), Bytes(32, 2)).ok());
    EXPECT_FALSE(a->begin_outbound(gid(1), to_bytes("x")).ok());
    // Creating the group anew is refused too, as that would write over files that may yet be
    // recovered.
    EXPECT_FALSE(a->create_group(gid(1), pid(1)).ok());
    EXPECT_FALSE(a->delete_group(gid(1)).ok());
    EXPECT_FALSE(a->purge_durable(gid(1)).ok());
    // A second opening must not repair or remove anything either; the comparison of bytes after it
    // covers both openings and the refused calls between.
    a.reopen();
    EXPECT_EQ(a->group_ids(), std::vector<GroupId>{gid(2)});
    a.close();
    std::map<std::string, Bytes> after;
    for (const std::string& f : files(a))
      if (f.starts_with(stem)) after[f] = *read_file(a.dir() / f);
    EXPECT_EQ(after, before);

    // Another key opens no group: the key is refused, not every group called damaged.
    Bytes other = test::test_key();
    // One changed bit makes another key. With no group readable under it, both ways of opening
    // report a failure instead of an empty store with two skipped groups.
    other[0] ^= 1;
    EXPECT_FALSE(ProtocolEngine::open(a.dir(), other, true).ok());
    EXPECT_FALSE(read_stored_groups(a.dir(), other).ok());
  }
}

// A record whose redo list was not applied is replayed before the group
// loads: the group comes up at the state the record describes.
TEST_F(EngineTest, RedoIsReplayedBeforeGroupsLoad) {
  Device a(dir_, "a"), b(dir_, "b");
  leave_unapplied_redo(a, b);
  a.reopen();
  // The state file said epoch 0 before this opening, so epoch 1 shows that the list was replayed
  // first and the group loaded after it.
  EXPECT_EQ(a->epoch(gid(1)), 1u);
  auto store = a.store();
  auto records = incoming_read(store);
  ASSERT_TRUE(records.ok());
  ASSERT_EQ(records->size(), 1u);
  // The record stays, as nobody has acknowledged it, but its list is now empty. Left in place, the
  // list would be replayed at a later start over newer states.
  EXPECT_TRUE((*records)[0].writes.empty());
}

// Every write fails as on a full disk while `body` runs.
template <class F>
auto on_a_full_disk(F&& body) {
  // The previous injector is put back before the result is returned, so the caller's checks and
  // later reopenings write normally again.
  auto prev = talvir::testing::set_write_fault_injector(
      [](talvir::testing::WriteStep) -> std::optional<talvir::testing::FaultKind> {
        return talvir::testing::FaultKind::kNoSpace;
      });
  auto r = body();
  talvir::testing::set_write_fault_injector(prev);
  return r;
}

// An opening writes only what changed: a store that needs nothing opens on a
// full disk, also when its roster file is gone (the roster is rebuilt in
// memory and written with the next epoch).
TEST_F(EngineTest, AnOpeningWithNothingToWriteWorksOnAFullDisk) {
  for (bool rosters_gone : {false, true}) {
    SCOPED_TRACE(rosters_gone ? "roster file gone" : "store as it was");
    // Both rounds share `dir_`, so each takes folder names of its own.
    Device a(dir_, rosters_gone ? "a2" : "a1"), b(dir_, rosters_gone ? "b2" : "b1");
    ok(a->create_group(gid(1), pid(1)));
    add(a, b, 2, gid(1));
    a.close();
    const fsys::path rosters = a.dir() / ("g_" + gid(1).to_hex() + ".rosters");
    if (rosters_gone) fsys::remove(rosters);
    const auto before = files(a);
    auto e = on_a_full_disk([&] { return ProtocolEngine::open(a.dir(), test::test_key(), true); });
    ASSERT_TRUE(e.ok()) << text(e.error());
    EXPECT_EQ((*e)->group_members(gid(1)), (std::vector<ParticipantId>{pid(1), joiner(2)}));
    ASSERT_NE((*e)->rosters(gid(1)), nullptr);
    // The stored roster file has epochs 0 and 1. Without it only the current epoch can be rebuilt,
    // so the expected map starts with epoch 1 and gets epoch 0 just when the file was left in
    // place.
    EpochRosters expected{{1, {pid(1), joiner(2)}}};
    if (!rosters_gone) expected[0] = {pid(1)};
    EXPECT_EQ(*(*e)->rosters(gid(1)), expected);
    // The failed attempt to write the roster must leave no partial or temporary file behind.
    EXPECT_EQ(files(a), before);
    // This engine and the Device use the same folder, so it is closed before the Device opens it.
    e->reset();
    // With room again the missing file comes back.
    a.reopen();
    EXPECT_TRUE(fsys::exists(rosters));
  }
}

// An opening that must finish an interrupted commit and finds the disk full
// says so, and leaves the store to a later opening with room.
TEST_F(EngineTest, AnOpeningThatMustWriteOnAFullDiskSaysTheDiskIsFull) {
  Device a(dir_, "a"), b(dir_, "b");
  leave_unapplied_redo(a, b);
  const auto before = files(a);
  auto e = on_a_full_disk([&] { return ProtocolEngine::open(a.dir(), test::test_key(), true); });
  ASSERT_FALSE(e.ok());
  // The caller is told by the error itself that room is what is lacking, and need not parse the
  // text.
  EXPECT_TRUE(e.error().disk_full()) << text(e.error());
  EXPECT_EQ(files(a), before);
  // A failure that is not a full disk is not called one.
  auto prev = talvir::testing::set_write_fault_injector(
      [](talvir::testing::WriteStep) -> std::optional<talvir::testing::FaultKind> {
        // This fault is a plain write failure, to show that disk_full() goes by the cause and not
        // by the step that failed.
        return talvir::testing::FaultKind::kFail;
      });
  auto failed = ProtocolEngine::open(a.dir(), test::test_key(), true);
  talvir::testing::set_write_fault_injector(prev);
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.error().disk_full());
  // Two openings have failed by now, and neither used up the redo list: the third, with writes
  // working, still brings the group to epoch 1.
  a.reopen();
  EXPECT_EQ(a->epoch(gid(1)), 1u);
}

TEST_F(EngineTest, ASendWhoseStateWriteFindsTheDiskFullSaysSo) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  // Sending moves the group's state, which has to be stored before the ciphertext is handed out.
  // When that write fails, the command gives a failure and no ciphertext.
  auto reply = on_a_full_disk([&] { return a->run_command(EncryptOutbound{gid(1), Bytes{'h', 'i'}}); });
  auto* failed = std::get_if<CommandFailed>(&reply);
  ASSERT_NE(failed, nullptr);
  // Kind 5 also answers a ciphertext that does not open, so only the flag tells a full disk apart.
  EXPECT_EQ(failed->kind, 5);
  EXPECT_TRUE(failed->disk_full);
  // With room the next message goes, and the member opens it.
  auto sent = a->run_command(EncryptOutbound{gid(1), Bytes{'h', 'i'}});
  auto* enc = std::get_if<Encrypted>(&sent);
  ASSERT_NE(enc, nullptr);
  // The member never saw the failed attempt and still opens the next message, so the two sides
  // have not drifted apart.
  auto got = b->run_command(DecryptApplication{gid(1), enc->ciphertext});
  ASSERT_TRUE(std::holds_alternative<Decrypted>(got));
  EXPECT_EQ(std::get<Decrypted>(got).plaintext, (Bytes{'h', 'i'}));
}

TEST_F(EngineTest, EphemeralEnginesHaveTheirOwnDirectories) {
  auto one = ProtocolEngine::open_ephemeral();
  auto two = ProtocolEngine::open_ephemeral();
  // The paths are copied, because dir() returns a reference into an engine and `one` is ended
  // before d1 is last used.
  const fsys::path d1 = one->dir(), d2 = two->dir();
  EXPECT_NE(d1, d2);
  EXPECT_EQ(d1.parent_path(), fsys::temp_directory_path());
  EXPECT_EQ(d1.filename().string().rfind("talvir_mls_ephemeral_", 0), 0u);
  // Opening refuses a key when no stored group reads under it, so the folder needs a group for the
  // check with the other engine's key to mean anything.
  ok(one->create_group(gid(1), pid(1)));
  // The other engine's key does not open this one's files.
  auto foreign = ProtocolEngine::open(d1, Bytes(32, 0), true);
  EXPECT_FALSE(foreign.ok());
  one.reset();
  // Ending one engine takes its own folder with it and leaves its neighbour's alone.
  EXPECT_FALSE(fsys::exists(d1));
  EXPECT_TRUE(fsys::exists(d2));
}

// The folder of an engine whose process starts another program in its
// place, as the program's restart does, without ending the engine: the
// program that starts next has nothing in memory that would remove it.
// Under `parent` (TMPDIR); its name comes back over a pipe.
fsys::path folder_left_by_exec() {
  int fds[2];
  // With O_CLOEXEC the child's ends of the pipe close when it starts the other program, so the
  // parent's reading is not held up by them.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    // The engine is opened in the child alone. Its destructor never runs there: the child either
    // becomes another program or leaves by _exit, which skips destructors and exit handlers.
    auto e = ProtocolEngine::open_ephemeral();
    (void)e->create_group(gid(1), pid(1));
    const std::string name = e->dir().string();
    // The exit codes 2 and 3 stand for a name not fully written and for a program that did not
    // start; the parent turns either into an empty path.
    if (::write(fds[1], name.data(), name.size()) != static_cast<ssize_t>(name.size())) ::_exit(2);
    ::execl("/bin/true", "true", static_cast<char*>(nullptr));
    ::_exit(3);
  }
  ::close(fds[1]);
  std::string name;
  char buf[256];
  // Reading ends once no write end is open any more: the parent has just closed its own, and the
  // child's goes with the exec.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) name.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  // Status 0 can only come from the program that replaced the child, so it proves that the exec
  // happened and the folder was left without its engine.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return name;
}

// The next engine opened, in memory or over a data folder, removes such a
// folder; one whose engine is still open stays.
TEST_F(EngineTest, AFolderLeftByAnEngineNeverEndedGoesWithTheNextEngineOpened) {
  // The child inherits this setting through fork, so its folder and those of the engines here
  // share one parent, and the sweep is tried out inside the test's own folder.
  const talvir::testing::ScopedEnv tmp("TMPDIR", dir_.string());
  // This engine stays open through both rounds. Its folder looks like an abandoned one from
  // outside, and the sweep has to tell the two apart.
  auto open_one = ProtocolEngine::open_ephemeral();
  // The first round opens a second in-memory engine, the other an engine over a data folder;
  // either must do the sweeping.
  for (bool stored : {false, true}) {
    const fsys::path left = folder_left_by_exec();
    ASSERT_FALSE(left.empty()) << stored;
    ASSERT_EQ(left.parent_path(), dir_) << stored;
    ASSERT_TRUE(fsys::exists(left)) << stored;
    if (stored) {
      auto e = open_engine(dir_ / "stored", test::test_key());
      ASSERT_TRUE(e.ok()) << stored;
    } else {
      auto e = ProtocolEngine::open_ephemeral();
      EXPECT_TRUE(fsys::exists(e->dir()));
    }
    EXPECT_FALSE(fsys::exists(left)) << stored;
    EXPECT_TRUE(fsys::exists(open_one->dir())) << stored;
  }
}

// ---- identities and key packages

TEST_F(EngineTest, KeyPackagesAndTheirJoinIdentity) {
  Device a(dir_, "a");
  const std::string jfile = "j_" + hex_encode(join_id(1)) + ".identity";
  auto kp1 = ok(a->create_key_package(join_id(1)));
  const Bytes blob = *read_file(a.dir() / jfile);
  auto kp2 = ok(a->create_key_package(join_id(1)));
  EXPECT_EQ(*read_file(a.dir() / jfile), blob) << "the join identity is written once";
  auto decode = [](const Bytes& b) {
    return std::get<protocol::KeyPackage>(protocol::decode_mls_message(b).value().message);
  };
  const auto k1 = decode(kp1), k2 = decode(kp2);
  // Both packages come from one join identity and so carry the same signing key, but each has an
  // init key of its own.
  EXPECT_EQ(k1.leaf_node.signature_key, k2.leaf_node.signature_key);
  const JoinId j1 = join_id(1);
  // The credential holds the bare bytes of the join id, which is why a joiner's participant id can
  // be told in advance.
  EXPECT_EQ(k1.leaf_node.credential.identity, Bytes(j1.begin(), j1.end()));
  EXPECT_NE(k1.init_key, k2.init_key);

  struct Case {
    uint64_t now, not_before;
  };
  // The lifetime starts an hour before now and lasts 31,536,000 seconds, or 365 days:
  // 1,700,000,000 - 3,600 = 1,699,996,400. At a clock of 1,000 the subtraction would go below
  // zero, so the start stays at 0 instead of wrapping round.
  for (const Case c : {Case{1'000, 0}, Case{kNow, 1'699'996'400}}) {
    // The second is captured by value, because the engine keeps the clock beyond this turn of the
    // loop.
    a->set_clock(std::make_shared<const std::function<uint64_t()>>([n = c.now] { return n; }));
    auto kp = decode(ok(a->create_key_package(join_id(2))));
    EXPECT_EQ(kp.leaf_node.lifetime.not_before, c.not_before);
    EXPECT_EQ(kp.leaf_node.lifetime.not_after, c.not_before + 31'536'000);
  }

  // The join mailbox and the key package share the key.
  auto proof = ok(a->join_mailbox_proof(join_id(1), kNow));
  EXPECT_EQ(proof.public_key, k1.leaf_node.signature_key);
  // A revocation for a join id that was never used is refused, and the check on the files shows
  // that asking does not create an identity, as create_key_package would.
  auto absent = a->join_mailbox_revocation(join_id(9));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text, "join identity absent");
  EXPECT_FALSE(files(a).count("j_" + hex_encode(join_id(9)) + ".identity"));
}

TEST_F(EngineTest, StoredParticipantIdWins) {
  Device a(dir_, "a");
  auto store = a.store();
  auto signing = protocol::SigningIdentity::generate(pid(7).to_vec());
  // An identity for group 1 is put on disk before the group exists, as if an earlier creation had
  // stopped halfway.
  ASSERT_TRUE(store.write_contour_identity(gid(1), pid(7), signing.signature_private_key).ok());
  ok(a->create_group(gid(1), pid(1)));
  // create_group was offered pid(1), but the stored identity decides, and the member list agrees
  // with it. Otherwise the group would name one participant and the identity file another.
  EXPECT_EQ(a->contour_pid(gid(1)), pid(7));
  EXPECT_EQ(a->group_members(gid(1)), std::vector<ParticipantId>{pid(7)});
  auto again = a->create_group(gid(1), pid(1));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), MlsError::group_already_exists(gid(1)));

  // A damaged identity file gives no participant id.
  ASSERT_TRUE(store.write_sealed_file("g_" + gid(1).to_hex() + ".identity", Bytes{1}, {}).ok());
  // The group is still loaded in this engine, yet the answer is gone, so contour_pid goes by the
  // file and not by what is in memory.
  EXPECT_EQ(a->contour_pid(gid(1)), std::nullopt);
}

TEST_F(EngineTest, MemberSignatures) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  const Bytes m = to_bytes("statement");
  // The signature is made on a and checked on b, which knows a's key only from the group itself.
  const Bytes sig = ok(a->contour_sign(gid(1), m));
  // A plain signature under the leaf key, without any label.
  auto proof = ok(a->mailbox_proof(gid(1), 1));
  EXPECT_TRUE(crypto::ed25519_verify(proof.public_key, m, sig));
  Bytes changed = m;
  changed[0] ^= 1;
  struct Case {
    const char* what;
    GroupId g;
    ParticipantId p;
    Bytes message;
    bool valid;
  };
  // joiner(2) is the verifier itself, so the second case shows that the claimed member's key is
  // used and not just any key in the group. The last case gives false for an unknown group, not an
  // error.
  const Case cases[] = {
      {"the signer", gid(1), pid(1), m, true},
      {"another member", gid(1), joiner(2), m, false},
      {"a changed byte", gid(1), pid(1), changed, false},
      {"a group the verifier is not in", gid(2), pid(1), m, false},
  };
  for (const auto& c : cases) EXPECT_EQ(b->verify_member_signature(c.g, c.p, c.message, sig), c.valid) << c.what;
  auto absent = a->contour_sign(gid(2), m);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error().text, "contour identity absent");
}

// ---- groups

TEST_F(EngineTest, JoinTakesTheJoinIdentityAndOnlyTheGroupNamed) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  auto kp = ok(b->create_key_package(join_id(2)));
  auto added = ok(a->add_member(gid(1), kp));
  // The new member is listed at the owner before it has joined, since the addition takes effect
  // with add_member.
  EXPECT_EQ(a->group_members(gid(1)), (std::vector<ParticipantId>{pid(1), joiner(2)}));

  const std::string jfile = "j_" + hex_encode(join_id(2)) + ".identity";
  // The welcome is for group 1 but is offered as group 3. The join identity has to outlive the
  // refusal, or the right join further down could not use the same welcome.
  auto wrong = b->join_group(added.welcome, gid(3), join_id(2));
  ASSERT_FALSE(wrong.ok());
  EXPECT_TRUE(files(b).count(jfile)) << "the join identity stays";
  // The refused join must leave no file of any group, neither of the one asked for nor of the one
  // in the welcome.
  for (const auto& n : files(b)) EXPECT_NE(n.rfind("g_", 0), 0u) << n;

  ok(b->join_group(added.welcome, gid(1), join_id(2)));
  // The join identity becomes the group's identity, so its own file goes once the group is stored.
  EXPECT_FALSE(files(b).count(jfile));
  EXPECT_EQ(b->contour_pid(gid(1)), joiner(2));
  EXPECT_EQ(b->group_members(gid(1)), (std::vector<ParticipantId>{pid(1), joiner(2)}));
  b.reopen();
  EXPECT_EQ(b->epoch(gid(1)), 1u);
  // Both sides come to the same mailbox name: b from the key that the group lists for pid(1), a
  // from its own identity.
  EXPECT_EQ(b->member_mailbox(gid(1), pid(1)), ok(a->mailbox_proof(gid(1), 0)).mailbox);
}

TEST_F(EngineTest, PendingCommitsWaitUntilApplied) {
  Device a(dir_, "a"), b(dir_, "b"), c(dir_, "c");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  add(a, c, 3, gid(1), {&b});
  const auto all = std::vector<ParticipantId>{pid(1), joiner(2), joiner(3)};

  // The commit is only staged: a stays at epoch 2 with three members until it is applied or
  // cleared.
  ok(a->remove_member_commit(gid(1), joiner(3)));
  EXPECT_TRUE(a->has_pending_commit(gid(1)));
  EXPECT_EQ(a->epoch(gid(1)), 2u);
  EXPECT_EQ(a->group_members(gid(1)), all);
  a->clear_pending_commit(gid(1));
  EXPECT_FALSE(a->has_pending_commit(gid(1)));

  // One unknown name refuses the whole call. The members before and after it in the list are not
  // removed, and no commit is left pending.
  auto missing = a->terminate_members_commit(gid(1), {joiner(2), pid(9), joiner(3)});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), MlsError::member_not_found(gid(1), pid(9)));
  EXPECT_FALSE(a->has_pending_commit(gid(1)));

  // The middle member goes: its slot stays, empty.
  auto commit = ok(a->remove_member_commit(gid(1), joiner(2)));
  ok(a->apply_pending_commit(gid(1)));
  EXPECT_EQ(a->epoch(gid(1)), 3u);
  EXPECT_EQ(a->group_members(gid(1)), (std::vector<ParticipantId>{pid(1), joiner(3)}));
  // The removed member learns of its removal from the commit. Its stored state stays at epoch 2,
  // as the reopening shows.
  EXPECT_TRUE(ok(b->external_commit(gid(1), commit, MembershipRoles::Group)).removed);
  b.reopen();
  EXPECT_EQ(b->epoch(gid(1)), 2u) << "a removed member keeps its stored state";

  // This form applies its commit at once, so the epoch goes from 3 to 4 with nothing left pending.
  ok(a->remove_member_now(gid(1), joiner(3)));
  EXPECT_EQ(a->epoch(gid(1)), 4u);
  // In epoch 3 the empty slot keeps joiner(3) at its old index, by which messages name their
  // sender. In epoch 4 nobody follows the creator, so the empty slots at the end are not listed.
  // Epoch 0 is no longer kept.
  EXPECT_EQ(*a->rosters(gid(1)), (EpochRosters{{1, {pid(1), joiner(2)}},
                                               {2, {pid(1), joiner(2), joiner(3)}},
                                               {3, {pid(1), std::nullopt, joiner(3)}},
                                               {4, {pid(1)}}}));

  auto gone = a->delete_group(gid(2));
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), MlsError::group_not_found(gid(2)));
  ok(a->delete_group(gid(1)));
  // Deleting the last group leaves an empty folder: state, epoch records, identity and rosters
  // have all gone.
  EXPECT_TRUE(files(a).empty());
}

// A proposal to leave survives restarts on both sides until it is committed.
TEST_F(EngineTest, LeaveByProposalAcrossRestarts) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  auto proposal = ok(b->leave_proposal(gid(1)));
  // The proposer restarts between proposing and being removed, so its stored state has to suffice
  // for taking in the commit that covers its own proposal.
  b.reopen();
  EXPECT_TRUE(ok(a->ingest_proposal(gid(1), proposal, MembershipRoles::Group)));
  // The owner's restart falls between taking in the proposal and committing it, so the proposal
  // must be part of the stored state.
  a.reopen();
  auto commit = ok(a->commit_pending_proposals(gid(1)));
  // The list is already shorter before anyone else has seen the commit.
  EXPECT_EQ(a->group_members(gid(1)), std::vector<ParticipantId>{pid(1)});
  EXPECT_TRUE(ok(b->external_commit(gid(1), commit, MembershipRoles::Group)).removed);

  // An application message offered as a proposal is refused rather than taken for one.
  auto wrong = a->ingest_proposal(gid(1), ok(a->begin_outbound(gid(1), to_bytes("x"))), MembershipRoles::Group);
  EXPECT_FALSE(wrong.ok());
}

// ---- messages

TEST_F(EngineTest, MessagesNameTheirSenderByTheEpochTheyWereSentIn) {
  Device a(dir_, "a"), b(dir_, "b"), c(dir_, "c");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  add(a, c, 3, gid(1), {&b});
  // Creation gives epoch 0, the two additions 1 and 2, and three empty commits bring all three
  // devices to 5.
  for (int i = 0; i < 3; ++i) advance(a, gid(1), {&b, &c});
  ASSERT_EQ(b->epoch(gid(1)), 5u);
  // All three messages are made in epoch 5 but opened by b in epoch 6, after c's removal and a
  // restart. Opening them therefore needs the stored secrets and roster of a past epoch.
  const Bytes late = ok(c->begin_outbound(gid(1), to_bytes("from epoch 5")));
  const Bytes later = ok(c->begin_outbound(gid(1), to_bytes("also from epoch 5")));
  const Bytes fresh = ok(a->begin_outbound(gid(1), to_bytes("hi")));

  auto removal = ok(a->remove_member_commit(gid(1), joiner(3)));
  ok(a->apply_pending_commit(gid(1)));
  ok(b->external_commit(gid(1), removal, MembershipRoles::Group));
  b.reopen();
  ASSERT_EQ(b->epoch(gid(1)), 6u);

  // The epoch-5 roster still names the removed sender...
  auto named = ok(b->decrypt_incoming(gid(1), late));
  EXPECT_EQ(named.sender, joiner(3));
  EXPECT_EQ(named.message_epoch, 5u);
  EXPECT_EQ(named.group_epoch, 6u);
  EXPECT_EQ(named.plaintext, SecretBytes(to_bytes("from epoch 5")));

  // ...but a sender who left since is discarded, with its record.
  ok(b->set_incoming_intent(test::dkey(1), gid(1)));
  // Plain decryption only names the sender, whereas this path also asks that the sender be a
  // member from the message's epoch up to the present one. c was there in epoch 5 and is not in 6,
  // so the result is a success without a message.
  auto stale = ok(b->incoming_begin(gid(1), later));
  EXPECT_FALSE(stale.has_value());
  EXPECT_TRUE(ok(b->incoming_read()).empty());

  ok(b->set_incoming_intent(test::dkey(2), gid(1)));
  // This message is from epoch 5 too, but its sender is still a member, so it is the membership
  // and not the age that decided above.
  auto kept = ok(b->incoming_begin(gid(1), fresh));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->sender, pid(1));
  auto records = ok(b->incoming_read());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].plaintext, SecretBytes(to_bytes("hi")));
}

TEST_F(EngineTest, DecryptionRefusesACommitWithoutMovingTheGroup) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  auto commit = ok(a->commit_pending_proposals(gid(1)));
  // Both decryption routes are given the commit, as either could otherwise process it and move the
  // group as a side effect.
  for (auto decrypt : {0, 1}) {
    auto r =
        decrypt == 0 ? b->decrypt_application(gid(1), commit).error() : b->decrypt_incoming(gid(1), commit).error();
    // The text says that the ciphertext is not an application message.
    EXPECT_EQ(r.text, "ciphertext не является application message");
    EXPECT_EQ(b->epoch(gid(1)), 1u);
  }
  b.reopen();
  EXPECT_EQ(b->epoch(gid(1)), 1u);
  // The refusals did not use the commit up: given to the right method, it still moves b to epoch
  // 2.
  EXPECT_FALSE(ok(b->external_commit(gid(1), commit, MembershipRoles::Group)).removed);
  EXPECT_EQ(b->epoch(gid(1)), 2u);

  auto absent = b->begin_outbound(gid(9), to_bytes("x"));
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), MlsError::group_not_found(gid(9)));
}

// One flipped byte on the way (the last one: the tag of the encrypted
// content) costs the damaged copy only; the genuine copy is then taken in by
// the same engine, without a restart to forget what the refusal did.
TEST_F(EngineTest, DamagedDeliveryLeavesTheGenuineOneReadable) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  // The message is taken by value, so the flip falls on a copy and the genuine bytes stay usable.
  auto damaged = [](Bytes m) {
    m.back() ^= 0x01;
    return m;
  };

  const Bytes message = ok(a->begin_outbound(gid(1), to_bytes("hello")));
  ok(b->set_incoming_intent(test::dkey(1), gid(1)));
  EXPECT_FALSE(b->incoming_begin(gid(1), damaged(message)).ok());
  EXPECT_TRUE(ok(b->incoming_read()).empty());
  // A failed begin has consumed the intent, so it is set again. The same delivery key is accepted
  // because the failure left no record under it.
  ok(b->set_incoming_intent(test::dkey(1), gid(1)));
  auto got = ok(b->incoming_begin(gid(1), message));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sender, pid(1));

  const Bytes commit = ok(a->commit_pending_proposals(gid(1)));
  // The same holds for a commit: a damaged copy is refused without moving the epoch, and the
  // genuine one then goes through.
  EXPECT_FALSE(b->external_commit(gid(1), damaged(commit), MembershipRoles::Group).ok());
  EXPECT_EQ(b->epoch(gid(1)), 1u);
  EXPECT_FALSE(ok(b->external_commit(gid(1), commit, MembershipRoles::Group)).removed);
  EXPECT_EQ(b->epoch(gid(1)), 2u);
  EXPECT_EQ(b->epoch(gid(1)), a->epoch(gid(1)));
}

TEST_F(EngineTest, IncomingIntentRules) {
  Device a(dir_, "a");
  ok(a->create_group(gid(1), pid(1)));
  std::string upper(64, 'A');
  // A delivery key is 64 hex digits. The first of these is one too short, the second has the right
  // length but ends in a letter that is not hex; the upper-case key further down is accepted.
  for (const std::string& bad : {std::string(63, 'a'), std::string(63, 'a') + "g"}) {
    auto r = a->set_incoming_intent(bad, gid(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "invalid or duplicate durable incoming intent");
  }
  ok(a->set_incoming_intent(upper, gid(1)));
  // Only one intent can wait at a time, so even a different, valid key is refused until a begin
  // has taken the first.
  auto twice = a->set_incoming_intent(test::dkey(1), gid(1));
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().text, "invalid or duplicate durable incoming intent");
  // The intent was set for group 1, so a begin for group 2 fails before the empty message matters.
  auto other = a->incoming_begin(gid(2), Bytes{});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text, "durable incoming intent belongs to another contour");
  // The failed call took the intent.
  ok(a->set_incoming_intent(test::dkey(1), gid(1)));
}

// The durable seam as callers see it: the stored fields but version and
// redo list, and no file name made of anything but a delivery key.
TEST_F(EngineTest, DurableRecordsThroughTheEngine) {
  Device a(dir_, "a");
  OutboundDelivery d = test::delivery(test::dkey(1), gid(1));
  d.sequence = 7;
  d.expires_at = 9;
  d.grant = Bytes{1, 2};
  d.recipients = {"p_a", "p_b"};
  ok(a->opaque_outbound(d, Bytes{5, 6}));
  OutboundRetry retry;
  retry.attempts = 2;
  retry.accepted = true;
  // Progress replaces the retry part and leaves the rest of the record as stored; both recipients
  // still read as not done.
  ok(a->outbound_progress(test::dkey(1), retry));
  ok(a->opaque_incoming(test::dkey(2), gid(1), pid(3), SecretBytes(to_bytes("call"))));
  EXPECT_EQ(
      ok(a->outbound_read()),
      (std::vector<OutboundRecord>{
          {test::dkey(1), gid(1).to_vec(), Bytes{5, 6}, 7, 9, Bytes{1, 2}, {{"p_a", false}, {"p_b", false}}, retry}}));
  EXPECT_EQ(
      ok(a->incoming_read()),
      (std::vector<IncomingRecord>{{test::dkey(2), gid(1).to_vec(), pid(3).to_vec(), SecretBytes(to_bytes("call"))}}));

  const auto before = files(a);
  // Too short, not hex, too long, a path and an empty key. The path has 3 + 61 = 64 characters, so
  // a check of the length alone would let it through.
  const std::string bad_keys[] = {std::string(63, 'a'), std::string(63, 'a') + "g", std::string(65, 'a'),
                                  "../" + std::string(61, 'a'), ""};
  for (const std::string& bad : bad_keys) {
    SCOPED_TRACE(bad);
    struct Entry {
      Result<void, MlsError> r;
      std::string text;
    };
    // The calls that add something give a bare text, while those that settle a record name their
    // step in front of it.
    const Entry entries[] = {
        {a->set_incoming_intent(bad, gid(1)), "invalid or duplicate durable incoming intent"},
        {a->opaque_incoming(bad, gid(1), pid(3), SecretBytes(to_bytes("x"))), "invalid durable incoming delivery key"},
        {a->opaque_outbound(test::delivery(bad, gid(1)), Bytes{1}), "invalid durable outbound delivery key"},
        {a->incoming_ack(bad), "incoming ack: codec: invalid durable incoming delivery key"},
        {a->outbound_progress(bad, retry), "outbound progress: codec: invalid durable outbound delivery key"},
        {a->outbound_retire(bad), "outbound retire: codec: invalid durable outbound delivery key"},
    };
    for (const Entry& e : entries) {
      ASSERT_FALSE(e.r.ok()) << e.text;
      EXPECT_EQ(e.r.error().text, e.text);
    }
  }
  // None of the refused calls may leave a file, whether inside the folder under an odd name or in
  // place of a record.
  EXPECT_EQ(files(a), before);

  // A record of another format version reads, but stops the next opening.
  DurableIncoming v2;
  // The version is the only thing wrong with this record: it is sealed under its proper name and
  // associated data.
  v2.version = 2;
  v2.delivery_key = test::dkey(3);
  v2.group_id = gid(1).to_vec();
  v2.sender_pid = pid(3).to_vec();
  auto store = a.store();
  ASSERT_TRUE(store
                  .write_sealed_file(incoming_record_name(v2.delivery_key), write_durable_incoming(v2),
                                     incoming_record_aad(v2.delivery_key))
                  .ok());
  // The open engine lists it beside the record of the call, two in all; the version is checked by
  // the recovery at opening.
  EXPECT_EQ(ok(a->incoming_read()).size(), 2u);
  a.close();
  auto reopened = ProtocolEngine::open(a.dir(), test::test_key(), true);
  ASSERT_FALSE(reopened.ok());
  EXPECT_EQ(reopened.error().text, "incoming recovery: codec: invalid incoming record");
  // The opening stops as a whole for one such record, so the file is taken away before the Device
  // is opened again.
  fsys::remove(a.dir() / incoming_record_name(v2.delivery_key));
  a.reopen();

  // Purging by group takes the records of both directions.
  ok(a->purge_durable(gid(1)));
  EXPECT_TRUE(ok(a->incoming_read()).empty());
  EXPECT_TRUE(ok(a->outbound_read()).empty());
}

// ---- mailboxes

TEST_F(EngineTest, MailboxStatements) {
  Bytes key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i);
  // The name is the prefix and two lower-case hex digits a byte, 2 + 64 = 66 characters. Keys of
  // 31 and 33 bytes give no name.
  EXPECT_EQ(mailbox_name(key), "p_000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(mailbox_name(Bytes(31, 1)), std::nullopt);
  EXPECT_EQ(mailbox_name(Bytes(33, 1)), std::nullopt);

  const std::string mailbox = *mailbox_name(key);
  const Bytes proof = mailbox_proof_statement(mailbox, kNow);
  ASSERT_EQ(proof.size(), kMailboxProofStatementSize);
  // The label with its NUL takes bytes 0 to 29, the stamp the next 8 and the name the last 66, so
  // 30 + 8 + 66 = 104. The stamp 1,700,000,000 is 6553f100 in hex, padded with zeros in front to
  // 64 bits.
  EXPECT_EQ(hex_encode(ByteView(proof).subspan(30, 8)), "000000006553f100");
  EXPECT_EQ(to_string(ByteView(proof).subspan(38)), mailbox);
  EXPECT_EQ(proof[29], 0);
  EXPECT_EQ(mailbox_revocation_statement(mailbox).size(), kMailboxRevocationStatementSize);

  Device a(dir_, "a");
  ok(a->create_group(gid(1), pid(1)));
  auto p = ok(a->mailbox_proof(gid(1), kNow));
  auto r = ok(a->mailbox_revocation(gid(1)));
  EXPECT_EQ(p.mailbox, r.mailbox);
  EXPECT_EQ(p.mailbox, a->member_mailbox(gid(1), pid(1)));
  EXPECT_TRUE(crypto::ed25519_verify(p.public_key, mailbox_proof_statement(p.mailbox, kNow), p.signature));
  EXPECT_TRUE(crypto::ed25519_verify(r.public_key, mailbox_revocation_statement(r.mailbox), r.signature));
  // The two statements begin with different labels, so a signature on one cannot be passed off as
  // the other, though both are made with the same key over the same mailbox.
  EXPECT_FALSE(crypto::ed25519_verify(p.public_key, mailbox_revocation_statement(p.mailbox), p.signature));
  EXPECT_FALSE(crypto::ed25519_verify(r.public_key, mailbox_proof_statement(r.mailbox, kNow), r.signature));
  EXPECT_EQ(a->contour_mailbox_proof(gid(2), kNow), std::nullopt);
}

// The command interface the core uses.
TEST_F(EngineTest, CommandsThroughTheEngineInterface) {
  Device a(dir_, "a"), b(dir_, "b");
  // The calls go through the base class, as the core makes them, where results and failures come
  // back as one reply type.
  MlsEngine& ea = *a;
  MlsEngine& eb = *b;
  ASSERT_TRUE(std::holds_alternative<GroupCreated>(ea.run_command(CreateGroup{gid(1), pid(1)})));
  // Kind 7 covers a group that is already there as well as one that is not; kind 5 further down is
  // for a message that does not open.
  EXPECT_EQ(std::get<CommandFailed>(ea.run_command(CreateGroup{gid(1), pid(1)})).kind, 7);
  auto kp = std::get<KeyPackageMade>(eb.run_command(CreateKeyPackage{join_id(2)}));
  auto added = std::get<MemberAdded>(ea.run_command(AddMember{gid(1), kp.key_package}));
  ASSERT_TRUE(std::holds_alternative<GroupJoined>(eb.run_command(JoinGroup{added.welcome, gid(1), join_id(2)})));
  auto ct = std::get<Encrypted>(ea.run_command(EncryptOutbound{gid(1), to_bytes("hello")}));
  auto pt = std::get<Decrypted>(eb.run_command(DecryptApplication{gid(1), ct.ciphertext}));
  EXPECT_EQ(pt.plaintext, to_bytes("hello"));
  EXPECT_EQ(std::get<CommandFailed>(eb.run_command(DecryptApplication{gid(1), Bytes{1, 2}})).kind, 5);
  EXPECT_EQ(std::get<CommandFailed>(ea.run_command(EncryptOutbound{gid(9), to_bytes("x")})).kind, 7);
  ASSERT_TRUE(std::holds_alternative<MemberRemoved>(ea.run_command(RemoveMemberNow{gid(1), joiner(2)})));
  ASSERT_TRUE(std::holds_alternative<GroupDeleted>(ea.run_command(DeleteGroup{gid(1)})));
  // Deleting twice is reported, not passed over.
  EXPECT_EQ(std::get<CommandFailed>(ea.run_command(DeleteGroup{gid(1)})).kind, 7);
}

// ---- the plain forms callers use

TEST_F(EngineTest, PlainFormsFoldFailures) {
  Device a(dir_, "a");
  ok(a->create_group(gid(1), pid(1)));
  MlsEngine& e = *a;
  const Bytes junk{1, 2, 3};
  struct Case {
    const char* what;
    bool folded;
  };
  // The free function of the same name turns an error into a result with both flags false, so the
  // caller sees neither a processed commit nor a removal.
  auto refused = [&](const GroupId& g) {
    auto r = external_commit(e, g, junk, MembershipRoles::Group);
    return !r.processed && !r.removed;
  };
  // The calls run while this table is being filled, in the order written, and the loop after it
  // only reports. They share one engine, so a call that changed the group would affect the entries
  // below it.
  const Case cases[] = {
      {"members of an unknown group", e.group_members(gid(9)).empty()},
      {"external commit on an unknown group", refused(gid(9))},
      {"external commit of junk", refused(gid(1))},
      {"apply without a pending commit", !apply_pending_commit(e, gid(1))},
      {"apply on an unknown group", !apply_pending_commit(e, gid(9))},
      {"ingest of junk", !ingest_proposal(e, gid(1), junk, MembershipRoles::Group)},
      {"add of a bad key package", !add_member(e, gid(1), junk)},
      {"leave from an unknown group", !leave_proposal(e, gid(9))},
      {"commit in an unknown group", !commit_pending_proposals(e, gid(9))},
      {"removal of a stranger", !remove_member_commit(e, gid(1), pid(9))},
      {"termination of strangers", !terminate_members_commit(e, gid(1), {pid(8), pid(9)})},
      {"begin without an intent", !incoming_begin(e, gid(1), junk)},
  };
  for (const auto& c : cases) EXPECT_TRUE(c.folded) << c.what;

  // Clearing touches neither an unknown group nor one without a pending commit.
  const auto before = files(a);
  e.clear_pending_commit(gid(9));
  e.clear_pending_commit(gid(1));
  EXPECT_EQ(files(a), before);
  EXPECT_EQ(e.group_members(gid(1)), std::vector<ParticipantId>{pid(1)});
  // Purging a join identity that never existed counts as done, so a caller may repeat it freely.
  EXPECT_TRUE(purge_join_identity(e, join_id(4)));
  EXPECT_EQ(own_participants(e), (std::vector<std::pair<GroupId, ParticipantId>>{{gid(1), pid(1)}}));
}

TEST(MlsIds, RandomIdsCarryTheVersion4Bits) {
  std::set<std::array<uint8_t, 16>> seen;
  for (int i = 0; i < 256; ++i) {
    auto id = random_id();
    // The upper half of byte 6 is the version, 4, and the top two bits of byte 8 are the variant,
    // binary 10. The other bits are left to chance, which the 256 distinct ids check.
    EXPECT_EQ(id[6] >> 4, 0x4);
    EXPECT_EQ(id[8] >> 6, 0x2);
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 256u);
}

TEST(MlsClockTest, SecondsSince1970AndZeroBefore) {
  using std::chrono::system_clock;
  EXPECT_EQ(unix_seconds(system_clock::time_point{}), 0u);
  // Fractions are dropped, not rounded: 999 milliseconds past the second still give that second.
  EXPECT_EQ(unix_seconds(system_clock::time_point{std::chrono::seconds(kNow)} + std::chrono::milliseconds(999)), kNow);
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - std::chrono::seconds(1)), 0u);
  // Even one millisecond before 1970 gives 0. A negative count put into an unsigned number would
  // otherwise read as a time far in the future.
  EXPECT_EQ(unix_seconds(system_clock::time_point{} - std::chrono::milliseconds(1)), 0u);
  // The same two rules seen through the engine's clock, made from a wall clock in milliseconds.
  for (const auto& [wall_ms, want] : {std::pair<int64_t, uint64_t>{int64_t(kNow) * 1000 + 999, kNow}, {-1, 0}}) {
    FakeClock clock(wall_ms);
    EXPECT_EQ((*mls_clock_of(clock))(), want) << wall_ms;
  }
}

// What an incoming message that cannot be opened comes to: faults of the
// message itself, and a message of an epoch still to come, each by its kind,
// so that the caller can tell them from its own storage failures.
TEST_F(EngineTest, IncomingFailuresNameTheirKind) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  const Bytes ct = ok(a->begin_outbound(gid(1), to_bytes("once")));
  // The commit is given to nobody, so b stays at epoch 1 while a sends its next message from epoch
  // 2.
  advance(a, gid(1), {});
  const Bytes ahead = ok(a->begin_outbound(gid(1), to_bytes("from epoch 2")));

  auto begin = [&](int n, const Bytes& m) {
    ok(b->set_incoming_intent(test::dkey(n), gid(1)));
    return b->incoming_begin(gid(1), m);
  };
  auto junk = begin(1, Bytes{0, 1, 2, 3});
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error(), MlsError::decryption_failed(gid(1), DecryptionFailureReason::MalformedCiphertext));

  auto future = begin(2, ahead);
  ASSERT_FALSE(future.ok());
  // The first number is the receiver's epoch, the second the message's. The caller can tell from
  // it that the missing commit has to come first.
  EXPECT_EQ(future.error(), MlsError::epoch_mismatch(1, 2));

  // The two failures before this did no harm: the message of epoch 1 still opens.
  ASSERT_TRUE(ok(begin(3, ct)).has_value());
  ok(b->incoming_ack(test::dkey(3)));
  // The ciphertext comes again under a new delivery key, so it is the group's state that refuses
  // it, the key for that message having been used up.
  auto again = begin(4, ct);
  ASSERT_FALSE(again.ok()) << "already opened once";
  EXPECT_EQ(again.error(), MlsError::decryption_failed(gid(1), DecryptionFailureReason::AuthenticationFailed));
  EXPECT_TRUE(ok(b->incoming_read()).empty());
}

// A device dropped after decrypting, before the message was handled: the
// record brings the plaintext back once and only once.
TEST_F(EngineTest, CrashRoundKeepsTheReceivedMessageUntilAcknowledged) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  const Bytes ct = ok(a->begin_outbound(gid(1), to_bytes("kept")));
  ok(b->set_incoming_intent(test::dkey(1), gid(1)));
  auto begun = incoming_begin(*b, gid(1), ct);
  ASSERT_TRUE(begun && std::holds_alternative<IncomingMessage>(*begun));
  EXPECT_EQ(std::get<IncomingMessage>(*begun).sender, pid(1));
  // Dropped before the flush: neither the record nor the state that
  // consumed the message reached the disk, so it opens once more.
  b.close();
  b.reopen();
  EXPECT_TRUE(ok(b->incoming_read()).empty());
  ok(b->set_incoming_intent(test::dkey(1), gid(1)));
  begun = incoming_begin(*b, gid(1), ct);
  ASSERT_TRUE(begun && std::holds_alternative<IncomingMessage>(*begun)) << "the state on disk had not moved";
  // The flush brings the record and the state that consumed the message to disk together. If only
  // the state were stored, the plaintext would be lost; if only the record, the message could open
  // a second time.
  ok(b->incoming_flush());
  b.close();

  b.reopen();
  auto records = ok(b->incoming_read());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].delivery_key, test::dkey(1));
  const GroupId g = gid(1);
  const ParticipantId sender = pid(1);
  EXPECT_EQ(records[0].group_id, Bytes(g.bytes().begin(), g.bytes().end()));
  EXPECT_EQ(records[0].sender_pid, Bytes(sender.bytes().begin(), sender.bytes().end()));
  EXPECT_EQ(records[0].plaintext, SecretBytes(to_bytes("kept")));

  // A fresh delivery key rules out a match by record: the stored state alone knows that this
  // ciphertext was opened.
  ok(b->set_incoming_intent(test::dkey(2), gid(1)));
  EXPECT_FALSE(incoming_begin(*b, gid(1), ct)) << "the same ciphertext decrypts once";
  EXPECT_EQ(ok(b->incoming_read()).size(), 1u);

  // A path, an empty key and a record-like name are refused before the real acknowledgement, which
  // must still find its record.
  for (const char* bad : {"../x", "", "in_aa"}) EXPECT_FALSE(b->incoming_ack(bad).ok()) << bad;
  ok(b->incoming_ack(test::dkey(1)));
  b.reopen();
  EXPECT_TRUE(ok(b->incoming_read()).empty());
}

// The pass's messages move their groups' states in memory only; the flush
// stores the state of every group they moved, with the records.
TEST_F(EngineTest, AFlushStoresEveryGroupThePassMoved) {
  Device a(dir_, "a"), b(dir_, "b");
  for (uint8_t g : {1, 2}) {
    ok(a->create_group(gid(g), pid(1)));
    add(a, b, static_cast<uint8_t>(g + 1), gid(g));
  }
  struct Sent {
    GroupId group;
    Bytes ct;
  };
  // Group 1 comes twice with group 2 between, so the flush has to store the last state of each
  // group, not just that of the group moved last.
  const std::vector<Sent> pass = {{gid(1), ok(a->begin_outbound(gid(1), to_bytes("one")))},
                                  {gid(2), ok(a->begin_outbound(gid(2), to_bytes("two")))},
                                  {gid(1), ok(a->begin_outbound(gid(1), to_bytes("three")))}};
  for (size_t i = 0; i < pass.size(); ++i) {
    ok(b->set_incoming_intent(test::dkey(static_cast<uint8_t>(i + 1)), pass[i].group));
    auto begun = incoming_begin(*b, pass[i].group, pass[i].ct);
    ASSERT_TRUE(begun && std::holds_alternative<IncomingMessage>(*begun)) << i;
  }
  ok(b->incoming_flush());
  b.reopen();
  EXPECT_EQ(ok(b->incoming_read()).size(), pass.size());
  for (size_t i = 0; i < pass.size(); ++i) {
    // Keys 11 to 13 have not been used, so the refusal can only come from the stored states having
    // moved past these messages.
    ok(b->set_incoming_intent(test::dkey(static_cast<uint8_t>(i + 11)), pass[i].group));
    EXPECT_FALSE(incoming_begin(*b, pass[i].group, pass[i].ct)) << i << ": the stored state had not moved";
  }
  for (uint8_t g : {1, 2}) {
    ok(b->set_incoming_intent(test::dkey(static_cast<uint8_t>(20 + g)), gid(g)));
    // Having moved is not enough: both groups must still open what a sends next.
    auto next = incoming_begin(*b, gid(g), ok(a->begin_outbound(gid(g), to_bytes("next"))));
    EXPECT_TRUE(next && std::holds_alternative<IncomingMessage>(*next)) << int(g);
  }
}

// Once every batch is acknowledged, the next one still takes a number above
// all earlier ones, across a reopening; and a claim list put back from
// before an acknowledgement names a batch consumed, which opens.
TEST_F(EngineTest, BatchNumbersCarryOnAndAnOlderClaimListOpens) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  auto batches = [&] {
    std::vector<std::string> out;
    for (const std::string& n : files(b))
      if (n.starts_with("ib_")) out.push_back(n);
    return out;
  };
  // One pass of one message; the name of its batch.
  auto pass = [&](uint8_t key, const char* text) -> std::string {
    ok(b->set_incoming_intent(test::dkey(key), gid(1)));
    auto begun = incoming_begin(*b, gid(1), ok(a->begin_outbound(gid(1), to_bytes(text))));
    EXPECT_TRUE(begun && std::holds_alternative<IncomingMessage>(*begun)) << text;
    ok(b->incoming_flush());
    auto now = batches();
    // Each pass has its predecessor's record acknowledged, so its own batch is the only file
    // there.
    EXPECT_EQ(now.size(), 1u) << text;
    return now.empty() ? std::string() : now.front();
  };
  const fsys::path list = b.dir() / group_claims_name(gid(1).view());
  const std::string first = pass(1, "one");
  // This copy of the claim list is from the time when the first batch was still waiting to be
  // acknowledged.
  const Bytes older = *read_file(list);
  ok(b->incoming_ack_all({test::dkey(1)}));
  // The batch file goes with the last record in it, so no file name is left from which the next
  // opening could read a number.
  EXPECT_TRUE(batches().empty());
  ASSERT_NO_FATAL_FAILURE(b.reopen());
  const std::string second = pass(2, "two");
  // The names spell the numbers in fixed-width hex.
  EXPECT_GT(second, first);
  ok(b->incoming_ack_all({test::dkey(2)}));
  b.close();
  // The older list still names the first batch, whose file has gone. That must pass for a batch
  // already consumed and not for a lost one, which would be a reason to refuse.
  ASSERT_TRUE(write_file_atomic(list, older).ok());
  ASSERT_NO_FATAL_FAILURE(b.reopen());
  EXPECT_TRUE(ok(b->incoming_read()).empty()) << "nothing comes back";
  // The number stays above the second batch's too, although the list put back was written before
  // that batch existed.
  EXPECT_GT(pass(3, "three"), second);
}

// A record file of the older form (one file a record, as earlier versions
// kept them): "older" from pid(1) in group 1.
void write_older_form_record(MlsFileStore store, const std::string& key) {
  DurableIncoming old;
  old.delivery_key = key;
  old.group_id = gid(1).to_vec();
  old.sender_pid = pid(1).to_vec();
  old.plaintext = SecretBytes(to_bytes("older"));
  ASSERT_TRUE(
      store.write_sealed_file(incoming_record_name(key), write_durable_incoming(old), incoming_record_aad(key)).ok());
}

// One acknowledgement of a pass's key and of a key whose record is a file
// of the older form: both records go, the file with them.
TEST_F(EngineTest, AnAcknowledgementTakesBatchedAndOlderFormRecords) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  b.close();
  // The file is placed while b is closed, because an engine lists the older-form files when it
  // opens and does not look for new ones later.
  write_older_form_record(b.store(), test::dkey(5));
  b.reopen();
  ok(b->set_incoming_intent(test::dkey(1), gid(1)));
  ASSERT_TRUE(incoming_begin(*b, gid(1), ok(a->begin_outbound(gid(1), to_bytes("new")))));
  ok(b->incoming_flush());
  EXPECT_EQ(ok(b->incoming_read()).size(), 2u);
  // One call settles records kept in two ways: the first key sits in a batch file with its pass,
  // the second in a file of its own.
  ok(b->incoming_ack_all({test::dkey(1), test::dkey(5)}));
  EXPECT_FALSE(fsys::exists(b.dir() / incoming_record_name(test::dkey(5))));
  EXPECT_FALSE(ok(b->incoming_find(test::dkey(5))).has_value());
  b.reopen();
  EXPECT_TRUE(ok(b->incoming_read()).empty());
}

// A record file of the older form that was there when the engine opened is
// found by its key, and settled by its acknowledgement; a key without one
// finds nothing.
TEST_F(EngineTest, AnOlderFormRecordIsFoundByItsKeyAfterOpening) {
  Device b(dir_, "b");
  b.close();
  write_older_form_record(b.store(), test::dkey(5));
  b.reopen();
  auto found = ok(b->incoming_find(test::dkey(5)));
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(std::ranges::equal(found->plaintext.view(), to_bytes("older")));
  EXPECT_EQ(found->sender_pid, pid(1).to_vec());
  // A key without a record gives an empty result and not an error.
  EXPECT_FALSE(ok(b->incoming_find(test::dkey(6))).has_value());
  ok(b->incoming_ack_all({test::dkey(5)}));
  // The file and the engine's knowledge of it must go together; the lookup after this shows that
  // the key is not remembered.
  EXPECT_FALSE(fsys::exists(b.dir() / incoming_record_name(test::dkey(5))));
  EXPECT_FALSE(ok(b->incoming_find(test::dkey(5))).has_value());
}

TEST_F(EngineTest, ProposalRoundSurvivesRestartsOfOwnerAndMember) {
  Device a(dir_, "a"), b(dir_, "b"), c(dir_, "c");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  add(a, c, 3, gid(1), {&b});
  auto proposal = leave_proposal(*c, gid(1));
  ASSERT_TRUE(proposal);
  EXPECT_TRUE(ingest_proposal(*a, gid(1), *proposal, MembershipRoles::Group));
  // The member that stays takes in the proposal as well, since a commit in MLS may refer to a
  // proposal instead of repeating it.
  EXPECT_TRUE(ingest_proposal(*b, gid(1), *proposal, MembershipRoles::Group));
  a.reopen();
  // Both restart with the proposal still open, the owner needing it to make the commit and b to
  // understand it.
  b.reopen();
  auto commit = commit_pending_proposals(*a, gid(1));
  ASSERT_TRUE(commit);
  auto at_b = external_commit(*b, gid(1), *commit, MembershipRoles::Group);
  auto at_c = external_commit(*c, gid(1), *commit, MembershipRoles::Group);
  // One commit gives the two receivers different answers: b only moves on, while c finds itself
  // removed.
  EXPECT_TRUE(at_b.processed && !at_b.removed);
  EXPECT_TRUE(at_c.processed && at_c.removed);
  EXPECT_EQ(b->group_members(gid(1)), (std::vector<ParticipantId>{pid(1), joiner(2)}));
}

TEST_F(EngineTest, CommandFailuresKeepTheStoreAsItWas) {
  Device a(dir_, "a"), b(dir_, "b");
  ok(a->create_group(gid(1), pid(1)));
  add(a, b, 2, gid(1));
  // b asks under a new join id while already in group 1, so the owner adds it as a separate member
  // and the welcome leads to a group that b holds.
  auto kp = ok(b->create_key_package(join_id(3)));
  auto added = ok(a->add_member(gid(1), kp));

  // A welcome for a group already held changes nothing.
  const auto before = files(b);
  const auto epoch = b->epoch(gid(1));
  EXPECT_EQ(std::get<CommandFailed>(b->run_command(JoinGroup{added.welcome, gid(1), join_id(3)})).kind, 7);
  // Nothing may go either: the join identity and key package made for join id 3 are still there
  // after the refusal.
  EXPECT_EQ(files(b), before);
  EXPECT_EQ(b->epoch(gid(1)), epoch);

  auto prev = talvir::testing::set_write_fault_injector(
      [](talvir::testing::WriteStep s) -> std::optional<talvir::testing::FaultKind> {
        // Only the writing of temporary files fails here, which is enough to stop a new group from
        // being stored.
        if (s == talvir::testing::WriteStep::kTempWrite) return talvir::testing::FaultKind::kFail;
        return std::nullopt;
      });
  auto reply = a->run_command(CreateGroup{gid(2), pid(5)});
  talvir::testing::set_write_fault_injector(prev);
  // A failed write has the kind of an engine failure, 5, and not 7, so the caller does not take
  // the new group for one that already exists.
  EXPECT_EQ(std::get<CommandFailed>(reply).kind, 5);
}

}  // namespace protocol_engine_test
}  // namespace talvir::mls
