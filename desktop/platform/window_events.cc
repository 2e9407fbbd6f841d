#include "desktop/platform/window_events.h"

#include "core/bridge/bridge.h"
#include "core/routing/routing.h"
#include "desktop/commands/cmd_services.h"
#include "desktop/platform/tray.h"

namespace talvir::desktop {

namespace {

void stop_camera_preview(shell::AppHandle& app) {
  if (auto slot = app.states().try_get<CameraSlot>()) stop_camera(*slot);
}

// The shade's flag and the core's: the open dialog is read, and messages go
// unannounced, only while the window is focused and visible.
void note_window_in_view(shell::AppHandle& app, bool in_view) {
  if (auto flag = app.states().try_get<WindowFocusFlag>()) flag->focused.store(in_view);
  if (auto core = app.states().try_get<core::TalvirBridge>()) core::set_window_in_view(*core, in_view);
}

}  // namespace

void reveal_main_window(shell::AppHandle& app) {
  auto w = app.window("main");
  if (!w) return;
  w->unminimize();
  w->show();
  w->set_focus();
}

void hide_to_tray(shell::AppHandle& app, shell::Window& window) {
  window.hide();
  note_window_in_view(app, false);
  stop_camera_preview(app);
}

void on_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event) {
  using Kind = shell::WindowEventKind;
  switch (event.kind) {
    case Kind::Resized: {
      const bool minimized = window.is_minimized();
      if (auto update = app.states().try_get<UpdateCheckState>()) {
        const bool now_minimized = window.is_minimized();
        const bool was = update->reshow.exchange(now_minimized);
        if (was && !now_minimized) app.emit("update_reshow", "null");
      }
      if (minimized) {
        stop_camera_preview(app);
        // A minimised window may keep the focus on some desktops.
        note_window_in_view(app, false);
      }
      break;
    }
    case Kind::CloseRequested: {
      auto tray = app.states().try_get<TrayIcon>();
      // Without a host showing the icon a hidden window could not be found again.
      if (!tray || !tray->shown()) break;
      event.prevent_close = true;
      hide_to_tray(app, window);
      break;
    }
    case Kind::Destroyed: stop_camera_preview(app); break;
    case Kind::Focused: note_window_in_view(app, event.focused && window.is_visible()); break;
    default: break;
  }
}

}  // namespace talvir::desktop
