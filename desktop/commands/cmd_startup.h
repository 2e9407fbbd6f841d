#pragma once
// What the page offers when the client started in memory because its store
// stayed shut: why, and a new start once the cause is mended.
#include "desktop/shell/command.h"

namespace talvir::desktop {

// "startup_problem": null when the store opened; otherwise {"code": the
// start-up code, "cause": "keyring_locked" when the keyring answered locked,
// else the code}.
// "startup_retry": starts the program again so that setup tries the store
// once more; "unavailable" when the store opened, so a persistent client
// never restarts from the page.
void register_startup_commands(shell::CommandTable& table);

}  // namespace talvir::desktop
