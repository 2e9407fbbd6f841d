#pragma once
// The script the shell puts into the app's main frame before any page
// script runs: this load's IPC token, and the page's notification object.
#include <string>
#include <string_view>

namespace talvir::desktop::shell {

// `token` is hex, so it needs no escaping inside the script.
std::string bootstrap_script(std::string_view token);

}  // namespace talvir::desktop::shell
