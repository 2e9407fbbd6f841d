#pragma once
// The access list of the shell's own built-in commands ("plugin:<family>|<name>").
// The program's own commands are not on it: the local page may call them all,
// and the lock gate decides. A built-in passes only when the list grants it
// to the calling window; everything else is refused before it runs.
#include <span>
#include <string_view>

namespace talvir::desktop::shell {

inline constexpr std::string_view kBuiltinPrefix = "plugin:";

struct BuiltinGrant {
  std::string_view command;       // "plugin:window|title"
  std::string_view window_label;  // "main"
};

// A window this application never opens. Tests of the updater's own
// commands call them as this window, the only one granted them; the page of
// window "main" is refused them before they run.
inline constexpr std::string_view kUpdaterProbeWindow = "updater-probe";

// The 95 granted built-ins of window "main".
std::span<const BuiltinGrant> builtin_grants();
bool is_builtin(std::string_view command);
bool builtin_allowed(std::string_view command, std::string_view window_label);

}  // namespace talvir::desktop::shell
