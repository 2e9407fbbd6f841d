#pragma once
// The program's page commands, registered into the shell's command table.
#include "desktop/shell/command.h"

namespace talvir::desktop {

// The commands the page may call. Until the core exists, "app_state"
// answers a fixed placeholder view.
void register_app_commands(shell::CommandTable& table);

// Commands that only the window tests use; registered with --automation.
void register_test_commands(shell::CommandTable& table);

}  // namespace talvir::desktop
