/*
 * Answers the page's "app_state" call with a constant JSON view, using neither arguments nor
 * state.
 */
#include "desktop/commands.h"

namespace talvir::desktop {

using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Run;

void register_app_commands(shell::CommandTable& table) {
  table.add("app_state", Run::Async, [](Call&) -> CommandResult { return Answer::json_text(R"({"screen":"main"})"); });
}

}  // namespace talvir::desktop
