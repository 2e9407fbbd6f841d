// The chat store's attachment to the core.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/rng.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"

namespace talvir::core {

void attach_chat_store(TalvirBridge& b) {
  // On the core's clock: a row's time is compared with the times other
  // members' cores wrote into their messages.
  if (!b.chat) b.chat = std::make_shared<chat::ChatStore>(b.clock(), OsRng::instance());
}

uint64_t chat_received_total(TalvirBridge& b) {
  if (!b.chat) return 0;
  const chat::KindCounts t = b.chat->received_totals();
  return t.plain > UINT64_MAX - t.priority ? UINT64_MAX : t.plain + t.priority;
}

}  // namespace talvir::core
