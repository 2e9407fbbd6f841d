// talvir-desktop: the window application.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVIR_LEAK_CHECKED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TALVIR_LEAK_CHECKED 1
#endif
#ifdef TALVIR_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

#include <glib.h>
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "base/diag.h"
#include "base/fatal.h"
#include "base/thread.h"
#include "call/runtime/runtime.h"
#include "core/lifecycle/handlers.h"
#include "core/routing/routing.h"
#include "desktop/commands/cmd_dispatch.h"
#include "desktop/commands/cmd_files.h"
#include "desktop/commands/cmd_services.h"
#include "desktop/commands/commands.h"
#include "desktop/platform/core_dumps.h"
#include "desktop/platform/loops.h"
#include "desktop/platform/shade.h"
#include "desktop/platform/tray.h"
#include "desktop/platform/window_events.h"
#include "desktop/setup.h"
#include "desktop/shell/app.h"
#include "desktop/shell/app_context.h"
#include "desktop/shell/assets.h"
#include "desktop/shell/trace.h"
#include "desktop/update_check/plugin_commands.h"
#include "desktop/update_check/thread.h"
#include "failure_event/reporter.h"
#include "http/client.h"
#include "updater/bundle.h"
#include "updater/config.h"

namespace {

using namespace talvir::desktop;

void on_second_instance(shell::AppHandle& app, std::vector<std::string>, std::string) { reveal_main_window(app); }

// How long the exit waits for the call owner to end an open call.
constexpr std::chrono::seconds kCallEndWait{3};

// Opening the store and the core, loading the page and its first answers
// leave freed memory in the allocator's arenas (one per thread that
// allocated) that an idle program would otherwise hold for its whole run.
constexpr guint kTrimAfterReadySeconds = 5;

gboolean trim_once_idle(gpointer) {
  malloc_trim(0);
  return G_SOURCE_REMOVE;
}

void on_run_event(shell::AppHandle& app, shell::RunEvent e) {
  if (e == shell::RunEvent::Ready) {
    g_timeout_add_seconds_full(G_PRIORITY_LOW, kTrimAfterReadySeconds, trim_once_idle, nullptr, nullptr);
    return;
  }
  if (e != shell::RunEvent::Exit) return;
  // No invitation code outlives the program: a joiner who holds one hears at
  // once that it is gone instead of waiting for an answer that cannot come.
  if (auto bridge = app.states().try_get<talvir::core::TalvirBridge>())
    if (talvir::core::core_running(*bridge)) talvir::core::retire_live_invite_codes(*bridge);
  if (auto camera = app.states().try_get<CameraSlot>()) stop_camera(*camera);
  // The owner ends its call on its own thread, and the exit waits for it
  // (bounded): the call's ring, notification and stage report are done with
  // while the shell and the process are still whole, not during their end.
  if (auto calls = app.states().try_get<CallSlot>())
    if (auto owner = calls->owner())
      if (!owner->process_lost_and_wait(kCallEndWait))
        talvir::diag::line(talvir::diag::kCall, "exit: the call owner did not end the call in time");
  // A worker waiting on a dialog must not keep the shell from ending.
  cancel_pending_dialogs();
  // The plaintext of the attachments opened in this run.
  remove_open_dirs(open_dir_parents());
  // A join's wait for its answer and the threads that watch the core end now,
  // not when their periods or the inviter's time run out.
  if (auto bridge = app.states().try_get<talvir::core::TalvirBridge>()) talvir::core::end_waits(*bridge);
}

void require_thread(const talvir::Result<void, std::string>& started, const char* message) {
  if (!started.ok()) talvir::fatal(message);
}

// The shell's threads of persistent mode, in their order, then the tray.
void start_persistent_threads(shell::AppHandle& app, const PreparedCore& p) {
  // The loops run on after the shell ends: they reach it through its link.
  auto emit = [link = app.link()](talvir::core::TalvirBridge& b) {
    link->with([&b](shell::AppHandle& a) { emit_dialog_changes(a, b); });
  };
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

// --automation only: TALVIR_TEST_UPDATE_FIRST_CHECK_MS shortens the wait
// before the first feed check, so that a test finds the thread at work.
UpdateSchedule test_update_schedule() {
  UpdateSchedule schedule;
  if (const char* ms = std::getenv("TALVIR_TEST_UPDATE_FIRST_CHECK_MS"); ms != nullptr && *ms != 0)
    schedule.first_delay = std::chrono::milliseconds(std::strtoull(ms, nullptr, 10));
  return schedule;
}

// The store, the keyring and the core open beside the making of the window
// and its web view; setup takes them.
std::unique_ptr<CoreOpening> core_opening;

void before_window(shell::AppHandle& app) { core_opening = CoreOpening::start(default_setup_env(app)); }

// The setup step takes the opened core without waiting for it: the main loop
// serves the page meanwhile.
void setup_when(std::function<void()> ready) {
  if (core_opening)
    core_opening->when_done(std::move(ready));
  else
    ready();
}

void setup(shell::AppHandle& app) {
  if (!updater_plugin().setup(
          [&app](std::shared_ptr<const talvir::updater::UpdaterState> s) { return app.states().manage(std::move(s)); }))
    talvir::fatal("updater plugin setup");
  SetupHooks hooks;
  hooks.deletion_followup = start_key_deletion_followup;
  hooks.persistent_threads = start_persistent_threads;
  // A test run asks no real feed: it names a loopback one, or none at all.
  if (!automation_run)
    hooks.update_thread = [](shell::AppHandle& a) { spawn_update_thread(a); };
  else if (register_test_update_settings(app))
    hooks.update_thread = [](shell::AppHandle& a) { spawn_update_thread(a, test_update_schedule()); };
  if (!core_opening) core_opening = CoreOpening::start(default_setup_env(app));
  setup_app(app, hooks, core_opening->take());
}

[[noreturn]] void stop_start_up(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::exit(101);
}

// A guard against a hang only: every kept thread is told to end, and its
// transfers are cut, so each ends at once.
constexpr std::chrono::seconds kThreadsEndLimit{10};

// --automation only: TALVIR_TEST_THREADS_AT_EXIT names a file that receives,
// just before main returns, the threads of ours still running beside the
// main one (the window libraries' own aside), and the program then exits
// with 3 when there are any.
const char* threads_at_exit_file() {
  const char* path = std::getenv("TALVIR_TEST_THREADS_AT_EXIT");
  return automation_run && path != nullptr && *path != 0 ? path : nullptr;
}

// Ends every thread of the program: the shell has gone, so nothing asks for
// new work, and the transfers were cut as it went (what they carried stays
// owed and goes at the next start). Every kept thread is told to end and
// joined: the loops, the shade, the join, the update check, the call's, the
// core's once its last holder has let go, and the failure reporter's pump,
// whose lines stay spooled for the next run. False when one is still running.
bool end_threads() {
  // The opening's thread, and a core it opened that the shell never took.
  core_opening.reset();
  if (!talvir::stop_kept_threads(kThreadsEndLimit)) return false;
  // Nothing that may notify runs any more.
  NotificationBus::end_session();
  return true;
}

// The window's libraries keep threads of their own to the end (the web
// engine's, the software renderer's): each carries a name of its own, or
// only the process's, which the main thread keeps (every thread of ours is
// named "talvir-…" as it starts), or the renderer's cache thread's
// "<process>:disk$N".
bool window_library_thread(std::string_view name, std::string_view process) {
  return !name.starts_with("talvir-") || name == process || name.find(":disk$") != std::string_view::npos;
}

// Statics and the libraries' exit handlers (the crypto library's above all)
// go only with the main thread alone. A thread that did not end in time
// keeps them all: the process ends without running them, what must last
// having been written when it happened.
[[noreturn]] void end_process(int code, bool threads_ended) {
  const std::string process = talvir::current_thread_name();
  const std::string left =
      talvir::own_threads_alive([&](std::string_view name) { return window_library_thread(name, process); });
  if (const char* path = threads_at_exit_file()) {
    if (FILE* f = std::fopen(path, "w")) {
      std::fprintf(f, "%s\n", left.c_str());
      std::fclose(f);
    }
    if (!left.empty()) code = 3;
  }
  if (!left.empty()) talvir::diag::line(talvir::diag::kCore, "exit: threads still running: {}", left);
  std::fflush(nullptr);
  if (threads_ended) std::exit(code);
#ifdef TALVIR_LEAK_CHECKED
  // The leak check that the exit handlers would have run.
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  shell::trace_point("startup main");
  bool automation = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) automation = true;
  automation_run = automation;
  // A program under automation ends with the driver that started it: a
  // driver that is stopped before it closed its session would otherwise
  // leave the window, and the single-instance name every later start hands
  // over to, for ever.
  if (automation) {
    const pid_t parent = ::getppid();
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) return 1;
  }
  // The data key, the group secrets and plaintext stay out of crash dumps
  // and out of reach of the user's other processes; a test run keeps its dumps.
  if (!automation && !forbid_core_dumps()) talvir::diag::line(talvir::diag::kCore, "core dumps stay possible");
  // --automation only: TALVIR_TEST_UPDATE_BUNDLE=deb makes a build from the
  // tree look for and install Debian packages, as a packaged program does.
  if (const char* kind = std::getenv("TALVIR_TEST_UPDATE_BUNDLE"); automation && kind && std::strcmp(kind, "deb") == 0)
    talvir::updater::set_bundle_type_override(talvir::updater::BundleType::Deb);

  auto table = std::make_shared<shell::CommandTable>();
  register_app_commands(*table);
  if (automation) register_test_commands(*table);

  auto context = shell::build_app_context_on_large_stack(shell::embedded_page_assets());
  if (!context.ok()) stop_start_up(context.error());
  {
    auto config = talvir::parse_json(context.value().config.updater_plugin_json);
    if (!config.ok())
      stop_start_up("error while running TALVIR desktop: plugins.updater: " + config.error().to_string());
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
                 .setup_when(setup_when)
                 .on_window_event(on_window_event)
                 .invoke_handler(table)
                 .plugin_builtins([](shell::CommandTable& builtins) {
                   register_updater_commands(builtins, std::make_shared<UpdaterResources>());
                 })
                 .automation(automation)
                 .build(std::move(context).value());
  if (!app.ok()) stop_start_up("error while running TALVIR desktop: " + app.error());
  int code = 0;
  {
    std::unique_ptr<shell::App> shell = std::move(app).value();
    code = shell->run(on_run_event, argc, argv);
    // Nothing goes to the network any more: the shell's workers, ending with
    // it, have no transfer to wait out.
    talvir::http::end_all_transfers();
  }  // The shell object goes here, after its link refuses every thread.
  end_process(code, end_threads());
}
