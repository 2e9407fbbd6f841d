/*
 * Drives the window and tray handlers against in-memory doubles and checks what they leave behind.
 * A fixture registers the shared states which the handlers look up by type and keeps its own
 * pointers to them, so a test sends an event and then reads the same focus flag, camera capture
 * and update state that the handler changed. The calls run synchronously on the test's thread, so
 * results can be checked as soon as a handler returns. Only the close test needs a message bus,
 * because its tray asks whether a host is present.
 */
#include "desktop/platform/window_events.h"

#include <gtest/gtest.h>

#include "core/bridge/bridge.h"
#include "core/routing/routing.h"
#include "desktop/commands/cmd_services.h"
#include "desktop/platform/testing/test_bus.h"
#include "desktop/platform/tray.h"

namespace talvir::desktop {
namespace window_events_test {

// The setters change the same fields that the queries read, so a handler which hides the window
// and then asks about it gets a consistent answer. The order of the calls is kept too, since
// revealing the window depends on it. is_focused() stays true even after a focus loss; the focus
// tests rely on the value carried by the event.
struct RecordingWindow final : shell::Window {
  bool minimized = false, visible = true;
  std::vector<std::string> calls;
  std::string label() const override { return "main"; }
  bool is_minimized() override { return minimized; }
  bool is_visible() override { return visible; }
  bool is_focused() override { return true; }
  void unminimize() override { calls.push_back("unminimize"), minimized = false; }
  void show() override { calls.push_back("show"), visible = true; }
  void hide() override { calls.push_back("hide"), visible = false; }
  void set_focus() override { calls.push_back("set_focus"); }
  void set_content_protected(bool) override {}
  void set_zoom(double) override {}
};

struct RecordingApp final : shell::AppHandle {
  shell::StateRegistry registry;
  std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>();
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<int> exits;
  shell::StateRegistry& states() override { return registry; }
  bool emit(std::string_view e, std::string payload) override {
    events.emplace_back(e, std::move(payload));
    return true;
  }
  // Labels other than "main" give null, the case in which reveal_main_window returns without doing
  // anything.
  std::shared_ptr<shell::Window> window(std::string_view label) override { return label == "main" ? main : nullptr; }
  // Runs the function inline, so work posted to the main loop has finished before the posting call
  // returns.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int code) override { exits.push_back(code); }
  void restart() override {}
  std::string app_data_dir() const override { return "/nonexistent"; }
};

// The tray as the program has it: shown exactly while a host is on the bus.
struct BusTray final : TrayIcon {
  // The bus is asked at each call, so the answer follows the watcher that the current case has put
  // there.
  bool shown() override { return status_notifier_host_present(); }
};

struct Shell {
  RecordingApp app;
  std::shared_ptr<WindowFocusFlag> focus = std::make_shared<WindowFocusFlag>();
  std::shared_ptr<CameraSlot> camera = std::make_shared<CameraSlot>();
  std::shared_ptr<UpdateCheckState> update = std::make_shared<UpdateCheckState>();
  // The focus flag starts true and a capture is present, so that a hide shows up as two changes:
  // the flag drops to false and the capture's stop flag rises.
  Shell(bool with_tray) {
    app.registry.manage(focus);
    app.registry.manage(camera);
    app.registry.manage(update);
    // Registered under the base type, because the close handler looks up TrayIcon and not the
    // derived tray.
    if (with_tray) app.registry.manage<TrayIcon>(std::make_shared<BusTray>());
    camera->capture = std::make_unique<CameraCapture>();
    focus->focused = true;
  }
  bool close_prevented() {
    shell::WindowEvent e{shell::WindowEventKind::CloseRequested};
    on_window_event(app, *app.main, e);
    return e.prevent_close;
  }
  // The event carries no minimised state: the handler asks the window, so a test sets
  // app.main->minimized before calling this.
  void resized() {
    shell::WindowEvent e{shell::WindowEventKind::Resized};
    on_window_event(app, *app.main, e);
  }
};

TEST(WindowEvents, CloseHidesOnlyWhileATrayHostShowsTheIcon) {
  testing::PrivateBus bus;
  if (!bus.ok()) GTEST_SKIP() << "dbus-daemon is not available";
  struct Case {
    bool tray, watcher, host, hides;
  };
  const Case cases[] = {
      {true, true, true, true},     // a host shows the icon
      {true, true, false, false},   // a watcher without a host (nothing draws the icon)
      {true, false, false, false},  // no watcher at all (plain X session)
      {false, true, true, false},   // no tray built (in-memory mode or the library missing)
  };
  for (const Case& c : cases) {
    std::unique_ptr<testing::FakeWatcher> watcher;
    // The watcher has to be on the bus before the close request, which is when the tray looks for
    // a host. It is dropped at the end of each pass, so the next case starts without it.
    if (c.watcher) watcher = std::make_unique<testing::FakeWatcher>(bus.address(), c.host);
    Shell s(c.tray);
    const bool prevented = s.close_prevented();
    EXPECT_EQ(prevented, c.hides) << c.tray << c.watcher << c.host;
    // A close that is let through must leave everything else alone: the window still visible, the
    // flag still true and the camera running.
    EXPECT_EQ(s.app.main->visible, !c.hides);
    EXPECT_EQ(s.focus->focused.load(), !c.hides);
    EXPECT_EQ(s.camera->capture->stop.load(), c.hides);
  }
}

TEST(WindowEvents, TrayOpenBringsTheHiddenWindowBackAndQuitExits) {
  Shell s(false);
  hide_to_tray(s.app, *s.app.main);
  s.app.main->minimized = true;
  // Drops the "hide" recorded above, so the comparison below covers the reveal alone.
  s.app.main->calls.clear();
  on_tray_menu_event(s.app, "tray_open");
  EXPECT_EQ(s.app.main->calls, (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(s.app.main->visible);
  // An unknown menu id must not fall through to the exit.
  on_tray_menu_event(s.app, "something_else");
  EXPECT_TRUE(s.app.exits.empty());
  on_tray_menu_event(s.app, "tray_quit");
  EXPECT_EQ(s.app.exits, std::vector<int>{0});
}

TEST(WindowEvents, OnlyALeftClickReleaseOnTheIconReveals) {
  using K = TrayIconEventKind;
  struct Case {
    TrayIconEvent e;
    bool reveals;
  };
  // Each row after the first differs from it in exactly one value, so a failure points at the
  // condition that was lost.
  const Case cases[] = {
      {{K::Click, MouseButton::Left, true}, true},   {{K::Click, MouseButton::Left, false}, false},
      {{K::Click, MouseButton::Right, true}, false}, {{K::DoubleClick, MouseButton::Left, true}, false},
      {{K::Enter, MouseButton::Left, true}, false},  {{K::Leave, MouseButton::Left, true}, false}};
  for (const Case& c : cases) {
    Shell s(false);
    on_tray_icon_event(s.app, c.e);
    // The window is visible from the start, so visibility could not show a reveal; the recorded
    // calls do.
    EXPECT_EQ(!s.app.main->calls.empty(), c.reveals);
  }
}

// The handler swaps the new minimised state into reshow and emits only when the old value was true
// and the new one is false. The four resizes give false to false, false to true, true to false and
// false to false, so only the third emits.
TEST(WindowEvents, MinimizeThenRestoreEmitsUpdateReshowOnce) {
  Shell s(false);
  s.resized();  // an ordinary resize
  s.app.main->minimized = true;
  s.resized();
  EXPECT_TRUE(s.camera->capture->stop.load());
  EXPECT_TRUE(s.app.events.empty());
  s.app.main->minimized = false;
  s.resized();
  s.resized();
  ASSERT_EQ(s.app.events.size(), 1u);
  EXPECT_EQ(s.app.events[0], (std::pair<std::string, std::string>{"update_reshow", "null"}));
}

TEST(WindowEvents, FocusFlagIsTrueOnlyForAVisibleFocusedWindow) {
  struct Case {
    bool gained, visible, flag;
  };
  for (const Case c : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    Shell s(false);
    // Seeded with the opposite of the expected value, so a handler that wrote nothing would fail
    // every case.
    s.focus->focused = !c.flag;
    s.app.main->visible = c.visible;
    shell::WindowEvent e{shell::WindowEventKind::Focused, c.gained};
    on_window_event(s.app, *s.app.main, e);
    EXPECT_EQ(s.focus->focused.load(), c.flag);
  }
}

// The core reads the open dialog, and the shade stays quiet, only while the
// window is focused and visible: a focus lost, a hide or a minimise ends it.
TEST(WindowEvents, TheCoreSeesTheWindowInViewOnlyWhileFocusedAndVisible) {
  enum class Then { Nothing, FocusLost, Hidden, Minimized };
  struct Case {
    bool visible;
    Then then;
    bool in_view;
  };
  const Case cases[] = {{true, Then::Nothing, true},
                        {false, Then::Nothing, false},
                        {true, Then::FocusLost, false},
                        {true, Then::Hidden, false},
                        {true, Then::Minimized, false}};
  for (const Case& c : cases) {
    Shell s(false);
    core::BridgeOptions options;
    options.start_threads = false;
    auto core = core::new_bridge_state(options);
    s.app.registry.manage(core);
    s.app.main->visible = c.visible;
    shell::WindowEvent gained{shell::WindowEventKind::Focused, true};
    // Puts the window in view in each case but the invisible one, so the step that follows has a
    // true flag to clear.
    on_window_event(s.app, *s.app.main, gained);
    if (c.then == Then::FocusLost) {
      shell::WindowEvent lost{shell::WindowEventKind::Focused, false};
      on_window_event(s.app, *s.app.main, lost);
    } else if (c.then == Then::Hidden) {
      hide_to_tray(s.app, *s.app.main);
    } else if (c.then == Then::Minimized) {
      // The window still counts as visible and no focus loss is sent, so only the minimised branch
      // of the resize can clear the flags.
      s.app.main->minimized = true;
      s.resized();
    }
    EXPECT_EQ(core->window_in_view.load(), c.in_view) << c.visible << int(c.then);
    EXPECT_EQ(s.focus->focused.load(), c.in_view) << c.visible << int(c.then);
  }
}

// With an empty registry every lookup comes back empty. The window is minimised so that the resize
// also enters the branch that stops the camera and clears the flags, and the close request must go
// through because there is no tray to bring the window back.
TEST(WindowEvents, MissingStatesOnlySkipTheirSteps) {
  RecordingApp app;
  app.main->minimized = true;
  for (auto kind : {shell::WindowEventKind::Resized, shell::WindowEventKind::Focused, shell::WindowEventKind::Destroyed,
                    shell::WindowEventKind::CloseRequested}) {
    shell::WindowEvent e{kind, true};
    on_window_event(app, *app.main, e);
    EXPECT_FALSE(e.prevent_close);
  }
  EXPECT_TRUE(app.events.empty());
}

}  // namespace window_events_test
}  // namespace talvir::desktop
