#pragma once
#include "desktop/shell/app_handle.h"

namespace talvir::desktop {

// Brings window "main" back: unminimize, show, focus, in this order; each
// step's failure is ignored. Any thread.
void reveal_main_window(shell::AppHandle& app);

}  // namespace talvir::desktop
