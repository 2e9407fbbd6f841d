#pragma once
// The setup step: takes the data directory's runtime lock, opens the local
// store and its key, moves an interrupted key deletion on, and creates the one
// core, persistent when all of that succeeds, otherwise in memory with a
// start-up code that the page shows; then registers the shared states.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/secret_bytes.h"
#include "core/bridge/bridge.h"
#include "desktop/local_key/deletion.h"
#include "desktop/local_key/installation.h"
#include "desktop/shell/app_handle.h"
#include "desktop/update_check/state.h"

namespace talvir::desktop {

using local_key::DeleteKeyStatus;
using local_key::LocalKeyError;
using local_key::LocalStore;
using RuntimeActivity = local_key::RuntimeLease;

// The shell's hold on the local store; fixed after setup.
struct KeyOwnerState {
  std::optional<DeleteKeyStatus> startup_status;
  std::shared_ptr<LocalStore> owner;
  // The start-up code is "keyring_unavailable" because the keyring answered
  // locked: unlocking it, not starting one, lets the next start open the store.
  bool keyring_locked = false;
  // How long a deletion request waits for the restart to replace the process.
  std::chrono::milliseconds restart_wait{20000};
  const Clock* clock = &SystemClock::instance();  // what that wait runs on
  // The store stayed shut at this damaged file (a path inside the core's data
  // folder); the page names it.
  std::optional<std::string> damaged_file;
};

// Kept registered so the lock lasts until the process ends.
struct RuntimeLockState {
  local_key::RuntimeLock lock;
};

// The persistent core's two entry points; tests put their own in.
struct PersistentCore {
  local_key::CorpusReader read_corpus;
  std::function<Result<core::BridgeRef, std::string>(const std::string& folder, SecretBytes key)> open_bridge;
};
// The core's own: its corpus check and its persistent opening.
PersistentCore default_persistent_core(const core::BridgeOptions& options = {});

// What setup calls outside the shell; tests replace the keyring and the lock.
struct SetupEnv {
  std::optional<std::filesystem::path> data_dir;
  std::function<Result<local_key::RuntimeLock, LocalKeyError>(const std::filesystem::path&)> acquire_lock;
  std::function<Result<local_key::InstallationHandle, LocalKeyError>(const std::filesystem::path&,
                                                                     local_key::CorpusReader)>
      open_store;
  PersistentCore core;
  // Asked only after the keyring failed: whether it answers but is locked.
  std::function<bool()> keyring_locked;
  core::BridgeOptions bridge_options;
  std::string relay_url;
  // The running version, which the update check compares releases with.
  updater::Version app_version;
  // Where the temporary open folders of earlier runs may be left; they are
  // removed when the core opens.
  std::vector<std::filesystem::path> open_dir_parents;
};
// The real lock, the desktop keyring and the application's data directory.
SetupEnv default_setup_env(shell::AppHandle& app);

inline constexpr std::string_view kDefaultRelayUrl = "https://relay.talvir.app";

struct PreparedCore {
  core::BridgeRef bridge;
  std::shared_ptr<KeyOwnerState> key_owner = std::make_shared<KeyOwnerState>();
  std::shared_ptr<RuntimeActivity> activity = std::make_shared<RuntimeActivity>();
  std::optional<local_key::RuntimeLock> lock;
  // The update check's file, read and rewritten with the rest.
  std::shared_ptr<UpdateCheckState> update;
  bool persistent() const { return !key_owner->startup_status; }
};

// The start-up code: "indeterminate" with the failure's code.
DeleteKeyStatus startup_code(LocalKeyError e);

// Whether a new data key may be made over the core folder: only when its
// snapshot is certainly not there. Any failure to look other than "not
// found" means the data may exist, and no key is made over it.
bool snapshot_certainly_absent(const std::filesystem::path& core_folder);

// `damaged_file`, when given, receives the file a refusal of the core names.
Result<core::BridgeRef, LocalKeyError> open_store_bridge(const LocalStore& owner, const PersistentCore& core,
                                                         bool may_open, bool may_create_key,
                                                         std::optional<std::string>* damaged_file = nullptr);

// Lock, store, deletion resume, core; the default relay URL is set in both modes.
PreparedCore prepare_core(const SetupEnv& env);

// The shell's threads, started by the parts that own them (loops, tray,
// shade, call runtime, update thread). `deletion_followup` starts the
// clean-up of a deletion whose kept status asks for it, in either mode; the
// other runs in persistent mode only. An error text stops start-up.
struct SetupHooks {
  std::function<Result<void, std::string>(std::shared_ptr<LocalStore>)> deletion_followup;
  std::function<void(shell::AppHandle&, const PreparedCore&)> persistent_threads;
  // Started once the update state is registered.
  std::function<void(shell::AppHandle&)> update_thread;
};

// prepare_core on a thread of its own, begun before the window is made so
// that the store, the keyring and the core open while GTK and the web view
// start; the setup step takes its result. Nothing in prepare_core needs the
// main loop, so the main thread may wait for it.
class CoreOpening {
 public:
  static std::unique_ptr<CoreOpening> start(SetupEnv env);
  ~CoreOpening();
  // Once: waits for the thread and hands over what it prepared.
  PreparedCore take();
  // Calls `fn` once the opening has finished, at once when it has: on the
  // opening's thread or the caller's; after it take() does not wait.
  void when_done(std::function<void()> fn);

 private:
  explicit CoreOpening(SetupEnv env) : env_(std::move(env)) {}
  SetupEnv env_;
  PreparedCore prepared_;
  std::thread thread_;
  std::mutex done_mu_;
  bool done_ = false;
  std::function<void()> on_done_;
};

// The whole setup step, on the main loop: prepare_core, the follow-up thread,
// the shared states in their order, screen protection.
void setup_app(shell::AppHandle& app, const SetupEnv& env, const SetupHooks& hooks = {});
// The same with the core already prepared (by prepare_core or a CoreOpening).
void setup_app(shell::AppHandle& app, const SetupHooks& hooks, PreparedCore prepared);
// Without an update state, one that lives in memory only.
void register_shared_states(shell::AppHandle& app, PreparedCore& prepared,
                            std::shared_ptr<UpdateCheckState> update = nullptr);

}  // namespace talvir::desktop
