/*
 * Brings the "main" window back into view, if there is one.
 */
#include "desktop/window_events.h"

namespace talvir::desktop {

void reveal_main_window(shell::AppHandle& app) {
  auto w = app.window("main");
  if (!w) return;
  w->unminimize();
  w->show();
  w->set_focus();
}

}  // namespace talvir::desktop
