#pragma once
// "dispatch" and "app_state": the shell's half of every user action, and the
// operations other commands and loops share with it.
#include "base/result.h"
#include "core/bridge/bridge.h"
#include "desktop/commands/cmd_files.h"
#include "desktop/shell/app_handle.h"
#include "desktop/shell/command.h"

namespace talvir::desktop {

// Emits one "dialog_changed" per pending notice, in the core's order, and
// acknowledges each one whose emission succeeded.
void emit_dialog_changes(shell::AppHandle& app, core::TalvirBridge& b);

// Protects window "main" from capture exactly when the setting is not disabled.
void apply_screen_protection(shell::AppHandle& app, core::TalvirBridge& b);

// The files an action reads or writes must be ones this process handed out:
// read paths chosen or dropped, write targets saved or prepared. The refusal
// names the first path's role.
Result<void, std::string> check_action_paths(const core::BridgeAction& action, const PathGrants& grants);

void register_dispatch_commands(shell::CommandTable& table);

}  // namespace talvir::desktop
