#pragma once
// The program's page commands, registered into the shell's command table,
// and the lock gate in front of them.
#include <optional>
#include <string_view>

#include "desktop/shell/command.h"

namespace talvir::desktop {

inline constexpr size_t kAppCommandCount = 51;

// The five commands the lock screen and the call overlay need while the
// re-entry gate is locked or the core is not running.
bool passes_lock_gate(std::string_view command);

// "reentry_locked" while the core's re-entry gate is locked or the core does
// not run, for every command but the five; before any argument is read.
std::optional<shell::Failure> lock_gate(std::string_view command, shell::AppHandle* app);

// Every command of the page, with the lock gate installed.
void register_app_commands(shell::CommandTable& table);

// Commands that only the window tests use; registered with --automation.
void register_test_commands(shell::CommandTable& table);

}  // namespace talvir::desktop
