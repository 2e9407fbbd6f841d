#include "core/bridge/state/failure.h"

#include <mutex>
#include <string_view>

#include "base/fatal.h"

namespace talvir::core::state {

bool install_fatal_failure_hook_once(std::function<void()> record) {
  static std::once_flag once;
  bool installed = false;
  std::call_once(once, [&] {
    installed = true;
    // The previous hook is only known once ours replaces it, so the new hook
    // reads it from a shared cell filled right after the swap.
    auto previous = std::make_shared<FatalHook>();
    FatalHook prev = set_fatal_hook([record = std::move(record), previous](std::string_view msg) {
      static thread_local bool inside = false;
      if (!inside && record) {
        struct Reset {
          ~Reset() { inside = false; }
        } reset;
        inside = true;
        record();
      }
      if (*previous) (*previous)(msg);
    });
    *previous = std::move(prev);
  });
  return installed;
}

}  // namespace talvir::core::state
