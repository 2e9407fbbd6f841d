/*
 * Decides whether a window may run one of the shell's built-in commands, by exact lookup in two
 * tables fixed at compile time. kGrants holds what window "main" may call, and kProbeGrants holds
 * the updater commands for kUpdaterProbeWindow. builtin_allowed searches both, while
 * builtin_grants hands out the first alone, so the probe entries do not show in its span.
 * is_builtin looks at the prefix only: a command can be built-in and still be in neither table,
 * and builtin_allowed then answers false.
 */
#include "desktop/shell/permissions.h"

#include <array>

namespace talvir::desktop::shell {
namespace {

// Neighbouring string literals are joined by the compiler, so G("app", "version") becomes
// BuiltinGrant{"plugin:app|version", "main"}. Both arguments must be literals, and "plugin:" is
// spelled out because kBuiltinPrefix cannot be joined this way; the two must stay the same.
#define G(family, name) \
  BuiltinGrant { "plugin:" family "|" name, "main" }
// The size is deduced from the entries, and their order has no effect on a lookup.
constexpr std::array kGrants = {
    // application: read-only facts and listeners (8 of 15)
    G("app", "version"),
    G("app", "name"),
    G("app", "identifier"),
    G("app", "shell_version"),
    G("app", "bundle_type"),
    G("app", "register_listener"),
    G("app", "remove_listener"),
    G("app", "supports_multiple_windows"),
    // events (4 of 4)
    G("event", "listen"),
    G("event", "unlisten"),
    G("event", "emit"),
    G("event", "emit_to"),
    // images (5 of 5)
    G("image", "new"),
    G("image", "from_bytes"),
    G("image", "from_path"),
    G("image", "rgba"),
    G("image", "size"),
    // menus (22 of 22)
    G("menu", "new"),
    G("menu", "append"),
    G("menu", "prepend"),
    G("menu", "insert"),
    G("menu", "remove"),
    G("menu", "remove_at"),
    G("menu", "items"),
    G("menu", "get"),
    G("menu", "popup"),
    G("menu", "create_default"),
    G("menu", "set_as_app_menu"),
    G("menu", "set_as_window_menu"),
    G("menu", "text"),
    G("menu", "set_text"),
    G("menu", "is_enabled"),
    G("menu", "set_enabled"),
    G("menu", "set_accelerator"),
    G("menu", "set_as_window_list_menu"),
    G("menu", "set_as_help_menu"),
    G("menu", "is_checked"),
    G("menu", "set_checked"),
    G("menu", "set_icon"),
    // paths (8 of 8)
    G("path", "resolve_directory"),
    G("path", "resolve"),
    G("path", "normalize"),
    G("path", "join"),
    G("path", "dirname"),
    G("path", "extname"),
    G("path", "basename"),
    G("path", "is_absolute"),
    // resources (1 of 1)
    G("resources", "close"),
    // tray (12 of 12)
    G("tray", "new"),
    G("tray", "get_by_id"),
    G("tray", "remove_by_id"),
    G("tray", "set_icon"),
    G("tray", "set_menu"),
    G("tray", "set_tooltip"),
    G("tray", "set_title"),
    G("tray", "set_visible"),
    G("tray", "set_temp_dir_path"),
    G("tray", "set_icon_as_template"),
    G("tray", "set_icon_with_as_template"),
    G("tray", "set_show_menu_on_left_click"),
    // webview: reads and the developer tools toggle (4 of 18)
    G("webview", "get_all_webviews"),
    G("webview", "webview_position"),
    G("webview", "webview_size"),
    G("webview", "internal_toggle_devtools"),
    // window: queries only (28 of 78)
    G("window", "get_all_windows"),
    G("window", "scale_factor"),
    G("window", "inner_position"),
    G("window", "outer_position"),
    G("window", "inner_size"),
    G("window", "outer_size"),
    G("window", "title"),
    G("window", "theme"),
    G("window", "current_monitor"),
    G("window", "primary_monitor"),
    G("window", "monitor_from_point"),
    G("window", "available_monitors"),
    G("window", "cursor_position"),
    G("window", "activity_name"),
    G("window", "scene_identifier"),
    G("window", "is_fullscreen"),
    G("window", "is_minimized"),
    G("window", "is_maximized"),
    G("window", "is_focused"),
    G("window", "is_decorated"),
    G("window", "is_resizable"),
    G("window", "is_maximizable"),
    G("window", "is_minimizable"),
    G("window", "is_closable"),
    G("window", "is_visible"),
    G("window", "is_enabled"),
    G("window", "is_always_on_top"),
    G("window", "internal_toggle_maximize"),
    // notifications: what the page's notification object needs (3 of 16)
    G("notification", "is_permission_granted"),
    G("notification", "request_permission"),
    G("notification", "notify"),
};
#undef G
// The groups add up as 8+4+5+22+8+1+12+4+28+3 = 95. Adding or dropping a grant stops the build
// until this number is changed too, so the list cannot grow unnoticed. An entry listed twice
// counts twice.
static_assert(kGrants.size() == 95);

// Kept apart so that the count above and builtin_grants cover window "main" only. If "main" asks
// for "plugin:updater|check", the command matches here but the label does not, and the call is
// refused.
constexpr std::array kProbeGrants = {
    BuiltinGrant{"plugin:updater|check", kUpdaterProbeWindow},
    BuiltinGrant{"plugin:updater|download", kUpdaterProbeWindow},
    BuiltinGrant{"plugin:updater|install", kUpdaterProbeWindow},
    BuiltinGrant{"plugin:updater|download_and_install", kUpdaterProbeWindow},
};

}  // namespace

// The span points at static data, so it stays valid for the whole run.
std::span<const BuiltinGrant> builtin_grants() { return kGrants; }

// An unknown name such as "plugin:x|y" is a built-in as well; this says nothing about whether it
// is granted.
bool is_builtin(std::string_view command) { return command.starts_with(kBuiltinPrefix); }

// Command and label must both be equal in full and in case; there are no wildcards or family-wide
// grants.
bool builtin_allowed(std::string_view command, std::string_view window_label) {
  for (const BuiltinGrant& g : kGrants)
    if (g.command == command && g.window_label == window_label) return true;
  for (const BuiltinGrant& g : kProbeGrants)
    if (g.command == command && g.window_label == window_label) return true;
  // Refusal is the default, so a built-in that nobody listed stays closed.
  return false;
}

}  // namespace talvir::desktop::shell
