/*
 * Drives open_installation against a temporary data directory and an in-memory keyring, then
 * checks the returned handle or error, the files on disk and the keyring entries. Each open()
 * stands for one program start, and what it leaves on disk and in the keyring is what the next one
 * finds. Most tests therefore open once to get a good state, damage or remove one part, and open
 * again. Others lay out an older or half-finished state by hand and check that one start completes
 * it or refuses it. The runtime lock and the UTF-8 replacement are tested on their own at the end.
 */
#include "desktop/local_key/installation.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "desktop/local_key/testing/test_support.h"

namespace talvir::desktop::local_key {
namespace installation_test {
using namespace test;

class Installation : public ::testing::Test {
 protected:
  // A subfolder that does not exist yet, so the first open has to create it, and siblings such as
  // "copy" and "outside" can sit beside it in the same temporary directory.
  fsys::path root() const { return dir_.path() / "data"; }
  fsys::path meta(std::string_view name) const { return root() / ".u055" / std::string(name); }
  Result<InstallationHandle, LocalKeyError> open(const fsys::path& r) {
    return open_installation(r, keyring_, sealed_file_reader());
  }
  Result<InstallationHandle, LocalKeyError> open() { return open(root()); }
  LocalKeyError open_error() {
    auto h = open();
    EXPECT_FALSE(h.ok());
    return h.ok() ? LocalKeyError::kTestInjectedCrash : h.error();
  }
  // The record of an opened installation with one line replaced.
  void replace_record_line(size_t index, std::string_view line) {
    auto text = slurp(meta("installation.meta"));
    std::vector<std::string> lines;
    size_t s = 0;
    // Collects only pieces that end in a newline, so text after the last one would be dropped. An
    // index past the last line makes at() throw.
    for (size_t e; (e = text.find('\n', s)) != std::string::npos; s = e + 1) lines.push_back(text.substr(s, e - s));
    lines.at(index) = std::string(line);
    std::string out;
    for (auto& l : lines) out += l + "\n";
    spit(meta("installation.meta"), out);
  }

  TempDir dir_;
  // Shared with every handle the fixture opens, so entries written by one start are still there
  // for the next.
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
};

// A failed stat gives 07777, which equals neither 0700 nor 0600, so a missing file fails the mode
// checks instead of passing unnoticed.
mode_t mode_of(const fsys::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  // umask() returns the mask it replaces. Restoring it in the destructor also covers an ASSERT
  // that leaves the test early, so later tests do not inherit the mask.
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST_F(Installation, TheDataRootIsTheUsersAloneWhateverTheUmask) {
  // 0277 is the hard case: it strips the owner's write bit too, so a folder merely created with
  // 0700 would end as 0500 and a file created with 0600 as 0400. With 0 the mask strips nothing,
  // so the modes must not rely on it.
  for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}, mode_t{0277}}) {
    std::error_code ec;
    // Each round has to build its folders and files afresh under its own mask; otherwise the later
    // rounds would look at what the first one left.
    fsys::remove_all(root(), ec);
    ScopedUmask scoped(mask);
    auto lock = acquire_runtime_lock(root(), std::chrono::milliseconds(100));
    ASSERT_TRUE(lock.ok()) << std::oct << mask;
    ASSERT_TRUE(open().ok()) << std::oct << mask;
    for (const fsys::path& folder : {root(), root() / ".u055", root() / "contours"})
      EXPECT_EQ(mode_of(folder), 0700u) << folder << " umask " << std::oct << mask;
    for (const char* file : {"runtime.lock", "installation.meta", "schema.v1"})
      EXPECT_EQ(mode_of(meta(file)), 0600u) << file << " umask " << std::oct << mask;
  }
}

TEST_F(Installation, AWiderRootAndLockFileAreNarrowedAtStart) {
  // As an earlier version left them under the umask 022.
  fsys::create_directories(root() / ".u055");
  // Created before the modes are set, because chmod needs the file to exist. The explicit chmod
  // calls make the starting modes independent of the umask the tests run under.
  spit(meta("runtime.lock"), "");
  ::chmod(root().c_str(), 0755);
  ::chmod((root() / ".u055").c_str(), 0777);
  ::chmod(meta("runtime.lock").c_str(), 0644);
  auto lock = acquire_runtime_lock(root(), std::chrono::milliseconds(100));
  ASSERT_TRUE(lock.ok());
  EXPECT_EQ(mode_of(root()), 0700u);
  EXPECT_EQ(mode_of(root() / ".u055"), 0700u);
  EXPECT_EQ(mode_of(meta("runtime.lock")), 0600u);
  // Opening the store alone repairs the root too.
  ::chmod(root().c_str(), 0750);
  // The lock taken above is still held here, so opening the store must work while the caller owns
  // the lock.
  ASSERT_TRUE(open().ok());
  EXPECT_EQ(mode_of(root()), 0700u);
}

TEST_F(Installation, FirstStartCreatesTheRecordsAndLaterStartsFindTheSameId) {
  auto first = open();
  ASSERT_TRUE(first.ok()) << local_key_error_text(first.error());
  EXPECT_EQ(slurp(meta("schema.v1")), "talvir-u055-metadata v1\n");
  EXPECT_TRUE(fsys::is_directory(root() / "contours"));
  EXPECT_EQ(first->core_folder, fsys::canonical(root() / "contours"));
  EXPECT_EQ(first->journal_path, root() / ".u055" / "lifecycle.state");
  EXPECT_EQ(first->data_key.name(), "contour-enc-key." + first->installation_id);
  EXPECT_TRUE(keyring_->contains("delete-key-auth." + first->installation_id));
  EXPECT_FALSE(keyring_->contains(first->data_key.name())) << "the data key comes with the core";

  auto rec = parse_installation_record(slurp(meta("installation.meta")));
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->installation_id, first->installation_id);
  EXPECT_EQ(rec->scope, scope_of(fsys::canonical(root())));
  // The record carries only a digest of the secret; the secret itself comes from the keyring, and
  // the digest ties the two together.
  EXPECT_EQ(rec->auth_hash, sha256_digest(first->auth_secret));
  EXPECT_FALSE(rec->legacy_pending);
  EXPECT_FALSE(rec->candidate_pending);
  // Parsing and writing back must give the same bytes, so the writer and the parser have to be
  // changed together.
  EXPECT_EQ(slurp(meta("installation.meta")), write_installation_record(*rec));

  auto second = open();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->installation_id, first->installation_id);
  EXPECT_EQ(second->auth_secret, first->auth_secret);
}

TEST_F(Installation, CopiedDirectoryNoLongerMatchesItsScope) {
  ASSERT_TRUE(open().ok());
  auto copy = dir_.path() / "copy";
  // The copied record still has the hash of the old canonical path, while the open hashes the new
  // one. The keyring is the same for both, so a missing secret cannot be what causes the error.
  fsys::copy(root(), copy, fsys::copy_options::recursive);
  auto h = open(copy);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error(), LocalKeyError::kInstallationScopeMismatch);
}

TEST_F(Installation, StoredScopeInUpperCaseIsAMismatch) {
  auto h = open();
  ASSERT_TRUE(h.ok());
  std::string upper = h->scope;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  // A hash made of decimal digits alone would not change in upper case, and the test would then
  // prove nothing.
  ASSERT_NE(upper, h->scope);
  replace_record_line(2, "scope=" + upper);
  EXPECT_EQ(open_error(), LocalKeyError::kInstallationScopeMismatch);
}

// A flipped byte is damage: only a record that names another folder's scope
// altogether is a moved or copied data root.
TEST_F(Installation, AFlippedByteOfTheRecordIsDamageNotAnotherFolder) {
  ASSERT_TRUE(open().ok());
  const std::string good = slurp(meta("installation.meta"));
  // Skips the 6 characters of "scope=" and covers the 64 hex digits of a SHA-256 value; scope_to
  // is one past the last digit.
  const size_t scope_from = good.find("scope=") + 6, scope_to = scope_from + 64;
  for (size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    // Flipping the lowest bit can leave a well-formed digit: '0' becomes '1' and 'b' becomes 'c',
    // while 'a' becomes a backquote. A syntax check alone therefore cannot detect all the damage,
    // and a scope that is off by one digit must still count as corrupt rather than as another
    // folder. A newline turns into a vertical tab, which joins two lines.
    bad[i] = static_cast<char>(bad[i] ^ 1);
    spit(meta("installation.meta"), bad);
    const LocalKeyError e = open_error();
    // Outside the scope digits the exact error is left open, but open_error() still requires the
    // start to fail for every flipped byte.
    EXPECT_NE(e, LocalKeyError::kInstallationScopeMismatch) << "byte " << i;
    if (i >= scope_from && i < scope_to) {
      EXPECT_EQ(e, LocalKeyError::kInstallationMetadataCorrupt) << "byte " << i;
    }
  }
  // With the good text back the store opens again, so the failed starts did no lasting harm to the
  // keyring or the other files.
  spit(meta("installation.meta"), good);
  EXPECT_TRUE(open().ok());
}

// A write of the records killed before its rename leaves its temporary file:
// the next start removes it and opens as before.
TEST_F(Installation, ATemporaryFileLeftByAnInterruptedWriteGoesAtTheNextStart) {
  auto first = open();
  ASSERT_TRUE(first.ok());
  const std::string record = slurp(meta("installation.meta"));
  // These are the temporary names of the three metadata files, each with its extension replaced:
  // "lifecycle.state" gives "lifecycle.tmp", "schema.v1" gives "schema.tmp". The partial content
  // must be discarded and not renamed into place.
  for (const char* name : {"lifecycle.tmp", "installation.tmp", "schema.tmp"}) spit(meta(name), "half a");
  auto again = open();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->installation_id, first->installation_id);
  EXPECT_EQ(slurp(meta("installation.meta")), record);
  for (const char* name : {"lifecycle.tmp", "installation.tmp", "schema.tmp"})
    EXPECT_FALSE(fsys::exists(meta(name))) << name;
}

TEST_F(Installation, MalformedRecordsAreCorrupt) {
  ASSERT_TRUE(open().ok());
  const std::string good = slurp(meta("installation.meta"));
  struct Case {
    const char* name;
    std::string text;
  };
  // Rebuilds the good record with line i swapped, counting from 0, so that each case differs from
  // a valid record in one place.
  auto with_line = [&](size_t i, std::string_view line) {
    std::string out;
    size_t s = 0, n = 0;
    for (size_t e; (e = good.find('\n', s)) != std::string::npos; s = e + 1, ++n)
      out += (n == i ? std::string(line) : good.substr(s, e - s)) + "\n";
    return out;
  };
  const Case cases[] = {
      {"seventh line", good + "extra\n"},
      {"other header", with_line(0, "talvir-installation v2")},
      {"legacy flag not a bool", with_line(4, "legacy-pending=yes")},
      {"31-character id", with_line(1, "installation=" + std::string(31, 'a'))},
      {"both flags",
       [&] {
         // Either flag alone is a legal state, and the pair is well formed as text, so the parser
         // has to reject the combination itself.
         auto r = parse_installation_record(good).value();
         r.legacy_pending = r.candidate_pending = true;
         return write_installation_record(r);
       }()},
  };
  for (const auto& c : cases) {
    spit(meta("installation.meta"), c.text);
    EXPECT_EQ(open_error(), LocalKeyError::kInstallationMetadataCorrupt) << c.name;
  }
  spit(meta("installation.meta"), good);
  EXPECT_TRUE(open().ok());
}

TEST_F(Installation, MissingRecordBesideItsMarker) {
  ASSERT_TRUE(open().ok());
  // The marker left behind shows that this is not a first start. Making a new record would bring a
  // new id, and the keyring entries are named by id, so the existing ones would no longer be
  // found.
  fsys::remove(meta("installation.meta"));
  EXPECT_EQ(open_error(), LocalKeyError::kInstallationMetadataMissing);
}

TEST_F(Installation, MissingMarkerBesideAValidRecordIsRewritten) {
  ASSERT_TRUE(open().ok());
  fsys::remove(meta("schema.v1"));
  ASSERT_TRUE(open().ok());
  EXPECT_EQ(slurp(meta("schema.v1")), "talvir-u055-metadata v1\n");
  // Only an absent marker is restored; one with other content is an error and is not overwritten.
  spit(meta("schema.v1"), "talvir-u055-metadata v2\n");
  EXPECT_EQ(open_error(), LocalKeyError::kInstallationMetadataCorrupt);
}

TEST_F(Installation, AuthSecretRemovedOrUnreadable) {
  auto h = open();
  ASSERT_TRUE(h.ok());
  keyring_->set_unavailable(true);
  EXPECT_EQ(open_error(), LocalKeyError::kKeyringUnavailable);
  keyring_->set_unavailable(false);
  // A secret that does not match the digest in the record and a secret that is gone both count as
  // corrupt metadata. An unreachable keyring keeps its own error, so a temporary outage is not
  // reported as damage.
  keyring_->put("delete-key-auth." + h->installation_id, Bytes(32, 7));
  EXPECT_EQ(open_error(), LocalKeyError::kInstallationMetadataCorrupt);
  ASSERT_TRUE(keyring_->erase("delete-key-auth." + h->installation_id).ok());
  EXPECT_EQ(open_error(), LocalKeyError::kInstallationMetadataCorrupt);
}

TEST_F(Installation, KeyringDownOnFirstRunWritesNoRecord) {
  keyring_->set_unavailable(true);
  EXPECT_EQ(open_error(), LocalKeyError::kKeyringUnavailable);
  // A record without its stored secret would make later starts fail as corrupt, so none may be
  // left when the keyring cannot take the secret.
  EXPECT_FALSE(fsys::exists(meta("installation.meta")));
}

TEST_F(Installation, OlderLayoutMovesItsKeyIntoTheInstallationEntry) {
  Bytes key(32, 0x5a);
  seal_into(root() / "contours", key);
  // The older entry name has no installation id after it. Together with sealed data in "contours"
  // and no record, this is the layout that triggers the move.
  keyring_->put("contour-enc-key", key);
  auto h = open();
  ASSERT_TRUE(h.ok()) << local_key_error_text(h.error());
  EXPECT_FALSE(keyring_->contains("contour-enc-key"));
  auto moved = keyring_->get("contour-enc-key." + h->installation_id);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->view().size(), 32u);
  EXPECT_TRUE(equal_ct(moved->view(), key));
  auto rec = parse_installation_record(slurp(meta("installation.meta")));
  ASSERT_TRUE(rec.ok());
  EXPECT_FALSE(rec->legacy_pending);
  EXPECT_TRUE(open().ok());
}

TEST_F(Installation, OlderLayoutWithAKeyThatDoesNotOpenItIsNotMoved) {
  seal_into(root() / "contours", Bytes(32, 0x5a));
  keyring_->put("contour-enc-key", Bytes(32, 0x11));
  EXPECT_EQ(open_error(), LocalKeyError::kCorpusUnreadable);
  // The key is tried on the stored data before anything is moved, and on failure the older entry
  // has to stay, since it may be the only copy of that key.
  EXPECT_TRUE(keyring_->contains("contour-enc-key"));
}

TEST_F(Installation, InterruptedMigrationFinishesOnTheNextStart) {
  Bytes key(32, 0x5a);
  seal_into(root() / "contours", key);
  keyring_->put("contour-enc-key", key);
  // The erase of the older entry fails silently the first time.
  keyring_->set_erase_ignored(true);
  // The erase has to be verified, not taken on trust: while the older entry is still present the
  // move is not finished, and the start fails so that the next one can resume.
  EXPECT_EQ(open_error(), LocalKeyError::kMigrationIncomplete);
  keyring_->set_erase_ignored(false);
  auto h = open();
  ASSERT_TRUE(h.ok()) << local_key_error_text(h.error());
  EXPECT_FALSE(keyring_->contains("contour-enc-key"));
  EXPECT_TRUE(keyring_->contains("contour-enc-key." + h->installation_id));
}

TEST_F(Installation, InstanceLockAloneIsAnEmptyFolder) {
  fsys::create_directories(root() / "contours");
  spit(root() / "contours" / ".instance.lock", "");
  auto h = open();
  // The keyring holds no older key here, so success shows that the lock file was not counted as
  // stored data awaiting a key.
  ASSERT_TRUE(h.ok());
  auto rec = parse_installation_record(slurp(meta("installation.meta")));
  EXPECT_FALSE(rec->legacy_pending);
}

TEST_F(Installation, CandidateFolderIsAdopted) {
  const std::string id = "00112233445566778899aabbccddeeff";
  Bytes key(32, 0x66);
  auto cand = root() / "installations" / "current";
  seal_into(cand, key);
  spit(cand / "installation.id", id + "\n");
  // The candidate's key is already filed under the candidate's own id. Adoption must keep that id,
  // because a fresh one would name an entry that has no key.
  keyring_->put("contour-enc-key." + id, key);
  auto h = open();
  ASSERT_TRUE(h.ok()) << local_key_error_text(h.error());
  EXPECT_EQ(h->installation_id, id);
  EXPECT_TRUE(fsys::exists(root() / "contours" / "data.sealed"));
  EXPECT_FALSE(fsys::exists(cand));
  // Only "current" is moved to "contours"; its parent folder stays.
  EXPECT_TRUE(fsys::is_directory(root() / "installations"));
  EXPECT_FALSE(parse_installation_record(slurp(meta("installation.meta")))->candidate_pending);
}

TEST_F(Installation, PromotionInterruptedAfterTheRenameFinishesOnTheNextStart) {
  const std::string id = "00112233445566778899aabbccddeeff";
  Bytes key(32, 0x66);
  keyring_->put("contour-enc-key." + id, key);
  // The state a crash leaves: record with candidate-pending, the folder already renamed.
  seal_into(root() / "contours", key);
  // Runs after seal_into, which creates the root: canonical() throws on a path that does not
  // exist. The call also stores the deletion secret in the keyring, which the next open needs to
  // accept the record.
  auto made = create_installation(root(), scope_of(fsys::canonical(root())), *keyring_, id, false, true);
  ASSERT_TRUE(made.ok());
  auto h = open();
  ASSERT_TRUE(h.ok()) << local_key_error_text(h.error());
  EXPECT_EQ(h->installation_id, id);
  EXPECT_FALSE(parse_installation_record(slurp(meta("installation.meta")))->candidate_pending);
}

TEST_F(Installation, BothDataFoldersHoldingDataConflict) {
  seal_into(root() / "contours", Bytes(32, 1));
  seal_into(root() / "installations" / "current", Bytes(32, 1));
  // Neither folder is preferred, even though both are sealed with the same key.
  EXPECT_EQ(open_error(), LocalKeyError::kLayoutConflict);
}

TEST_F(Installation, CoreFolderLinkedOutsideTheRootIsRefused) {
  auto outside = dir_.path() / "outside";
  fsys::create_directories(outside);
  fsys::create_directories(root());
  fsys::create_directory_symlink(outside, root() / "contours");
  // The link makes the canonical core folder lie outside the root, which is reported like a data
  // root that does not match its record.
  EXPECT_EQ(open_error(), LocalKeyError::kInstallationScopeMismatch);
}

TEST_F(Installation, CoreFolderIsNotRecreatedWhileAJournalExists) {
  ASSERT_TRUE(open().ok());
  // remove() deletes a folder only when it is empty, which holds here because the first open puts
  // no data into "contours".
  fsys::remove(root() / "contours");
  spit(meta("lifecycle.state"), "whatever");
  auto h = open();
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(fsys::exists(root() / "contours"));
  // The folder is missing, so its full path cannot be canonicalised; the expected value is the
  // canonical root with the name appended. The journal text is arbitrary, so its mere presence is
  // enough to stop the folder being recreated.
  EXPECT_EQ(h->core_folder, fsys::canonical(root()) / "contours");
}

// Ways a core data folder can be there and still not be listed.
enum class Unlistable { kFileInItsPlace, kLinkToItself, kNoPermission };

// Replaces whatever is at the path. The link's target is its own name, so resolving it loops. In
// the permission case the data is sealed in first, as nothing could be written there afterwards.
void make_unlistable(const fsys::path& folder, Unlistable how) {
  fsys::remove_all(folder);
  fsys::create_directories(folder.parent_path());
  switch (how) {
    case Unlistable::kFileInItsPlace: spit(folder, "not a folder"); break;
    case Unlistable::kLinkToItself: fsys::create_symlink(folder.filename(), folder); break;
    case Unlistable::kNoPermission:
      fsys::create_directories(folder);
      seal_into(folder, Bytes(32, 5));
      fsys::permissions(folder, fsys::perms::none);
      break;
  }
}

// Runs each test once per way of blocking the listing, on top of the plain fixture. TearDown gives
// the permissions back so that the temporary directory can be cleared; it uses the error-code form
// because the folder may be missing or a link to itself.
class UnlistableCoreFolder : public Installation, public ::testing::WithParamInterface<Unlistable> {
 protected:
  void SetUp() override {
    if (GetParam() == Unlistable::kNoPermission && ::geteuid() == 0)
      GTEST_SKIP() << "permissions do not stop root from listing a folder";
  }
  void TearDown() override {
    std::error_code ec;
    fsys::permissions(root() / "contours", fsys::perms::owner_all, ec);
  }
};

TEST_P(UnlistableCoreFolder, IsNotTakenForAnEmptyOne) {
  make_unlistable(root() / "contours", GetParam());
  EXPECT_EQ(open_error(), LocalKeyError::kCorpusUnreadable);
  // No record may be made while it is unknown whether the folder holds data, or the next start
  // would treat that unknown data as belonging to a new installation.
  EXPECT_FALSE(fsys::exists(meta("installation.meta")));
}

TEST_P(UnlistableCoreFolder, GetsNoNewKey) {
  auto h = open();
  ASSERT_TRUE(h.ok()) << local_key_error_text(h.error());
  make_unlistable(h->core_folder, GetParam());
  auto key = load_or_create_data_key(h->data_key, h->core_folder, true, sealed_file_reader());
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error(), LocalKeyError::kCorpusUnreadable);
  // A fresh key stored now could not open data that may already be in the folder.
  EXPECT_FALSE(keyring_->contains("contour-enc-key." + h->installation_id));
  // Only a folder that is not there at all counts as empty.
  std::error_code ec;
  // Lets remove_all enter the folder in the permission case; for the self-link the call fails, and
  // the error code keeps it from throwing.
  fsys::permissions(h->core_folder, fsys::perms::owner_all, ec);
  fsys::remove_all(h->core_folder);
  EXPECT_TRUE(load_or_create_data_key(h->data_key, h->core_folder, true, sealed_file_reader()).ok());
}

INSTANTIATE_TEST_SUITE_P(Ways, UnlistableCoreFolder,
                         ::testing::Values(Unlistable::kFileInItsPlace, Unlistable::kLinkToItself,
                                           Unlistable::kNoPermission));

TEST(RuntimeLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  TempDir d;
  auto first = acquire_runtime_lock(d.path());
  // Both attempts come from this one process, so the lock has to belong to the open file. A POSIX
  // record lock belongs to the process and would let the second attempt through.
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(fsys::exists(d.path() / ".u055" / "runtime.lock"));
  FakeClock clock;
  const MonoTime t0 = clock.mono();
  auto second = acquire_runtime_lock(d.path(), std::chrono::milliseconds(200), clock);
  const auto waited = clock.mono() - t0;
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), LocalKeyError::kDataDirBusy);
  // The whole wait, by retries of its period.
  EXPECT_GE(waited, std::chrono::milliseconds(200));
  // The upper bound is 200 + 20 + 1 = 221 ms on the fake clock, so the wait may overrun its limit
  // by about one retry period at most.
  EXPECT_LT(waited, std::chrono::milliseconds(200) + kLockRetry + std::chrono::milliseconds(1));
  // Assigning an empty lock closes the first descriptor, which releases the lock for the next
  // attempt.
  first = RuntimeLock();
  EXPECT_TRUE(acquire_runtime_lock(d.path(), std::chrono::milliseconds(200)).ok());
}

TEST(RuntimeLockTest, UncreatableMetadataFolder) {
  TempDir d;
  spit(d.path() / "file", "x");
  // The data root is a regular file, so no ".u055" folder can be made under it.
  auto r = acquire_runtime_lock(d.path() / "file");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), LocalKeyError::kInstallationMetadataWriteFailed);
}

TEST(Utf8Lossy, ReplacesIllFormedSequences) {
  EXPECT_EQ(utf8_lossy("plain/путь"), "plain/путь");
  // The literals are split because a hex escape takes in every hex digit after it, and "\xffb"
  // would be read as a single escape.
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  // A cut-off but so far valid sequence becomes one U+FFFD. In the surrogate case below, A0 may
  // not follow ED, so each of the three bytes is replaced on its own.
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");                              // truncated
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

}  // namespace installation_test
}  // namespace talvir::desktop::local_key
