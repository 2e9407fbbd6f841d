#pragma once
#include "desktop/shell/app_handle.h"

namespace talvir::desktop {

// Brings window "main" back: unminimize, show, focus, in this order; each
// step's failure is ignored. Any thread.
void reveal_main_window(shell::AppHandle& app);

// Hides the window, clears the focus flag and stops the camera preview.
void hide_to_tray(shell::AppHandle& app, shell::Window& window);

// The handler of every window's events, on the main loop. A close is turned
// into a hide only while the tray icon is shown by a tray host.
void on_window_event(shell::AppHandle& app, shell::Window& window, shell::WindowEvent& event);

}  // namespace talvir::desktop
