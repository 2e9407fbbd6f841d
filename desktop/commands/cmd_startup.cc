/*
 * Answers why the store stayed shut and restarts the program on request. Both commands read the
 * same state, registered for the parameter "slot", and take a missing start-up status to mean that
 * the store opened: one then answers null, the other refuses.
 */
#include "desktop/commands/cmd_startup.h"

#include "base/json.h"
#include "desktop/setup.h"

namespace talvir::desktop {

using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Failure;
using shell::Run;

void register_startup_commands(shell::CommandTable& table) {
  table.add("startup_problem", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(state, c.state<KeyOwnerState>("slot"));
    if (!state->startup_status) return Answer::null();
    const std::string& code = state->startup_status->code;
    JsonWriter w;
    w.begin_object();
    w.field("code", code);
    // The code is the fallback cause. A locked keyring wins over a damaged file, though the file
    // is still named when both are set.
    std::string cause = code;
    if (state->keyring_locked)
      cause = "keyring_locked";
    else if (state->damaged_file)
      cause = "damaged_file";
    w.field("cause", cause);
    if (state->damaged_file) w.field("file", *state->damaged_file);
    w.end_object();
    return Answer::json_text(w.take());
  });
  table.add("startup_retry", Run::Inline, [](Call& c) -> CommandResult {
    TALVIR_TRY(state, c.state<KeyOwnerState>("slot"));
    if (!state->startup_status) return err(Failure::string("unavailable"));
    // The running lock and the in-memory core go with this process; the new
    // one runs setup from the start.
    c.app->restart();
    return Answer::null();
  });
}

}  // namespace talvir::desktop
