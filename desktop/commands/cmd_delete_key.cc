#include "desktop/commands/cmd_delete_key.h"

#include <chrono>
#include <thread>

#include "desktop/commands/cmd_files.h"
#include "desktop/setup.h"

namespace talvir::desktop {

using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Failure;
using shell::Run;

void register_delete_key_commands(shell::CommandTable& table) {
  table.add("delete_key_status", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(state, c.state<KeyOwnerState>("slot"));
    // The start-up code wins for the life of the process.
    if (state->startup_status) return Answer::json_text(local_key::delete_status_json(*state->startup_status));
    if (!state->owner) return Answer::null();
    auto kept = local_key::current_delete_status(*state->owner);
    return kept ? Answer::json_text(local_key::delete_status_json(*kept)) : Answer::null();
  });
  table.add("delete_local_key", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(state, c.state<KeyOwnerState>("slot"));
    auto r = local_key::request_key_deletion(state->owner.get());
    if (!r.ok()) return err(Failure::json_text(local_key::delete_status_json(r.error())));
    // Attachments opened with the desktop were written out in plaintext.
    remove_open_dirs(open_dir_parents());
    // The next start resumes the deletion. The call is not answered: the
    // worker waits while the shell ends the instance and starts it again,
    // and answers only if that has not happened after a long while.
    c.app->restart();
    state->clock->sleep(state->restart_wait);
    return Answer::null();
  });
  table.add("acknowledge_delete_key_result", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(state, c.state<KeyOwnerState>("slot"));
    if (!state->owner) return Answer::null();
    auto r = local_key::acknowledge_deletion(*state->owner);
    if (r.ok()) return Answer::null();
    auto status = local_key::delete_status(local_key::DeleteState::kIndeterminate,
                                           local_key::local_key_error_text(r.error()), false, true);
    return err(Failure::json_text(local_key::delete_status_json(status)));
  });
}

}  // namespace talvir::desktop
