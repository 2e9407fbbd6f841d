#pragma once
// The three key-deletion commands over the shell's hold on the local store.
#include "desktop/shell/command.h"

namespace talvir::desktop {

void register_delete_key_commands(shell::CommandTable& table);

}  // namespace talvir::desktop
