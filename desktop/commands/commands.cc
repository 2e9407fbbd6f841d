/*
 * Fills the command table from the registration function of each command group and sets one gate
 * in front of them all. The gate lets five names through, then refuses while the core is locked or
 * stopped.
 */
#include "desktop/commands/commands.h"

#include "core/bridge/bridge.h"
#include "desktop/commands/cmd_delete_key.h"
#include "desktop/commands/cmd_dispatch.h"
#include "desktop/commands/cmd_entity.h"
#include "desktop/commands/cmd_files.h"
#include "desktop/commands/cmd_inline.h"
#include "desktop/commands/cmd_services.h"
#include "desktop/commands/cmd_startup.h"

namespace talvir::desktop {

bool passes_lock_gate(std::string_view command) {
  return command == "call_state" || command == "call_texts" || command == "call_action" || command == "reentry_click" ||
         command == "reentry_gate_state";
}

std::optional<shell::Failure> lock_gate(std::string_view command, shell::AppHandle* app) {
  if (passes_lock_gate(command)) return std::nullopt;
  auto bridge = app != nullptr ? app->states().try_get<core::TalvirBridge>() : nullptr;
  // Without an app or a core there is no lock to ask, so the command goes on and reports a missing
  // state by itself.
  if (!bridge) return std::nullopt;
  if (reentry_gate_locked(*bridge) || !core::core_running(*bridge)) return shell::Failure::string("reentry_locked");
  return std::nullopt;
}

void register_app_commands(shell::CommandTable& table) {
  register_dispatch_commands(table);
  register_inline_commands(table);
  register_file_commands(table);
  register_delete_key_commands(table);
  register_startup_commands(table);
  register_entity_commands(table);
  table.set_gate(lock_gate);
}

}  // namespace talvir::desktop
