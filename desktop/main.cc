// talvir-desktop: the window application.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "desktop/cmd_files.h"
#include "desktop/cmd_services.h"
#include "base/diag.h"
#include "desktop/call/runtime/runtime.h"
#include "base/fatal.h"
#include "desktop/cmd_dispatch.h"
#include "desktop/commands.h"
#include "desktop/loops.h"
#include "desktop/setup.h"
#include "desktop/shell/app.h"
#include "desktop/shell/app_context.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/trace.h"
#include "desktop/shade.h"
#include "desktop/tray.h"
#include "desktop/update_check/plugin_commands.h"
#include "desktop/update_check/thread.h"
#include "desktop/window_events.h"
#include "updater/config.h"

namespace {

using namespace talvir::desktop;

void on_second_instance(shell::AppHandle& app, std::vector<std::string>, std::string) { reveal_main_window(app); }

void on_run_event(shell::AppHandle& app, shell::RunEvent e) {
  if (e != shell::RunEvent::Exit) return;
  if (auto camera = app.states().try_get<CameraSlot>()) stop_camera(*camera);
  // The owner ends its call on its own thread; the shutdown does not wait.
  if (auto calls = app.states().try_get<CallSlot>())
    if (auto owner = calls->owner()) owner->process_lost();
  // A worker waiting on a dialog must not keep the shell from ending.
  cancel_pending_dialogs();
}

void require_thread(const talvir::Result<void, std::string>& started, const char* message) {
  if (!started.ok()) talvir::fatal(message);
}

// The shell's threads of persistent mode, in their order, then the tray.
void start_persistent_threads(shell::AppHandle& app, const PreparedCore& p) {
  auto emit = [&app](talvir::core::TalvirBridge& b) { emit_dialog_changes(app, b); };
  require_thread(start_ui_pump(p.bridge, p.activity, emit), "failed to spawn thread");
  require_thread(start_feed_loop(p.bridge, p.activity, emit),
                 "поток ленты обязан подняться: без него завершение контура не сходится в фоне");
  require_thread(start_locked_call_admission(p.bridge, reentry_resume), "поток допуска звонков взаперти");
  app.states().manage(std::make_shared<WindowFocusFlag>());
  auto focus = app.states().try_get<WindowFocusFlag>();
  require_thread(start_shade_thread(app, p.bridge, std::shared_ptr<std::atomic<bool>>(focus, &focus->focused)),
                 "поток шторки сообщений");
  if (auto tray = build_tray(app); !tray.ok()) talvir::diag::line(talvir::diag::kCore, "трей: {}", tray.error());
  talvir::desktop::call::start_call_runtime_watcher(app, p.bridge);
}

bool automation_run = false;

// --automation only: TALVIR_TEST_UPDATE_PUBKEY (base64 of a minisign .pub
// file) stands in for the release key, so that a test can serve a package
// it signed itself. Any other run keeps the built-in key.
talvir::updater::UpdaterPluginBuilder updater_plugin_builder() {
  talvir::updater::UpdaterPluginBuilder b;
  if (const char* key = std::getenv("TALVIR_TEST_UPDATE_PUBKEY"); automation_run && key != nullptr && *key != 0)
    b.pubkey = key;
  return b;
}

// Built and configured before the application starts; its setup hands the
// updater's state to the shell once, ahead of everything that looks it up.
talvir::updater::UpdaterPlugin& updater_plugin() {
  static talvir::updater::UpdaterPlugin plugin = talvir::updater::build_updater_plugin(updater_plugin_builder());
  return plugin;
}

// --automation only: TALVIR_TEST_UPDATE_FEED (a feed base) and
// TALVIR_TEST_UPDATE_PROGRAMS (a folder holding the installer's programs).
// Without a test feed no feed is asked at all, by the thread or an apply.
bool register_test_update_settings(shell::AppHandle& app) {
  const char* feed = std::getenv("TALVIR_TEST_UPDATE_FEED");
  auto settings = std::make_shared<UpdateSettings>();
  settings->feed_base = feed ? feed : "";
  if (settings->feed_base.empty()) {
    app.states().manage(settings);
    return false;
  }
  // A test run never reaches the system's installer: without a folder of
  // stand-ins the programs cannot be started at all.
  const char* dir = std::getenv("TALVIR_TEST_UPDATE_PROGRAMS");
  std::filesystem::path programs = dir && *dir ? dir : "/nonexistent/talvir-test-programs";
  for (const char* name : {"pkexec", "zenity", "kdialog", "sudo", "apt-get", "rpm"})
    settings->programs[name] = programs / name;
  app.states().manage(settings);
  return true;
}

// The store, the keyring and the core open beside the making of the window
// and its web view; setup takes them.
std::unique_ptr<CoreOpening> core_opening;

void before_window(shell::AppHandle& app) { core_opening = CoreOpening::start(default_setup_env(app)); }

void setup(shell::AppHandle& app) {
  if (!updater_plugin().setup([&app](std::shared_ptr<const talvir::updater::UpdaterState> s) {
        return app.states().manage(std::move(s));
      }))
    talvir::fatal("updater plugin setup");
  SetupHooks hooks;
  hooks.deletion_followup = start_key_deletion_followup;
  hooks.persistent_threads = start_persistent_threads;
  // A test run asks no real feed: it names a loopback one, or none at all.
  if (!automation_run || register_test_update_settings(app)) hooks.update_thread = spawn_update_thread;
  if (!core_opening) core_opening = CoreOpening::start(default_setup_env(app));
  setup_app(app, core_opening->env(), hooks, core_opening->take());
}

[[noreturn]] void stop_start_up(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(101);
}

}  // namespace

int main(int argc, char** argv) {
  shell::trace_point("startup main");
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  automation_run = automation;

  auto table = std::make_shared<shell::CommandTable>();
  register_app_commands(*table);
  if (automation) register_test_commands(*table);

  auto context = shell::build_app_context_on_large_stack(shell::embedded_page_assets());
  if (!context.ok()) stop_start_up(context.error());
  {
    auto config = talvir::parse_json(context.value().config.updater_plugin_json);
    if (!config.ok()) stop_start_up("error while running TALVIR desktop: plugins.updater: " + config.error().to_string());
    if (auto ready = updater_plugin().initialize(config.value()); !ready.ok())
      stop_start_up("error while running TALVIR desktop: " + ready.error());
  }

  shell::trace_point("startup context");
  auto app = shell::AppBuilder()
                 .single_instance(on_second_instance)
                 .notifications()
                 .dialogs()
                 .before_window(before_window)
                 .setup(setup)
                 .on_window_event(on_window_event)
                 .invoke_handler(table)
                 .plugin_builtins([](shell::CommandTable& builtins) {
                   register_updater_commands(builtins, std::make_shared<UpdaterResources>());
                 })
                 .automation(automation)
                 .build(std::move(context).value());
  if (!app.ok()) stop_start_up("error while running TALVIR desktop: " + app.error());
  return app.value()->run(on_run_event, argc, argv);
}
