#pragma once
// Key deletion: the request in the running client commits the intent to the
// erase journal and stops the running core; the erase, the move aside and the
// cleanup happen at the next start and in one background thread. Every step is
// committed to the journal before the next one starts, so a crash anywhere
// resumes at the right step.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/locked.h"
#include "base/result.h"
#include "data_erase/journal.h"
#include "desktop/local_key/error.h"
#include "desktop/local_key/installation.h"

namespace talvir::desktop::local_key {

enum class DeleteState : uint8_t { kNothingChanged = 0, kKeyGone = 1, kIndeterminate = 2, kCompleted = 3 };
std::string_view delete_state_text(DeleteState s);

struct DeleteKeyStatus {
  DeleteState state = DeleteState::kNothingChanged;
  std::string code;
  bool key_was_absent = false;
  bool cleanup_pending = false;
  bool blocks_previous_runtime = false;
  bool operator==(const DeleteKeyStatus&) const = default;
};

DeleteKeyStatus delete_status(DeleteState state, std::string_view code, bool cleanup_pending,
                              bool blocks_previous_runtime);
DeleteKeyStatus status_from_phase(data_erase::ErasePhase p);
// {"state":…,"code":…,"key_was_absent":…,"cleanup_pending":…,"blocks_previous_runtime":…}
std::string delete_status_json(const DeleteKeyStatus& s);

// The shell's handle on the running core, shared with its dispatch command and
// its watching loops (the shell calls it its runtime activity).
struct RuntimeLease {
  std::chrono::milliseconds close_timeout{5000};
  // What the close's wait is timed by.
  const Clock* clock = &SystemClock::instance();
  std::atomic<uint64_t> active_dispatches{0};
  std::atomic<uint64_t> registered_workers{0};
  std::atomic<uint64_t> stopped_workers{0};
  std::atomic<bool> closed{false};
  // After a close that timed out: the core may run again.
  void reopen();
};
using RuntimeActivity = RuntimeLease;

// The dispatch command's admission to the core: the action is counted before
// the closed flag is read, so that a close never misses an action that is
// just starting. None once the lease is closed (the action is dropped).
class DispatchTicket {
 public:
  static std::optional<DispatchTicket> enter(RuntimeLease& lease);
  DispatchTicket(DispatchTicket&& o) noexcept : lease_(o.lease_) { o.lease_ = nullptr; }
  DispatchTicket& operator=(DispatchTicket&&) = delete;
  DispatchTicket(const DispatchTicket&) = delete;
  ~DispatchTicket();

 private:
  explicit DispatchTicket(RuntimeLease* lease) : lease_(lease) {}
  RuntimeLease* lease_;
};

// Closes the lease and waits until every watching loop has stopped and no
// dispatch runs; data_dir_busy after the close timeout.
Result<void, LocalKeyError> close_runtime(RuntimeLease& lease);

// What the shell holds for the life of the process after a successful opening.
class LocalStore {
 public:
  LocalStore(InstallationHandle handle, std::shared_ptr<RuntimeLease> lease)
      : handle(std::move(handle)), lease(std::move(lease)) {}
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  InstallationHandle handle;
  std::shared_ptr<RuntimeLease> lease;
  std::mutex deletion_lock;
  Locked<std::optional<DeleteKeyStatus>> kept{"delete-key status"};
  std::atomic<bool> deletion_started{false};
};

struct ResumeOutcome {
  std::optional<DeleteKeyStatus> status;
  bool may_open_store = false;  // no deletion pending, or cancelled with the key present
  bool data_detached = false;   // the key is erased and the old data moved aside
  bool operator==(const ResumeOutcome&) const = default;
};

// Success only with the status "restart_pending"; every other status is the failure.
Result<DeleteKeyStatus, DeleteKeyStatus> request_key_deletion(LocalStore* store);
Result<DeleteKeyStatus, LocalKeyError> begin_key_deletion(LocalStore& store);
Result<ResumeOutcome, LocalKeyError> resume_key_deletion(LocalStore& store);
Result<DeleteKeyStatus, LocalKeyError> finish_key_deletion(LocalStore& store);
Result<void, LocalKeyError> acknowledge_deletion(LocalStore& store);
std::optional<DeleteKeyStatus> current_delete_status(LocalStore& store);
Result<void, LocalKeyError> commit_erase_record(LocalStore& store, const data_erase::EraseRecord& r);

// The key for the persistent core, with the creation rule of the setup step:
// a new key is allowed when the data was detached by a deletion, or when the
// core data folder holds no core snapshot.
Result<LoadedDataKey, LocalKeyError> load_or_create_data_key(const LocalStore& store, bool allow_create);
bool core_snapshot_absent(const InstallationHandle& handle);

namespace testing {
// Called at the named points of a deletion ("committed:<Phase>", "key_erased",
// "detach_renamed", "detached_removed"), so that a test can end the process there.
using StepHook = std::function<void(std::string_view step)>;
StepHook set_step_hook(StepHook hook);
}  // namespace testing

}  // namespace talvir::desktop::local_key
