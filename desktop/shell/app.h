#pragma once
// The window shell: a single-instance GTK application with one WebKit web
// view per configured window, the page served from the app scheme, and the
// page's IPC routed through the command table.
//
//   auto app = AppBuilder()
//                  .single_instance(on_second_instance)
//                  .notifications()
//                  .dialogs()
//                  .on_window_event(on_window_event)
//                  .setup(setup_app)
//                  .invoke_handler(table)
//                  .plugin_builtins(register_plugin_commands)
//                  .build(std::move(context));
//   app.value()->run(on_run_event, argc, argv);
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "desktop/shell/app_context.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/command.h"

namespace talvir::desktop::shell {

using SecondInstanceFn = std::function<void(AppHandle&, std::vector<std::string> args, std::string cwd)>;
using WindowEventFn = std::function<void(AppHandle&, Window&, WindowEvent&)>;
using SetupFn = std::function<void(AppHandle&)>;
using RunEventFn = std::function<void(AppHandle&, RunEvent)>;
using BuiltinsFn = std::function<void(CommandTable&)>;

struct ShellSettings {
  SecondInstanceFn on_second_instance;
  WindowEventFn on_window_event;
  // In the first instance only, before its window is made: for work that
  // needs no window and may go on beside its making.
  SetupFn before_window;
  SetupFn setup;
  // When set, the setup step waits until this calls `ready` (once, from any
  // thread) and then runs on the main loop; the window shows and its page
  // loads meanwhile, while the page's calls and the window events wait for
  // the setup step. Without it the setup step runs right after the window.
  std::function<void(std::function<void()> ready)> setup_when;
  std::shared_ptr<CommandTable> commands;
  // Adds the program's plugin commands ("plugin:<family>|<name>") to the
  // shell's own built-ins; the access list still decides which window may
  // call them.
  BuiltinsFn plugin_builtins;
  bool single_instance = false;
  bool notifications = false;
  bool dialogs = false;
  // Tests only: lets WebKit's WebDriver drive the window.
  bool automation = false;
};

class App {
 public:
  virtual ~App() = default;
  // Runs the main loop until the application exits; returns the exit code.
  virtual int run(RunEventFn on_run_event, int argc, char** argv) = 0;
};

class AppBuilder {
 public:
  AppBuilder& single_instance(SecondInstanceFn fn) {
    s_.single_instance = true;
    s_.on_second_instance = std::move(fn);
    return *this;
  }
  AppBuilder& notifications() {
    s_.notifications = true;
    return *this;
  }
  AppBuilder& dialogs() {
    s_.dialogs = true;
    return *this;
  }
  AppBuilder& on_window_event(WindowEventFn fn) {
    s_.on_window_event = std::move(fn);
    return *this;
  }
  AppBuilder& before_window(SetupFn fn) {
    s_.before_window = std::move(fn);
    return *this;
  }
  AppBuilder& setup(SetupFn fn) {
    s_.setup = std::move(fn);
    return *this;
  }
  AppBuilder& setup_when(std::function<void(std::function<void()> ready)> fn) {
    s_.setup_when = std::move(fn);
    return *this;
  }
  AppBuilder& invoke_handler(std::shared_ptr<CommandTable> table) {
    s_.commands = std::move(table);
    return *this;
  }
  AppBuilder& plugin_builtins(BuiltinsFn fn) {
    s_.plugin_builtins = std::move(fn);
    return *this;
  }
  AppBuilder& automation(bool on) {
    s_.automation = on;
    return *this;
  }
  Result<std::unique_ptr<App>, std::string> build(AppContext context);

 private:
  ShellSettings s_;
};

// The program's own executable's directory ("" when unknown).
std::string executable_dir();

}  // namespace talvir::desktop::shell
