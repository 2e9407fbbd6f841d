/*
 * Deletes the data key and the data sealed under it in journaled phases, so that an interrupted
 * deletion goes on from its last committed phase. begin_key_deletion checks the key, closes the
 * runtime and commits the intent; resume_key_deletion erases the key and renames the core folder
 * aside; finish_key_deletion removes the renamed folder, and acknowledge_deletion lets the record
 * go. These four hold store.deletion_lock while they run, and share their latest status through
 * store.kept. The journal, not the kept status, decides where the work continues.
 */
#include "desktop/local_key/deletion.h"

#include <sys/stat.h>

#include "base/json.h"
#include "data_erase/fsutil.h"
#include "data_erase/guard.h"

namespace talvir::desktop::local_key {
namespace fsys = std::filesystem;
using data_erase::ErasePhase;
using data_erase::EraseRecord;

namespace testing {
namespace {
// Guards hook(); set_step_hook and step both take it before touching the stored hook.
std::mutex& hook_mu() {
  static std::mutex m;
  return m;
}
StepHook& hook() {
  static StepHook h;
  return h;
}
}  // namespace
// Hands back the previous hook, so a caller can restore it when done.
StepHook set_step_hook(StepHook h) {
  std::lock_guard<std::mutex> g(hook_mu());
  auto old = std::move(hook());
  hook() = std::move(h);
  return old;
}
}  // namespace testing

namespace {

// Copies the hook under the lock but calls it after release, so a hook may call set_step_hook
// itself without deadlocking.
void step(std::string_view name) {
  testing::StepHook h;
  {
    std::lock_guard<std::mutex> g(testing::hook_mu());
    h = testing::hook();
  }
  if (h) h(name);
}

// lstat looks at the name itself, so a link counts as present even when its target is gone.
bool entry_exists(const fsys::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Replaces the status that current_delete_status returns; nullopt clears it.
void keep(LocalStore& s, std::optional<DeleteKeyStatus> status) {
  s.kept.with([&](std::optional<DeleteKeyStatus>& k) { k = std::move(status); });
}

// An empty optional means no deletion is recorded. Every read failure becomes kLifecycleCorrupt,
// so a record that cannot be read is never mistaken for none.
Result<std::optional<EraseRecord>, LocalKeyError> read_journal(const LocalStore& s) {
  const auto& h = s.handle;
  auto r = data_erase::read_erase_record(h.journal_path, h.installation_id, h.scope, h.auth_secret);
  if (!r.ok()) return err(LocalKeyError::kLifecycleCorrupt);
  return std::move(r).value();
}

// r takes the new phase before the write, so after a failure it may be ahead of the disk. Callers
// therefore return at once, and the next call reads the journal again.
Result<void, LocalKeyError> advance(LocalStore& s, EraseRecord& r, ErasePhase next) {
  r.phase = next;
  return commit_erase_record(s, r);
}

// The phases in which the core folder has already left its place.
bool is_detached_phase(ErasePhase p) {
  return p == ErasePhase::DataDetached || p == ErasePhase::CleanupPending || p == ErasePhase::Completed;
}

DeleteKeyStatus key_still_present() {
  return delete_status(DeleteState::kNothingChanged, "key_still_present", false, false);
}
DeleteKeyStatus completed() { return delete_status(DeleteState::kCompleted, "completed", false, false); }

}  // namespace

std::string_view delete_state_text(DeleteState s) {
  switch (s) {
    case DeleteState::kNothingChanged: return "nothing_changed";
    case DeleteState::kKeyGone: return "key_gone";
    case DeleteState::kIndeterminate: return "indeterminate";
    case DeleteState::kCompleted: return "completed";
  }
  // Reached only by a value outside the enum, which is reported as doubt rather than as an
  // outcome.
  return "indeterminate";
}

DeleteKeyStatus delete_status(DeleteState state, std::string_view code, bool cleanup_pending,
                              bool blocks_previous_runtime) {
  return DeleteKeyStatus{state, std::string(code), false, cleanup_pending, blocks_previous_runtime};
}

// Until KeyEraseVerified the key may or may not exist, so those phases read as indeterminate. Only
// Completed and CancelledKeyPresent stop blocking the previous runtime.
DeleteKeyStatus status_from_phase(ErasePhase p) {
  switch (p) {
    case ErasePhase::IntentCommitted:
    case ErasePhase::RestartPending:
    case ErasePhase::RuntimeClosed:
    case ErasePhase::KeyEraseStarted: return delete_status(DeleteState::kIndeterminate, "indeterminate", false, true);
    case ErasePhase::KeyEraseVerified:
    case ErasePhase::DetachPlanned: return delete_status(DeleteState::kKeyGone, "detach_pending", false, true);
    case ErasePhase::DataDetached:
    case ErasePhase::CleanupPending:
      return delete_status(DeleteState::kKeyGone, "key_gone_cleanup_pending", true, true);
    case ErasePhase::Completed: return completed();
    case ErasePhase::CancelledKeyPresent: return key_still_present();
  }
  return delete_status(DeleteState::kIndeterminate, "indeterminate", false, true);
}

std::string delete_status_json(const DeleteKeyStatus& s) {
  JsonWriter w;
  w.begin_object();
  w.field("state", delete_state_text(s.state));
  w.field("code", s.code);
  w.field("key_was_absent", s.key_was_absent);
  w.field("cleanup_pending", s.cleanup_pending);
  w.field("blocks_previous_runtime", s.blocks_previous_runtime);
  w.end_object();
  return w.take();
}

void RuntimeLease::reopen() {
  // The count is reset before the lease opens; otherwise a later close_runtime would take the old
  // stops for new ones and not wait for the workers.
  stopped_workers.store(0);
  closed.store(false);
}

std::optional<DispatchTicket> DispatchTicket::enter(RuntimeLease& lease) {
  // Counts itself before looking at closed, while close_runtime sets closed before reading the
  // count. So either this dispatch sees the closed lease or the closer sees the dispatch; checking
  // first would let one slip in after the count was read as zero.
  lease.active_dispatches.fetch_add(1);
  if (lease.closed.load()) {
    lease.active_dispatches.fetch_sub(1);
    return std::nullopt;
  }
  return DispatchTicket(&lease);
}

DispatchTicket::~DispatchTicket() {
  if (lease_) lease_->active_dispatches.fetch_sub(1);
}

// Polls every 20 ms until the workers have stopped and no dispatch is active. With 3 registered
// and 2 stopped it keeps waiting, up to close_timeout. On timeout the lease stays closed, and the
// caller must reopen it if the core is to go on.
Result<void, LocalKeyError> close_runtime(RuntimeLease& lease) {
  lease.closed.store(true);
  const Clock& clock = *lease.clock;
  const MonoTime deadline = clock.mono() + lease.close_timeout;
  for (;;) {
    // Tested before the deadline, so an idle runtime closes even with a zero timeout.
    if (lease.stopped_workers.load() >= lease.registered_workers.load() && lease.active_dispatches.load() == 0)
      return {};
    if (clock.mono() >= deadline) return err(LocalKeyError::kDataDirBusy);
    clock.sleep(std::chrono::milliseconds(20));
  }
}

Result<void, LocalKeyError> commit_erase_record(LocalStore& store, const EraseRecord& r) {
  const auto& h = store.handle;
  if (!data_erase::write_erase_record(h.journal_path, r, h.auth_secret).ok())
    return err(LocalKeyError::kDurabilityFailure);
  // Announced only after the write succeeded, so a hook that sees the name can rely on the record
  // having been written.
  step(std::string("committed:") + std::string(data_erase::phase_name(r.phase)));
  return {};
}

Result<DeleteKeyStatus, LocalKeyError> begin_key_deletion(LocalStore& store) {
  std::lock_guard<std::mutex> g(store.deletion_lock);
  // exchange tests and sets the flag in one step; a call that finds it set changes nothing.
  if (store.deletion_started.exchange(true))
    return delete_status(DeleteState::kNothingChanged, "already_running", false, false);
  TALVIR_TRY(existing, read_journal(store));
  // A recorded deletion is never started over: its phase is reported and its operation id stays.
  if (existing) {
    auto st = status_from_phase(existing->phase);
    keep(store, st);
    return st;
  }
  const auto& h = store.handle;
  if (!h.data_key.store()) return err(LocalKeyError::kKeyringUnavailable);
  // The key is read and tried on the data while the core still runs, so a missing or wrong key is
  // refused before anything is closed or written.
  TALVIR_TRY(key, read_key_entry(*h.data_key.store(), h.data_key.name()));
  TALVIR_TRY_VOID(verify_key_opens_data(h.core_folder, key, h.read_corpus));

  // Undoes the closing of the runtime. It must not be used once the intent is committed, because
  // the record then outlives this process.
  auto give_back = [&] {
    store.deletion_started.store(false);
    if (store.lease) store.lease->reopen();
  };
  if (store.lease && !close_runtime(*store.lease).ok()) {
    give_back();
    return err(LocalKeyError::kDataDirBusy);
  }
  TALVIR_TRY(operation, random_hex_id());
  EraseRecord r;
  r.installation = h.installation_id;
  r.scope = h.scope;
  r.operation = std::move(operation);
  // The record holds only the digest; resume_key_deletion uses it to recognise the key it may
  // erase.
  r.data_key_hash = sha256_digest(key);
  r.phase = ErasePhase::IntentCommitted;
  if (!commit_erase_record(store, r).ok()) {
    give_back();
    return err(LocalKeyError::kDurabilityFailure);
  }
  // The kept status says restart_required, while the returned one says restart_pending, the one
  // code request_key_deletion takes as success.
  keep(store, delete_status(DeleteState::kIndeterminate, "restart_required", false, true));
  if (!advance(store, r, ErasePhase::RestartPending).ok()) {
    // The core stays closed: the intent is on disk and the next start goes on.
    keep(store, delete_status(DeleteState::kIndeterminate, "durability_failure", false, true));
    return err(LocalKeyError::kDurabilityFailure);
  }
  return delete_status(DeleteState::kIndeterminate, "restart_pending", false, true);
}

// Only restart_pending comes back as a value. Other outcomes, such as already_running or the
// status of an earlier record, come back as the error side, still as a full status.
Result<DeleteKeyStatus, DeleteKeyStatus> request_key_deletion(LocalStore* store) {
  if (!store) return err(delete_status(DeleteState::kNothingChanged, "no_owner", false, false));
  auto r = begin_key_deletion(*store);
  if (r.ok()) {
    if (r->code == "restart_pending") return std::move(r).value();
    return err(std::move(r).value());
  }
  // The kept status knows how far the work got. If the RestartPending write failed, it says
  // durability_failure and blocks the previous runtime, where the plain error below would claim
  // nothing_changed.
  if (auto kept = current_delete_status(*store)) return err(std::move(*kept));
  const LocalKeyError e = r.error();
  // These errors leave the key or the record in doubt, so they are reported as indeterminate and
  // blocking; others, such as kDataDirBusy, mean nothing_changed.
  const bool doubtful = e == LocalKeyError::kKeyMissingWithData || e == LocalKeyError::kKeyMaterialChanged ||
                        e == LocalKeyError::kLifecycleCorrupt;
  if (doubtful) return err(delete_status(DeleteState::kIndeterminate, local_key_error_text(e), false, true));
  return err(delete_status(DeleteState::kNothingChanged, local_key_error_text(e), false, false));
}

// Each block handles one phase and advances r to the next, so a new intent can run through to
// CleanupPending in one call and an interrupted one joins at its own phase. The outcome's second
// value is true only when there is no record or the key turned out to be still present.
Result<ResumeOutcome, LocalKeyError> resume_key_deletion(LocalStore& store) {
  std::lock_guard<std::mutex> g(store.deletion_lock);
  TALVIR_TRY(journal, read_journal(store));
  if (!journal) return ResumeOutcome{std::nullopt, true, false};
  EraseRecord r = std::move(*journal);
  const auto& h = store.handle;
  KeyringStore* keyring = h.data_key.store().get();
  if (!keyring) return err(LocalKeyError::kKeyringUnavailable);

  if (r.phase == ErasePhase::CancelledKeyPresent) {
    keep(store, key_still_present());
    return ResumeOutcome{key_still_present(), true, false};
  }
  if (r.phase == ErasePhase::IntentCommitted || r.phase == ErasePhase::RestartPending)
    TALVIR_TRY_VOID(advance(store, r, ErasePhase::RuntimeClosed));

  if (r.phase == ErasePhase::RuntimeClosed) {
    auto key = h.data_key.read();
    if (!key.ok()) return err(LocalKeyError::kKeyringUnavailable);
    // The erase happens only after KeyEraseStarted is committed, so a key missing in this phase
    // was not removed by this deletion and is an error.
    if (!key->has_value()) return err(LocalKeyError::kKeyMissingWithData);
    // Never erase a key this deletion did not record.
    TALVIR_TRY_VOID(check_key_hash(**key, r.data_key_hash));
    // Must be on disk before the erase: after an interruption it is what lets an absent key count
    // as erased.
    TALVIR_TRY_VOID(advance(store, r, ErasePhase::KeyEraseStarted));
  }

  if (r.phase == ErasePhase::KeyEraseStarted) {
    auto key = h.data_key.read();
    if (!key.ok()) return err(LocalKeyError::kKeyringUnavailable);
    // An absent key is expected here when an earlier run was interrupted after the erase; the
    // read-back then confirms it.
    if (key->has_value()) {
      TALVIR_TRY_VOID(check_key_hash(**key, r.data_key_hash));
      // The read-back below decides; the erase's own answer proves nothing.
      (void)h.data_key.erase();
      step("key_erased");
    }
    auto again = h.data_key.read();
    // The phase stays KeyEraseStarted, so a later call repeats the check. The folder is not
    // touched while the key's absence is unproven.
    if (!again.ok()) {
      auto st = delete_status(DeleteState::kIndeterminate, "verification_unavailable", false, true);
      keep(store, st);
      return ResumeOutcome{st, false, false};
    }
    if (again->has_value()) {
      // A different key appearing here is an error. The recorded key still being there means the
      // erase had no effect, so the deletion is cancelled with the data still in place.
      if (!check_key_hash(**again, r.data_key_hash).ok()) return err(LocalKeyError::kKeyMaterialChanged);
      TALVIR_TRY_VOID(advance(store, r, ErasePhase::CancelledKeyPresent));
      keep(store, key_still_present());
      return ResumeOutcome{key_still_present(), true, false};
    }
    TALVIR_TRY_VOID(advance(store, r, ErasePhase::KeyEraseVerified));
  }

  if (r.phase == ErasePhase::KeyEraseVerified) {
    // The new name comes from the operation id and is committed before the rename, so a restart
    // looks for the same name.
    r.detached = std::string(data_erase::kDetachedPrefix) + r.operation;
    TALVIR_TRY_VOID(advance(store, r, ErasePhase::DetachPlanned));
  }

  if (r.phase == ErasePhase::DetachPlanned) {
    const fsys::path target = data_erase::detach_aside(h.core_folder, h.data_root, r.operation);
    const bool core = entry_exists(h.core_folder);
    const bool aside = entry_exists(target);
    // Only the core folder present: rename it. Only the renamed one present: an earlier run
    // already did so, and the phase just advances. Both or neither is a conflict, since it is
    // unclear which folder holds the data.
    if (core && !aside) {
      if (::rename(h.core_folder.c_str(), target.c_str()) != 0) return err(LocalKeyError::kDetachConflict);
      step("detach_renamed");
      // Makes the rename durable before DataDetached claims it; otherwise a crash could leave the
      // record ahead of the folder.
      if (!data_erase::sync_dir(h.data_root).ok()) return err(LocalKeyError::kDurabilityFailure);
    } else if (core == aside) {
      return err(LocalKeyError::kDetachConflict);
    }
    TALVIR_TRY_VOID(advance(store, r, ErasePhase::DataDetached));
  }

  if (r.phase == ErasePhase::DataDetached) TALVIR_TRY_VOID(advance(store, r, ErasePhase::CleanupPending));

  // Only CleanupPending and Completed get this far. The renamed folder is left for
  // finish_key_deletion to remove.
  auto st = status_from_phase(r.phase);
  keep(store, st);
  return ResumeOutcome{st, false, is_detached_phase(r.phase)};
}

Result<DeleteKeyStatus, LocalKeyError> finish_key_deletion(LocalStore& store) {
  std::lock_guard<std::mutex> g(store.deletion_lock);
  TALVIR_TRY(journal, read_journal(store));
  // No record counts as completed, so calling again after the record was dropped does no harm.
  // Phases before CleanupPending only report their status and remove nothing.
  if (!journal) return completed();
  EraseRecord r = std::move(*journal);
  if (r.phase != ErasePhase::CleanupPending && r.phase != ErasePhase::Completed) return status_from_phase(r.phase);
  const auto& h = store.handle;
  if (r.phase == ErasePhase::CleanupPending) {
    const fsys::path target = data_erase::detach_aside(h.core_folder, h.data_root, r.operation);
    // A missing target means an earlier run removed it before committing Completed, so only the
    // phase is left to write.
    if (entry_exists(target)) {
      // Checked before the recursive removal, so a target the guard rejects is reported as a
      // conflict with nothing deleted.
      if (!data_erase::guard_target_in_data_root(h.data_root, target).ok()) return err(LocalKeyError::kDetachConflict);
      // The name itself is removed; a link there is removed, never followed.
      if (!data_erase::remove_tree_nofollow(h.data_root, target).ok()) return err(LocalKeyError::kMigrationIncomplete);
      step("detached_removed");
      if (!data_erase::sync_dir(h.data_root).ok()) return err(LocalKeyError::kDurabilityFailure);
    }
    TALVIR_TRY_VOID(advance(store, r, ErasePhase::Completed));
  }
  keep(store, completed());
  // If the user acknowledged before the cleanup ended, the record has no further use. Otherwise it
  // stays at Completed until acknowledge_deletion removes it.
  if (r.acknowledged) {
    if (!data_erase::remove_erase_record(h.journal_path).ok()) return err(LocalKeyError::kDurabilityFailure);
    keep(store, std::nullopt);
  }
  return completed();
}

Result<void, LocalKeyError> acknowledge_deletion(LocalStore& store) {
  std::lock_guard<std::mutex> g(store.deletion_lock);
  TALVIR_TRY(journal, read_journal(store));
  const auto& h = store.handle;
  if (!journal) {
    keep(store, std::nullopt);
    return {};
  }
  EraseRecord r = std::move(*journal);
  // A cancelled deletion has no work left, so its record goes at once and a new deletion can begin
  // from a clear journal.
  if (r.phase == ErasePhase::CancelledKeyPresent) {
    if (!data_erase::remove_erase_record(h.journal_path).ok()) return err(LocalKeyError::kDurabilityFailure);
    keep(store, std::nullopt);
    return {};
  }
  // In earlier phases the record must survive because it still drives the work; the flag tells
  // finish_key_deletion to drop it at the end. At Completed it is removed right here.
  r.acknowledged = true;
  TALVIR_TRY_VOID(commit_erase_record(store, r));
  if (r.phase == ErasePhase::Completed && !data_erase::remove_erase_record(h.journal_path).ok())
    return err(LocalKeyError::kDurabilityFailure);
  keep(store, std::nullopt);
  return {};
}

// Returns a copy without taking deletion_lock, so it can be called while a deletion holds that
// lock.
std::optional<DeleteKeyStatus> current_delete_status(LocalStore& store) {
  return store.kept.with([](std::optional<DeleteKeyStatus>& k) { return k; });
}

bool core_snapshot_absent(const InstallationHandle& handle) {
  struct stat st;
  // stat follows links, so a link with a missing target counts as absent here, unlike in
  // entry_exists.
  return ::stat((handle.core_folder / "bridge_state.bin").c_str(), &st) != 0;
}

Result<LoadedDataKey, LocalKeyError> load_or_create_data_key(const LocalStore& store, bool allow_create) {
  const auto& h = store.handle;
  return load_or_create_data_key(h.data_key, h.core_folder, allow_create, h.read_corpus);
}

}  // namespace talvir::desktop::local_key
