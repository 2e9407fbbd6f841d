// The wake thread. Until the wake service client lands it only follows the
// core's commands, so that Stop and a dropped core end it.
#include "base/thread.h"
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

void start_wake_thread(const std::shared_ptr<TalvirBridge>& b) {
  auto rx = b->wake.take_start();
  if (!rx) return;
  std::weak_ptr<TalvirBridge> weak = b;
  spawn_named("talvir-wake", [rx, weak] {
    while (auto cmd = rx->recv()) {
      if (std::holds_alternative<WakeStop>(*cmd)) return;
      if (weak.expired()) return;
    }
  }).detach();
}

}  // namespace talvir::core
