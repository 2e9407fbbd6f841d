#include "desktop/local_key/deletion.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "base/clock.h"
#include "base/testing/stepped_clock.h"
#include "data_erase/journal.h"
#include "desktop/local_key/testing/test_support.h"

namespace talvir::desktop::local_key {
namespace deletion_test {
using namespace test;
using data_erase::ErasePhase;

// key_was_absent is no parameter, so the expected values carry what delete_status sets; the JSON
// test shows it to be false.
DeleteKeyStatus st(DeleteState s, std::string_view code, bool cleanup, bool blocks) {
  return delete_status(s, code, cleanup, blocks);
}

// An installation with a data key and one sealed file, over either keyring.
class Deletion : public ::testing::Test {
 protected:
  void SetUp() override { install(); }

  // The first opening makes the folders and the record, then the key is created and a file sealed
  // with that same key. Were the two to differ, requests would end in "corpus_unreadable" instead
  // of the outcome under test.
  void install() {
    auto h = open();
    ASSERT_TRUE(h.ok());
    auto key = load_or_create_data_key(h->data_key, h->core_folder, true, sealed_file_reader());
    ASSERT_TRUE(key.ok());
    key_ = key->key;
    seal_into(h->core_folder, key_);
    data_key_entry_ = h->data_key.name();
  }
  // Asked again by each open and by key_present, so an override has to return the same entries
  // each time. The key is set up in SetUp, where the call already reaches the override; in a
  // constructor it would not.
  virtual std::shared_ptr<KeyringStore> keyring() { return memory_; }
  fsys::path root() const { return dir_.path() / "data"; }
  fsys::path contours() const { return root() / "contours"; }
  // Must name the same file as the handle's journal_path: several tests expect it to be absent,
  // and a wrong name here would make them pass for nothing.
  fsys::path journal() const { return root() / ".u055" / "lifecycle.state"; }
  Result<InstallationHandle, LocalKeyError> open() {
    return open_installation(root(), keyring(), sealed_file_reader());
  }
  // A fresh store, as a start of the program builds it.
  std::unique_ptr<LocalStore> start() {
    // The lease is new with each call, so a core that an earlier request closed counts as open
    // again in the next run.
    auto h = open();
    EXPECT_TRUE(h.ok()) << (h.ok() ? "" : local_key_error_text(h.error()));
    if (!h.ok()) return nullptr;
    return std::make_unique<LocalStore>(std::move(h).value(), std::make_shared<RuntimeLease>());
  }
  // None stands for an absent journal and for one that cannot be read; only the second also fails
  // the test.
  std::optional<data_erase::EraseRecord> read_journal(LocalStore& s) {
    auto r = data_erase::read_erase_record(journal(), s.handle.installation_id, s.handle.scope, s.handle.auth_secret);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : std::nullopt;
  }
  // The operation of the journal is part of the name, so the folder moved aside can be found only
  // through a journal record.
  fsys::path detached(const data_erase::EraseRecord& r) const {
    return fsys::canonical(root()) / ("contours.detached." + r.operation);
  }
  bool key_present() { return keyring()->read(data_key_entry_).value().has_value(); }

  TempDir dir_;
  std::shared_ptr<MemoryKeyring> memory_ = std::make_shared<MemoryKeyring>();
  SecretBytes key_;
  std::string data_key_entry_;
};

TEST(DeleteStatus, PhasesAndJson) {
  using S = DeleteState;
  // Four outcomes: until the erase is verified nobody can tell whether the key exists; then the
  // key is gone but the data is still in place; after the move only the cleanup is left; the last
  // two phases are final and no longer block a previous runtime.
  const std::pair<ErasePhase, DeleteKeyStatus> table[] = {
      {ErasePhase::IntentCommitted, st(S::kIndeterminate, "indeterminate", false, true)},
      {ErasePhase::RestartPending, st(S::kIndeterminate, "indeterminate", false, true)},
      {ErasePhase::RuntimeClosed, st(S::kIndeterminate, "indeterminate", false, true)},
      {ErasePhase::KeyEraseStarted, st(S::kIndeterminate, "indeterminate", false, true)},
      {ErasePhase::KeyEraseVerified, st(S::kKeyGone, "detach_pending", false, true)},
      {ErasePhase::DetachPlanned, st(S::kKeyGone, "detach_pending", false, true)},
      {ErasePhase::DataDetached, st(S::kKeyGone, "key_gone_cleanup_pending", true, true)},
      {ErasePhase::CleanupPending, st(S::kKeyGone, "key_gone_cleanup_pending", true, true)},
      {ErasePhase::Completed, st(S::kCompleted, "completed", false, false)},
      {ErasePhase::CancelledKeyPresent, st(S::kNothingChanged, "key_still_present", false, false)},
  };
  for (const auto& [phase, want] : table) EXPECT_EQ(status_from_phase(phase), want) << phase_name(phase);
  // Compared as text, so the order of the fields is checked along with their values.
  EXPECT_EQ(delete_status_json(st(S::kKeyGone, "key_gone_cleanup_pending", true, true)),
            R"({"state":"key_gone","code":"key_gone_cleanup_pending","key_was_absent":false,)"
            R"("cleanup_pending":true,"blocks_previous_runtime":true})");
}

TEST_F(Deletion, NoOwner) {
  auto r = request_key_deletion(nullptr);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), st(DeleteState::kNothingChanged, "no_owner", false, false));
}

TEST_F(Deletion, RequestCommitsTheIntentOnceAndClosesTheCore) {
  auto s = start();
  auto first = request_key_deletion(s.get());
  ASSERT_TRUE(first.ok()) << first.error().code;
  EXPECT_EQ(*first, st(DeleteState::kIndeterminate, "restart_pending", false, true));
  EXPECT_TRUE(s->lease->closed.load());
  // The caller is told "restart_pending" once, while the store itself reports "restart_required"
  // from then on. Both are indeterminate, because the key still exists and the next start decides.
  EXPECT_EQ(current_delete_status(*s), st(DeleteState::kIndeterminate, "restart_required", false, true));
  auto j = read_journal(*s);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->phase, ErasePhase::RestartPending);
  // The journal keeps the digest of the key, not the key; the resume compares it with the entry it
  // finds before it erases.
  EXPECT_EQ(j->data_key_hash, sha256_digest(key_));
  EXPECT_FALSE(j->detached.has_value());

  auto second = request_key_deletion(s.get());
  ASSERT_FALSE(second.ok());
  // kNothingChanged speaks of this second request alone; the first deletion stays pending.
  EXPECT_EQ(second.error(), st(DeleteState::kNothingChanged, "already_running", false, false));
  EXPECT_EQ(read_journal(*s)->operation, j->operation) << "written once";
  EXPECT_TRUE(key_present()) << "nothing is erased in the running client";
  EXPECT_TRUE(fsys::exists(contours() / "data.sealed"));
}

TEST_F(Deletion, BusyCoreRefusesAndRunsAgainAfterwards) {
  auto s = start();
  // The close is timed by this clock, so its 5000 ms pass without a real wait. The one dispatch
  // counted below never ends by itself.
  FakeClock clock;
  const MonoTime t0 = clock.mono();
  s->lease->clock = &clock;
  s->lease->active_dispatches = 1;
  auto r = request_key_deletion(s.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), st(DeleteState::kNothingChanged, "data_dir_busy", false, false));
  EXPECT_GE(clock.mono() - t0, s->lease->close_timeout) << "refused after the timeout";
  EXPECT_FALSE(s->lease->closed.load()) << "dispatches run again";
  // A refused request may leave no intent behind, or the next start would carry out a deletion
  // that the user was told had not begun.
  EXPECT_FALSE(fsys::exists(journal()));
  s->lease->active_dispatches = 0;
  EXPECT_TRUE(request_key_deletion(s.get()).ok());
}

TEST_F(Deletion, CloseWaitsForRegisteredLoops) {
  // Time stands still here until the test advances it, which lets the test look at the close
  // between two of its checks.
  SteppedClock clock;
  RuntimeLease lease;
  lease.clock = &clock;
  lease.registered_workers = 1;
  std::optional<Result<void, LocalKeyError>> closed;
  std::thread closer([&] { closed = close_runtime(lease); });
  // The close has looked and waits on its clock: the loop still runs. A
  // close that did not wait has returned, and is joined.
  const bool waited = clock.parked(1);
  EXPECT_TRUE(lease.closed.load()) << "the loop is told to stop";
  // The steps have to cover the pause between two checks of the close; with shorter ones it might
  // not look again, and the join below would hang.
  clock.advance(std::chrono::milliseconds(20));
  // The second wait is asked for only if there was a first: a close that has already returned does
  // not park again.
  const bool waits_on = waited && clock.parked(1);
  lease.stopped_workers.fetch_add(1);
  clock.advance(std::chrono::milliseconds(20));
  // Joined before any check that can leave the test, since destroying a joinable thread ends the
  // process. The result is also read only after the join, so the two threads never touch it at
  // once.
  closer.join();
  EXPECT_TRUE(waited) << "the close returned while a loop ran";
  EXPECT_TRUE(waits_on) << "still waiting while the loop runs";
  ASSERT_TRUE(closed.has_value());
  EXPECT_TRUE(closed->ok());
}

TEST(DispatchTicketTest, CountsWhileHeldAndRefusesOnceClosed) {
  FakeClock clock;
  RuntimeLease lease;
  lease.clock = &clock;
  {
    auto t = DispatchTicket::enter(lease);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(lease.active_dispatches.load(), 1u);
    // The ticket is still held, so the close times out. Unlike request_key_deletion, close_runtime
    // leaves the lease closed after that, which is why the next enter is refused until reopen.
    EXPECT_EQ(close_runtime(lease).error(), LocalKeyError::kDataDirBusy);
    EXPECT_FALSE(DispatchTicket::enter(lease).has_value()) << "closed: new actions are dropped";
    // An enter counts itself before it reads the closed flag, so a refused one has to take its
    // count back: 1, then 2, then 1 again.
    EXPECT_EQ(lease.active_dispatches.load(), 1u);
  }
  EXPECT_EQ(lease.active_dispatches.load(), 0u);
  // Closing a lease that is already closed is allowed and succeeds once nothing runs.
  EXPECT_TRUE(close_runtime(lease).ok());
  lease.reopen();
  EXPECT_TRUE(DispatchTicket::enter(lease).has_value());
}

TEST_F(Deletion, RequestWithTheKeyMissing) {
  // Opening an installation whose record exists does not read the data key, so start still
  // succeeds and the request is the first to miss it.
  ASSERT_TRUE(memory_->erase(data_key_entry_).ok());
  auto s = start();
  auto r = request_key_deletion(s.get());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), st(DeleteState::kIndeterminate, "key_missing_with_data", false, true));
  EXPECT_FALSE(fsys::exists(journal()));
}

TEST_F(Deletion, RequestWithAKeyThatDoesNotOpenTheData) {
  // The length is right, so only trying the key on the sealed file can show that it is the wrong
  // one.
  memory_->put(data_key_entry_, Bytes(32, 0x01));
  auto s = start();
  EXPECT_EQ(request_key_deletion(s.get()).error(), st(DeleteState::kNothingChanged, "corpus_unreadable", false, false));
}

TEST_F(Deletion, ResumeErasesMovesAndTheThreadRemoves) {
  // The temporary store is gone at the end of the statement, so the first run is over before the
  // next one opens.
  ASSERT_TRUE(request_key_deletion(start().get()).ok());
  auto s = start();
  auto out = resume_key_deletion(*s);
  ASSERT_TRUE(out.ok()) << local_key_error_text(out.error());
  const auto cleanup = st(DeleteState::kKeyGone, "key_gone_cleanup_pending", true, true);
  // The two flags are may_open_store and data_detached: the old store stays shut, and with the old
  // data out of the way a new key may be created.
  EXPECT_EQ(*out, (ResumeOutcome{cleanup, false, true}));
  EXPECT_EQ(current_delete_status(*s), cleanup);
  EXPECT_FALSE(key_present());
  auto j = read_journal(*s);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->phase, ErasePhase::CleanupPending);
  EXPECT_EQ(j->detached, "contours.detached." + j->operation);
  EXPECT_FALSE(fsys::exists(contours()));
  // The resume only renames the folder; its files live on until finish_key_deletion removes them.
  EXPECT_TRUE(fsys::exists(detached(*j) / "data.sealed"));

  auto fin = finish_key_deletion(*s);
  ASSERT_TRUE(fin.ok());
  EXPECT_EQ(*fin, st(DeleteState::kCompleted, "completed", false, false));
  EXPECT_FALSE(fsys::exists(detached(*j)));
  EXPECT_EQ(read_journal(*s)->phase, ErasePhase::Completed);

  // Later starts see the completed deletion until it is acknowledged.
  auto later = start();
  auto again = resume_key_deletion(*later);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (ResumeOutcome{st(DeleteState::kCompleted, "completed", false, false), false, true}));
  ASSERT_TRUE(acknowledge_deletion(*later).ok());
  EXPECT_FALSE(fsys::exists(journal()));
  EXPECT_EQ(current_delete_status(*later), std::nullopt);
  // open_installation makes a missing core folder only when there is no journal. The start before
  // this one still had a journal and had to leave the folder absent.
  auto fresh = start();
  EXPECT_TRUE(fsys::is_directory(contours())) << "a fresh core data folder once the journal is gone";
  EXPECT_EQ(*resume_key_deletion(*fresh), (ResumeOutcome{std::nullopt, true, false}));
}

TEST_F(Deletion, KeyThatSurvivesTheEraseCancelsTheDeletion) {
  ASSERT_TRUE(request_key_deletion(start().get()).ok());
  // The entry outlives its erase. The read that follows finds it, and the deletion ends as
  // cancelled with the data left in place.
  memory_->set_erase_ignored(true);
  auto s = start();
  auto out = resume_key_deletion(*s);
  ASSERT_TRUE(out.ok());
  const auto present = st(DeleteState::kNothingChanged, "key_still_present", false, false);
  EXPECT_EQ(*out, (ResumeOutcome{present, true, false}));
  EXPECT_EQ(read_journal(*s)->phase, ErasePhase::CancelledKeyPresent);
  EXPECT_TRUE(fsys::exists(contours() / "data.sealed"));
  // Every later start opens the earlier store again.
  auto later = start();
  EXPECT_EQ(*resume_key_deletion(*later), (ResumeOutcome{present, true, false}));
  ASSERT_TRUE(acknowledge_deletion(*later).ok());
  EXPECT_FALSE(fsys::exists(journal()));
}

TEST_F(Deletion, UnverifiableEraseKeepsTheStoreClosedAndIsRetried) {
  ASSERT_TRUE(request_key_deletion(start().get()).ok());
  // Reads fail only once an erase was tried. The start needs the auth secret and the resume
  // compares the key first, so a fault from the beginning would stop the run before the step under
  // test.
  bool erased = false;
  memory_->set_fault([&](MemoryKeyring::Op op, std::string_view) -> std::optional<std::string> {
    if (op == MemoryKeyring::Op::kErase)
      erased = true;
    else if (op == MemoryKeyring::Op::kRead && erased)
      return std::string("no answer");
    return std::nullopt;
  });
  auto s = start();
  auto out = resume_key_deletion(*s);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out,
            (ResumeOutcome{st(DeleteState::kIndeterminate, "verification_unavailable", false, true), false, false}));
  // The journal stays at the step whose outcome is unknown, so the next start takes it up again
  // there.
  EXPECT_EQ(read_journal(*s)->phase, ErasePhase::KeyEraseStarted);
  EXPECT_TRUE(fsys::exists(contours()));

  memory_->set_fault(nullptr);
  // The erase itself was not made to fail, so the key is already absent now; the retry has to
  // accept that and go on to the move.
  auto next = start();
  auto retried = resume_key_deletion(*next);
  ASSERT_TRUE(retried.ok());
  EXPECT_TRUE(retried->data_detached);
}

TEST_F(Deletion, ForgedOrForeignJournalStopsEverything) {
  auto s = start();
  data_erase::EraseRecord r;
  r.installation = s->handle.installation_id;
  r.scope = s->handle.scope;
  r.operation = std::string(32, 'a');
  r.data_key_hash = sha256_digest(key_);
  r.phase = ErasePhase::RestartPending;
  // Every field filled in above fits this installation, and only the secret is a different one, so
  // the refusals below rest on the authentication of the record alone.
  ASSERT_TRUE(data_erase::write_erase_record(journal(), r, Bytes(32, 0x99)).ok());
  EXPECT_EQ(resume_key_deletion(*s).error(), LocalKeyError::kLifecycleCorrupt);
  EXPECT_EQ(finish_key_deletion(*s).error(), LocalKeyError::kLifecycleCorrupt);
  EXPECT_EQ(acknowledge_deletion(*s).error(), LocalKeyError::kLifecycleCorrupt);
  EXPECT_EQ(request_key_deletion(s.get()).error(), st(DeleteState::kIndeterminate, "lifecycle_corrupt", false, true));
  EXPECT_TRUE(key_present());
  EXPECT_TRUE(fsys::exists(contours() / "data.sealed"));
}

TEST_F(Deletion, KeyReplacedSinceTheRequestIsNotErased) {
  ASSERT_TRUE(request_key_deletion(start().get()).ok());
  // Same entry name, other key: its digest no longer matches the one in the journal.
  memory_->put(data_key_entry_, Bytes(32, 0x31));
  auto s = start();
  EXPECT_EQ(resume_key_deletion(*s).error(), LocalKeyError::kKeyMaterialChanged);
  EXPECT_TRUE(key_present());
  // The phase moved on from RestartPending but did not reach KeyEraseStarted, so the comparison
  // comes before the erase is committed.
  EXPECT_EQ(read_journal(*s)->phase, ErasePhase::RuntimeClosed);
}

TEST_F(Deletion, DetachedFolderTurnedIntoALinkOutsideIsNotFollowed) {
  ASSERT_TRUE(request_key_deletion(start().get()).ok());
  auto s = start();
  ASSERT_TRUE(resume_key_deletion(*s).ok());
  auto j = read_journal(*s);
  auto outside = dir_.path() / "outside";
  fsys::create_directories(outside);
  spit(outside / "precious", "x");
  fsys::remove_all(detached(*j));
  // The name is the one the journal expects, but it now leads out of the data root. A removal that
  // followed it would delete the file there.
  fsys::create_directory_symlink(outside, detached(*j));
  EXPECT_EQ(finish_key_deletion(*s).error(), LocalKeyError::kDetachConflict);
  EXPECT_TRUE(fsys::exists(outside / "precious"));
  EXPECT_EQ(read_journal(*s)->phase, ErasePhase::CleanupPending);
}

TEST_F(Deletion, LinksInsideTheDetachedFolderAreRemovedNotFollowed) {
  auto outside = dir_.path() / "outside";
  fsys::create_directories(outside / "sub");
  spit(outside / "sub" / "precious", "x");
  // Planted before the request, so the link moves aside together with the folder and is met by the
  // recursive removal.
  fsys::create_directory_symlink(outside, contours() / "link");
  ASSERT_TRUE(request_key_deletion(start().get()).ok());
  auto s = start();
  ASSERT_TRUE(resume_key_deletion(*s).ok());
  ASSERT_TRUE(finish_key_deletion(*s).ok());
  EXPECT_TRUE(fsys::exists(outside / "sub" / "precious"));
  // symlink_status looks at the name itself; a plain exists would follow a dangling link and call
  // it absent.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(detached(*read_journal(*s)))));
}

TEST_F(Deletion, AcknowledgedBeforeCleanupIsRemovedWhenCleanupEnds) {
  ASSERT_TRUE(request_key_deletion(start().get()).ok());
  auto s = start();
  ASSERT_TRUE(resume_key_deletion(*s).ok());
  ASSERT_TRUE(acknowledge_deletion(*s).ok());
  auto j = read_journal(*s);
  ASSERT_TRUE(j.has_value());
  // The acknowledgement is only noted while the cleanup is pending, because the journal is still
  // needed to tell which folder to remove. The status is hidden at once, and the finish then
  // deletes the journal instead of leaving it at Completed.
  EXPECT_TRUE(j->acknowledged);
  EXPECT_EQ(j->phase, ErasePhase::CleanupPending);
  EXPECT_EQ(current_delete_status(*s), std::nullopt);
  ASSERT_TRUE(finish_key_deletion(*s).ok());
  EXPECT_FALSE(fsys::exists(journal()));
  EXPECT_EQ(current_delete_status(*s), std::nullopt);
}

TEST_F(Deletion, AcknowledgeWithoutAJournal) {
  auto s = start();
  // Set by hand, as no deletion ran: an acknowledgement has to clear the kept status even when
  // there is no journal to remove.
  s->kept.with([](auto& k) { k = st(DeleteState::kCompleted, "completed", false, false); });
  ASSERT_TRUE(acknowledge_deletion(*s).ok());
  EXPECT_EQ(current_delete_status(*s), std::nullopt);
}

// ---- Crash at every step, then restart ----

class DeletionCrash : public Deletion, public ::testing::WithParamInterface<const char*> {
 protected:
  // Child and parent do not share memory after the fork, so the keyring has to live on disk for
  // the parent to see what the child erased.
  std::shared_ptr<KeyringStore> keyring() override {
    if (!files_) files_ = std::make_shared<FileKeyring>(dir_.path() / "keyring");
    return files_;
  }
  // The whole deletion as the program runs it: request, restart, resume,
  // background cleanup. Exit codes tell where it went wrong.
  [[noreturn]] void child_run() {
    // _exit skips the exit handlers and static destructors that the child inherited from the test
    // program; only the parent may run those.
    auto running = start();
    if (!running || !request_key_deletion(running.get()).ok()) ::_exit(10);
    running.reset();
    auto next = start();
    if (!next) ::_exit(11);
    auto out = resume_key_deletion(*next);
    if (!out.ok()) ::_exit(12);
    if (!finish_key_deletion(*next).ok()) ::_exit(13);
    ::_exit(0);
  }
  std::shared_ptr<FileKeyring> files_;
};

TEST_P(DeletionCrash, EndsInTheCompletedStateAfterARestart) {
  const std::string point = GetParam();
  auto outside = dir_.path() / "outside";
  fsys::create_directories(outside);
  spit(outside / "precious", "x");
  fsys::create_directory_symlink(outside, contours() / "link");

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Set after the fork, in the child only: the parent passes the same steps later and must
    // survive them.
    testing::set_step_hook([point](std::string_view s) {
      // SIGKILL cannot be caught, so no destructor or handler tidies up, as in a real crash.
      if (s == point) ::raise(SIGKILL);
    });
    child_run();
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child that never reaches the named step exits by itself and fails here, so a renamed step
  // cannot pass unnoticed. The exit code tells which call of child_run failed.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << point << ": the child did not stop there (exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1) << ")";

  // The next start.
  auto s = start();
  ASSERT_TRUE(s);
  auto out = resume_key_deletion(*s);
  ASSERT_TRUE(out.ok()) << point << ": " << local_key_error_text(out.error());
  // The same result is expected for every point, whether the child died before the key was touched
  // or after the last commit.
  EXPECT_FALSE(out->may_open_store) << point;
  EXPECT_TRUE(out->data_detached) << point;
  EXPECT_FALSE(key_present()) << point;
  // The start above also ran with the journal present and must not have made the folder again.
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(contours()))) << point;
  auto fin = finish_key_deletion(*s);
  ASSERT_TRUE(fin.ok()) << point << ": " << local_key_error_text(fin.error());
  EXPECT_EQ(fin->code, "completed");
  auto j = read_journal(*s);
  ASSERT_TRUE(j.has_value()) << point;
  EXPECT_EQ(j->phase, ErasePhase::Completed) << point;
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(detached(*j)))) << point;
  EXPECT_TRUE(fsys::exists(outside / "precious")) << point;

  // A fresh store and key afterwards.
  auto key = load_or_create_data_key(*s, true);
  // created proves that no old key was picked up: the entry was empty when this call came.
  ASSERT_TRUE(key.ok());
  EXPECT_TRUE(key->created);
}

// The points named "committed:" stop right after a journal write. "key_erased", "detach_renamed"
// and "detached_removed" stop between an action and its commit, where the journal lags behind the
// disk or keyring and the step has to bear being repeated.
INSTANTIATE_TEST_SUITE_P(EveryStep, DeletionCrash,
                         ::testing::Values("committed:IntentCommitted", "committed:RestartPending",
                                           "committed:RuntimeClosed", "committed:KeyEraseStarted", "key_erased",
                                           "committed:KeyEraseVerified", "committed:DetachPlanned", "detach_renamed",
                                           "committed:DataDetached", "committed:CleanupPending", "detached_removed",
                                           "committed:Completed"),
                         [](const auto& info) {
                           std::string n;
                           // Test names may hold only letters, digits and underscores, so
                           // "committed:Completed" becomes "committed_Completed".
                           for (char c : std::string(info.param)) n += std::isalnum(c) ? c : '_';
                           return n;
                         });

}  // namespace deletion_test
}  // namespace talvir::desktop::local_key
