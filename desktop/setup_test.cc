#include "desktop/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/fs.h"
#include "core/bridge/snapshot/snapshot_file.h"
#include "core/bridge/view.h"
#include "core/routing/open.h"
#include "core/routing/routing.h"
#include "desktop/local_key/keyring.h"
#include "desktop/testing/test_fixture.h"

namespace talvir::desktop {
namespace setup_test {

namespace fsys = std::filesystem;
using local_key::MemoryKeyring;

class Setup : public ::testing::Test {
 protected:
  Setup() {
    std::string t = (fsys::temp_directory_path() / "talvir-setup-XXXXXX").string();
    root_ = fsys::canonical(::mkdtemp(t.data()));
  }
  ~Setup() override {
    std::error_code ec;
    fsys::remove_all(root_, ec);
  }

  enum class Core { Real, Recording, Failing };
  SetupEnv env(bool recording = true) { return env(recording ? Core::Recording : Core::Failing); }
  SetupEnv env(Core kind) {
    SetupEnv e;
    e.data_dir = root_;
    // A held lock is waited for on the test's clock: refused at once.
    e.acquire_lock = [this](const fsys::path& p) {
      return local_key::acquire_runtime_lock(p, std::chrono::milliseconds(100), lock_clock_);
    };
    auto keyring = keyring_;
    e.open_store = [keyring](const fsys::path& p, local_key::CorpusReader r) {
      return local_key::open_installation(p, keyring, std::move(r));
    };
    e.bridge_options.start_threads = false;
    e.core = default_persistent_core(e.bridge_options);
    if (kind == Core::Failing)
      e.core.open_bridge = [](const std::string&, SecretBytes) -> Result<core::BridgeRef, std::string> {
        return err(std::string("no"));
      };
    if (kind == Core::Recording) {
      e.core.open_bridge = [this](const std::string& folder, SecretBytes key) -> Result<core::BridgeRef, std::string> {
        opened_folder_ = folder;
        opened_key_ = Bytes(key.begin(), key.end());
        core::BridgeOptions o;
        o.start_threads = false;
        return core::new_bridge_state(o);
      };
    }
    e.bridge_options.start_threads = false;
    e.relay_url = std::string(kDefaultRelayUrl);
    return e;
  }
  std::string code_of(const PreparedCore& p) {
    return p.key_owner->startup_status ? p.key_owner->startup_status->code : std::string("none");
  }

  fsys::path root_;
  FakeClock lock_clock_;
  std::shared_ptr<MemoryKeyring> keyring_ = std::make_shared<MemoryKeyring>();
  std::string opened_folder_;
  Bytes opened_key_;
};

TEST_F(Setup, HeldLockGivesTheInMemoryCoreWithDataDirBusy) {
  auto held = local_key::acquire_runtime_lock(root_);
  ASSERT_TRUE(held.ok());
  PreparedCore p = prepare_core(env(true));
  ASSERT_TRUE(p.bridge);
  EXPECT_EQ(code_of(p), "data_dir_busy");
  EXPECT_EQ(p.key_owner->startup_status,
            local_key::delete_status(local_key::DeleteState::kIndeterminate, "data_dir_busy", false, true));
  EXPECT_FALSE(p.key_owner->owner);
  EXPECT_FALSE(p.lock.has_value());
  EXPECT_FALSE(core::persistence_active(*p.bridge));
  EXPECT_EQ(keyring_->writes(), 0u);
  EXPECT_EQ(p.bridge->net_auth.relay_base_url(), std::string(kDefaultRelayUrl));
}

TEST_F(Setup, NoDataDirectoryIsDataDirBusy) {
  SetupEnv e = env();
  e.data_dir.reset();
  PreparedCore p = prepare_core(e);
  EXPECT_EQ(code_of(p), "data_dir_busy");
  EXPECT_EQ(p.bridge->net_auth.relay_base_url(), std::string(kDefaultRelayUrl));
}

TEST_F(Setup, FreshDirectoryCreatesAKeyAndOpensThePersistentCore) {
  PreparedCore p = prepare_core(env(true));
  EXPECT_EQ(code_of(p), "none");
  ASSERT_TRUE(p.key_owner->owner);
  EXPECT_TRUE(p.lock.has_value());
  std::string entry = local_key::data_key_entry_name(p.key_owner->owner->handle.installation_id);
  auto stored = keyring_->get(entry);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->size(), 32u);
  EXPECT_EQ(opened_key_, Bytes(stored->begin(), stored->end()));
  EXPECT_EQ(opened_folder_, p.key_owner->owner->handle.core_folder.string());
}

TEST_F(Setup, FreshDirectoryOpensTheRealPersistentCore) {
  PreparedCore p = prepare_core(env(Core::Real));
  EXPECT_EQ(code_of(p), "none");
  EXPECT_TRUE(core::persistence_active(*p.bridge));
  EXPECT_EQ(p.bridge->net_auth.relay_base_url(), std::string(kDefaultRelayUrl));
}

TEST_F(Setup, OpenFoldersLeftByEarlierRunsAreRemoved) {
  // A restart keeps the process id, so a folder under this process's own id
  // is the previous program's; one under an ended process's id is an older run's.
  fsys::path parent = root_ / "run";
  fsys::path own = parent / ("talvir-open-" + std::to_string(::getpid()));
  fsys::create_directories(own);
  std::ofstream(own / "0000000000000000-report.pdf") << "plaintext";
  fsys::path running = parent / ("talvir-open-" + std::to_string(::getppid()));
  fsys::create_directories(running);
  SetupEnv e = env(true);
  e.data_dir = root_ / "data";
  e.open_dir_parents = {parent};
  PreparedCore p = prepare_core(e);
  EXPECT_EQ(code_of(p), "none");
  EXPECT_FALSE(fsys::exists(own));
  EXPECT_TRUE(fsys::is_directory(running));
}

TEST_F(Setup, APersistentOpeningThatFailsIsCorpusUnreadable) {
  PreparedCore p = prepare_core(env(false));
  EXPECT_EQ(code_of(p), "corpus_unreadable");
  EXPECT_TRUE(p.key_owner->owner);  // kept, so the deletion commands can report
  EXPECT_TRUE(p.lock.has_value());
  EXPECT_FALSE(core::persistence_active(*p.bridge));
  EXPECT_FALSE(p.key_owner->damaged_file);
}

// A core that stayed shut at one damaged file: the page is told which.
TEST_F(Setup, AnOpeningRefusedAtADamagedFileNamesIt) {
  SetupEnv e = env(false);
  e.core.open_bridge = [](const std::string&, SecretBytes) -> Result<core::BridgeRef, std::string> {
    return err(std::string("registry snapshot authentication failed: bridge_state.bin"));
  };
  PreparedCore p = prepare_core(e);
  EXPECT_EQ(code_of(p), "corpus_unreadable");
  EXPECT_EQ(p.key_owner->damaged_file, "bridge_state.bin");
}

// A full disk is no damage: its own code, whose text says the data is intact.
TEST_F(Setup, AnOpeningThatFindsTheDiskFullIsDiskFullNotCorpusUnreadable) {
  SetupEnv e = env(Core::Recording);
  e.core.open_bridge = [](const std::string&, SecretBytes) -> Result<core::BridgeRef, std::string> {
    return err(std::string(core::kOpenDiskFull));
  };
  PreparedCore p = prepare_core(e);
  EXPECT_EQ(code_of(p), "disk_full");
  EXPECT_TRUE(p.key_owner->owner);
  EXPECT_FALSE(core::persistence_active(*p.bridge));
}

TEST_F(Setup, ExistingSnapshotWithTheKeyMissingCreatesNoKey) {
  fsys::path folder;
  std::string entry;
  {
    PreparedCore first = prepare_core(env(true));
    ASSERT_EQ(code_of(first), "none");
    folder = first.key_owner->owner->handle.core_folder;
    entry = local_key::data_key_entry_name(first.key_owner->owner->handle.installation_id);
  }
  std::ofstream(folder / std::string(core::snapshot::kSnapshotFileName)) << "sealed bytes";
  ASSERT_TRUE(keyring_->erase(entry).ok());
  size_t writes = keyring_->writes();
  PreparedCore second = prepare_core(env(true));
  EXPECT_EQ(code_of(second), "key_missing_with_data");
  EXPECT_FALSE(keyring_->contains(entry));
  EXPECT_EQ(keyring_->writes(), writes);
}

TEST_F(Setup, UnreachableKeyringKeepsTheLockAndGivesItsCode) {
  keyring_->set_unavailable(true);
  PreparedCore p = prepare_core(env(true));
  EXPECT_EQ(code_of(p), "keyring_unavailable");
  EXPECT_TRUE(p.lock.has_value());
}

// The keyring is asked whether it is locked only when it failed, and what it
// says names the cause; either way no key is made.
TEST_F(Setup, AKeyringFailureAsksWhetherTheKeyringIsLocked) {
  struct Case {
    bool keyring_fails;
    bool answers_locked;
    bool asked;
    bool locked;
    const char* code;
  };
  for (Case c : {Case{true, true, true, true, "keyring_unavailable"},
                 Case{true, false, true, false, "keyring_unavailable"}, Case{false, true, false, false, "none"}}) {
    keyring_->set_unavailable(c.keyring_fails);
    int asked = 0;
    SetupEnv e = env(true);
    e.keyring_locked = [&] {
      ++asked;
      return c.answers_locked;
    };
    size_t writes = keyring_->writes();
    PreparedCore p = prepare_core(e);
    EXPECT_EQ(code_of(p), c.code);
    EXPECT_EQ(asked, c.asked ? 1 : 0) << c.code;
    EXPECT_EQ(p.key_owner->keyring_locked, c.locked) << c.code;
    if (c.keyring_fails) {
      EXPECT_EQ(keyring_->writes(), writes);
    }
  }
}

TEST_F(Setup, OnlyANotFoundSnapshotCountsAsAbsent) {
  fsys::create_directories(root_ / "c");
  EXPECT_TRUE(snapshot_certainly_absent(root_ / "c"));
  std::ofstream(root_ / "c" / "bridge_state.bin") << "x";
  EXPECT_FALSE(snapshot_certainly_absent(root_ / "c"));
  // A link loop and a file in place of the folder cannot be examined: the
  // data may be there, so no key may be made over it.
  fsys::create_directories(root_ / "loop");
  fsys::create_symlink(root_ / "loop" / "bridge_state.bin", root_ / "loop" / "bridge_state.bin");
  EXPECT_FALSE(snapshot_certainly_absent(root_ / "loop"));
  std::ofstream(root_ / "plain") << "x";
  EXPECT_FALSE(snapshot_certainly_absent(root_ / "plain"));
}

TEST_F(Setup, UnfinishedDeletionRefusesToOpenTheStore) {
  ::testing::internal::CaptureStderr();
  PreparedCore p;
  p.bridge = nullptr;
  LocalStore store(local_key::InstallationHandle{}, p.activity);
  auto r = open_store_bridge(store, default_persistent_core(), false, false);
  std::string err_text = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), LocalKeyError::kLifecycleCorrupt);
  EXPECT_EQ(err_text, "[TALVIR] удаление ключа не доведено до конца → прежнее хранилище НЕ открывается.\n");
}

TEST_F(Setup, SetupRegistersTheStatesOfAnInMemoryStart) {
  auto held = local_key::acquire_runtime_lock(root_);
  ASSERT_TRUE(held.ok());
  test::FakeApp app;
  setup_app(app, env(true));
  auto& s = app.states();
  EXPECT_TRUE(s.try_get<core::TalvirBridge>());
  EXPECT_TRUE(s.try_get<CallSlot>());
  EXPECT_TRUE(s.try_get<CameraSlot>());
  EXPECT_TRUE(s.try_get<KeyOwnerState>());
  EXPECT_TRUE(s.try_get<UpdateCheckState>());
  EXPECT_FALSE(s.try_get<WindowFocusFlag>());
  EXPECT_FALSE(s.try_get<RuntimeLockState>());
  // Screen protection applied from the core's setting (not disabled).
  EXPECT_EQ(app.main->protection, (std::vector<bool>{true}));
}

// The update check's file is read and rewritten by the opening, off the main
// loop: setup only registers what it read.
TEST_F(Setup, TheOpeningReadsAndRewritesTheUpdateFile) {
  std::ofstream(root_ / "update_check.json") << R"( {"ready":{"notes":"n","version":"9.0.0"},"last_check":77} )";
  SetupEnv e = env(true);
  e.app_version = updater::Version{1, 2, 0, {}, {}};
  PreparedCore p = prepare_core(e);
  ASSERT_TRUE(p.update);
  EXPECT_EQ(read_last_check(*p.update), 77u);
  EXPECT_EQ(update_state(*p.update), (ReadyUpdate{"9.0.0", "n"}));
  auto stored = read_file(root_ / "update_check.json");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()),
            R"({"last_check":77,"ready":{"version":"9.0.0","notes":"n"}})");
  auto registered = p.update;
  test::FakeApp app;
  setup_app(app, {}, std::move(p));
  EXPECT_EQ(app.states().try_get<UpdateCheckState>(), registered);
}

TEST_F(Setup, SetupOfAPersistentStartHoldsTheLock) {
  test::FakeApp app;
  setup_app(app, env(true));
  EXPECT_TRUE(app.states().try_get<WindowFocusFlag>());
  auto lock = app.states().try_get<RuntimeLockState>();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->lock.held());
  EXPECT_FALSE(local_key::acquire_runtime_lock(root_, std::chrono::milliseconds(50), lock_clock_).ok());
}

// The core opened beside the window's making: prepare_core on a thread of its
// own, whose result setup takes as if it had prepared it itself.
TEST_F(Setup, ACoreOpeningPreparesOnItsOwnThreadAndSetupTakesIt) {
  SetupEnv e = env(true);
  std::thread::id opened_on;
  e.core.open_bridge = [&opened_on, open = e.core.open_bridge](const std::string& folder, SecretBytes key) {
    opened_on = std::this_thread::get_id();
    return open(folder, std::move(key));
  };
  auto opening = CoreOpening::start(e);
  test::FakeApp app;
  setup_app(app, {}, opening->take());
  EXPECT_NE(opened_on, std::thread::id());
  EXPECT_NE(opened_on, std::this_thread::get_id());
  EXPECT_FALSE(opened_folder_.empty());
  auto lock = app.states().try_get<RuntimeLockState>();
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->lock.held());
  EXPECT_TRUE(app.states().try_get<WindowFocusFlag>());
  // A second opening meets the lock the first one holds.
  EXPECT_EQ(code_of(CoreOpening::start(env(true))->take()), "data_dir_busy");
}

// The setup step is told once the opening has finished, whether it asks
// before (the opening is held at the core) or after, and what it then takes
// is the opened core, without a wait.
TEST_F(Setup, ACoreOpeningTellsOnceWhenItHasFinished) {
  for (const bool ask_before : {true, false}) {
    SCOPED_TRACE(ask_before ? "asked before the end" : "asked after the end");
    SetupEnv e = env(true);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> core_opened{false};
    e.core.open_bridge = [&, open = e.core.open_bridge](const std::string& folder, SecretBytes key) {
      released.wait();
      auto r = open(folder, std::move(key));
      core_opened = true;
      return r;
    };
    auto opening = CoreOpening::start(e);
    std::atomic<int> told{0};
    std::atomic<bool> opened_when_told{false};
    std::promise<void> told_once;
    auto on_done = [&] {
      opened_when_told = core_opened.load();
      if (told.fetch_add(1) == 0) told_once.set_value();
    };
    if (ask_before) {
      opening->when_done(on_done);
      EXPECT_EQ(told.load(), 0);
      release.set_value();
    } else {
      release.set_value();
      // The thread has finished once take() would not wait: wait for it
      // through a first call, then ask again.
      std::promise<void> first;
      opening->when_done([&] { first.set_value(); });
      first.get_future().wait();
      opening->when_done(on_done);
    }
    ASSERT_EQ(told_once.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(opened_when_told.load());
    auto prepared = opening->take();
    EXPECT_TRUE(prepared.persistent());
    EXPECT_EQ(told.load(), 1);
  }
}

}  // namespace setup_test
}  // namespace talvir::desktop
