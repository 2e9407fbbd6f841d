/*
 * Turns the data directory into a core and hands it to the shell. prepare_core does the blocking
 * work in stages and collects the results in a PreparedCore; when the lock, store, key or core
 * fails, the first error becomes the start-up status and an in-memory core takes the place of the
 * persistent one. CoreOpening runs that work on its own thread, and take() joins the thread before
 * moving the result out. setup_app then consumes the result: follow-up and persistent threads
 * first, then the shared states, then the update thread that relies on them.
 */
#include "desktop/setup.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/diag.h"
#include "base/fatal.h"
#include "base/thread.h"
#include "core/bridge/snapshot/snapshot_file.h"
#include "core/routing/open.h"
#include "core/routing/routing.h"
#include "desktop/commands/cmd_dispatch.h"
#include "desktop/commands/cmd_files.h"
#include "desktop/commands/cmd_services.h"
#include "desktop/local_key/keyring.h"
#include "desktop/shell/app_context.h"
#include "desktop/shell/trace.h"

namespace talvir::desktop {

namespace fsys = std::filesystem;

PersistentCore default_persistent_core(const core::BridgeOptions& options) {
  PersistentCore c;
  // The core takes the key as Bytes, so a copy is made here and wiped before the result is
  // examined; a refused read therefore reaches the wipe as well.
  c.read_corpus = [](const fsys::path& folder, SecretBytes key) -> Result<void, std::string> {
    Bytes k(key.begin(), key.end());
    auto r = core::read_corpus(folder, k);
    secure_wipe(k);
    if (!r.ok()) return err(r.error());
    return {};
  };
  // The options are captured by value because this function outlives the reference it was built
  // from, which may be a default temporary.
  c.open_bridge = [options](const std::string& folder, SecretBytes key) -> Result<core::BridgeRef, std::string> {
    Bytes k(key.begin(), key.end());
    auto r = core::open_bridge(fsys::path(folder), k, options);
    secure_wipe(k);
    return r;
  };
  return c;
}

SetupEnv default_setup_env(shell::AppHandle& app) {
  SetupEnv env;
  std::string dir = app.app_data_dir();
  // An empty path leaves data_dir unset, which prepare_core reports as kDataDirBusy.
  if (!dir.empty()) env.data_dir = fsys::path(dir);
  env.acquire_lock = [](const fsys::path& p) { return local_key::acquire_runtime_lock(p); };
  env.open_store = [](const fsys::path& p, local_key::CorpusReader r) {
    return local_key::open_local_store(p, std::move(r));
  };
  env.core = default_persistent_core();
  // A failed query counts as not locked, so the page is told of a locked keyring only on a
  // definite answer.
  env.keyring_locked = [] {
    auto locked = local_key::secret_service_locked();
    return locked.ok() && *locked;
  };
  env.relay_url = std::string(kDefaultRelayUrl);
  const auto& v = shell::generate_app_context(shell::PageAssets()).package.version;
  env.app_version = updater::Version{v.major, v.minor, v.patch, {}, {}};
  env.open_dir_parents = open_dir_parents();
  return env;
}

DeleteKeyStatus startup_code(LocalKeyError e) {
  return local_key::delete_status(local_key::DeleteState::kIndeterminate, local_key::local_key_error_text(e), false,
                                  true);
}

bool snapshot_certainly_absent(const fsys::path& core_folder) {
  struct stat st;
  if (::stat((core_folder / std::string(core::snapshot::kSnapshotFileName)).c_str(), &st) == 0) return false;
  // Other errors count as present: a link loop gives ELOOP and a plain file in place of the folder
  // gives ENOTDIR, and both return false.
  return errno == ENOENT;
}

Result<core::BridgeRef, LocalKeyError> open_store_bridge(const LocalStore& owner, const PersistentCore& core,
                                                         bool may_open, bool may_create_key,
                                                         std::optional<std::string>* damaged_file) {
  // Refused before the key is loaded, so an unfinished deletion can neither read a key nor create
  // one.
  if (!may_open) {
    std::fputs("[TALVIR] удаление ключа не доведено до конца → прежнее хранилище НЕ открывается.\n", stderr);
    return err(LocalKeyError::kLifecycleCorrupt);
  }
  TALVIR_TRY(key, local_key::load_or_create_data_key(owner, may_create_key));
  shell::trace_point("startup data key");
  std::string folder = local_key::utf8_lossy(owner.handle.core_folder.native());
  if (!core.open_bridge) return err(LocalKeyError::kCorpusUnreadable);
  auto bridge = core.open_bridge(folder, std::move(key.key));
  shell::trace_point("startup core");
  if (!bridge.ok()) {
    // Checked before the damaged file is looked for, so a full disk never names one. Otherwise the
    // name comes from the error text: one ending in ": bridge_state.bin" yields
    // "bridge_state.bin", while a plain "no" leaves the field empty.
    if (bridge.error() == core::kOpenDiskFull) return err(LocalKeyError::kDiskFull);
    if (damaged_file) *damaged_file = core::damaged_file_of(bridge.error());
    return err(LocalKeyError::kCorpusUnreadable);
  }
  return std::move(bridge).value();
}

PreparedCore prepare_core(const SetupEnv& env) {
  // The plaintext of attachments opened by runs that have ended.
  remove_open_dirs(env.open_dir_parents);
  PreparedCore out;
  std::optional<LocalKeyError> code;
  if (!env.data_dir) {
    code = LocalKeyError::kDataDirBusy;
  } else if (auto lock = env.acquire_lock(*env.data_dir); !lock.ok()) {
    // Whatever the lock reported, the page shows one code for it.
    code = LocalKeyError::kDataDirBusy;
  } else {
    // Kept in the result even if a later stage fails, so an in-memory start caused by the keyring
    // or the core still holds the directory against a second process.
    out.lock = std::move(lock).value();
    shell::trace_point("startup lock");
    auto store = env.open_store(*env.data_dir, env.core.read_corpus);
    shell::trace_point("startup store");
    if (!store.ok()) {
      code = store.error();
    } else {
      auto owner = std::make_shared<LocalStore>(std::move(store).value(), out.activity);
      // Recorded before the deletion is resumed, so the store's owner stays reachable when that
      // step or the opening fails; setup_app needs it to follow up a pending clean-up.
      out.key_owner->owner = owner;
      auto resumed = local_key::resume_key_deletion(*owner);
      if (!resumed.ok()) {
        code = resumed.error();
      } else {
        const bool open_allowed = resumed->may_open_store;
        const bool fresh_key_allowed = resumed->data_detached;
        bool may_open = open_allowed || fresh_key_allowed;
        bool may_create = may_open;
        // With the data detached, both opening and a new key are allowed. With only may_open_store
        // set, a key may be created just when no snapshot exists, since a new key could not read
        // old data. With neither set, both stay false and the opening is refused with
        // kLifecycleCorrupt.
        if (open_allowed && !fresh_key_allowed) {
          may_open = true;
          may_create = snapshot_certainly_absent(owner->handle.core_folder);
        }
        auto bridge = open_store_bridge(*owner, env.core, may_open, may_create, &out.key_owner->damaged_file);
        if (!bridge.ok())
          code = bridge.error();
        else
          out.bridge = std::move(bridge).value();
      }
    }
  }
  if (code) {
    // Setting this status is what makes persistent() false, and setup_app and
    // register_shared_states branch on that.
    out.key_owner->startup_status = startup_code(*code);
    if (*code == LocalKeyError::kKeyringUnavailable && env.keyring_locked)
      out.key_owner->keyring_locked = env.keyring_locked();
    out.bridge = core::new_bridge_state(env.bridge_options);
  }
  core::set_relay_server_url(*out.bridge, env.relay_url);
  // Here, off the main loop: its rewrite waits on the disk (two syncs), which
  // on a busy disk took the main loop away from the page it was serving.
  out.update = load_update_state(env.data_dir, env.app_version);
  return out;
}

void register_shared_states(shell::AppHandle& app, PreparedCore& prepared, std::shared_ptr<UpdateCheckState> update) {
  auto& s = app.states();
  s.manage(std::make_shared<CallSlot>());
  // An in-memory start has no focus flag; the window handlers look it up and skip that step when
  // it is missing.
  if (prepared.persistent()) s.manage(std::make_shared<WindowFocusFlag>());
  // Shared, not moved out: setup_app still uses prepared.bridge for screen protection after this
  // returns.
  s.manage(prepared.bridge);
  s.manage(std::make_shared<CameraSlot>());
  s.manage(prepared.key_owner);
  if (prepared.lock) {
    auto held = std::make_shared<RuntimeLockState>();
    held->lock = std::move(*prepared.lock);
    // Moving out of an optional leaves it engaged, so it is reset to stop `prepared` from claiming
    // a lock it no longer holds.
    prepared.lock.reset();
    s.manage(held);
  }
  s.manage(update ? std::move(update) : std::make_shared<UpdateCheckState>());
}

std::unique_ptr<CoreOpening> CoreOpening::start(SetupEnv env) {
  std::unique_ptr<CoreOpening> opening(new CoreOpening(std::move(env)));
  // The object's address stays the same when the unique_ptr is moved, and the destructor joins the
  // thread, so this pointer is valid for the whole run.
  CoreOpening* self = opening.get();
  // The main thread's stack size, which prepare_core had there.
  opening->thread_ = spawn_named("talvir-open", size_t{8} << 20, [self] {
    self->prepared_ = prepare_core(self->env_);
    std::function<void()> fn;
    {
      // Setting done_ and taking the callback under one lock leaves no gap: a callback stored
      // earlier is run here, and a later one sees done_ and runs on its caller's thread.
      std::lock_guard lock(self->done_mu_);
      self->done_ = true;
      fn = std::move(self->on_done_);
    }
    // Called without the lock, so the callback may use when_done() again. It must not call take(),
    // which would make this thread join itself.
    if (fn) fn();
  });
  return opening;
}

void CoreOpening::when_done(std::function<void()> fn) {
  {
    std::lock_guard lock(done_mu_);
    if (!done_) {
      // There is one slot, so a second callback given before the end replaces the first.
      on_done_ = std::move(fn);
      return;
    }
  }
  fn();
}

CoreOpening::~CoreOpening() {
  // Destroying a joinable std::thread ends the process, so an opening that was never taken is
  // waited for here.
  if (thread_.joinable()) thread_.join();
}

PreparedCore CoreOpening::take() {
  // The join also makes the thread's writes to prepared_ visible here, which is why it is read
  // without the mutex.
  if (thread_.joinable()) thread_.join();
  return std::move(prepared_);
}

void setup_app(shell::AppHandle& app, const SetupEnv& env, const SetupHooks& hooks) {
  setup_app(app, hooks, prepare_core(env));
}

void setup_app(shell::AppHandle& app, const SetupHooks& hooks, PreparedCore prepared) {
  shell::trace_point("startup prepared");
  if (auto owner = prepared.key_owner->owner) {
    auto kept = local_key::current_delete_status(*owner);
    if (kept && kept->cleanup_pending && hooks.deletion_followup) {
      if (auto started = hooks.deletion_followup(owner); !started.ok()) fatal(started.error());
    }
  }
  // Runs before the states are registered, while `prepared` still holds the lock and the update
  // state that registration moves out.
  if (prepared.persistent() && hooks.persistent_threads) hooks.persistent_threads(app, prepared);
  shell::trace_point("startup threads");
  register_shared_states(app, prepared, std::move(prepared.update));
  if (hooks.update_thread) hooks.update_thread(app);
  shell::trace_point("startup states");
  install_drop_watch();
  apply_screen_protection(app, *prepared.bridge);
}

}  // namespace talvir::desktop
