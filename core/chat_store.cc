// The chat store's attachment to the core, and acknowledging after persistence.
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/rng.h"
#include "chat/store.h"
#include "core/bridge.h"
#include "core/handlers.h"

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

void persist_then_ack(TalvirBridge& b) {
  auto acks = state::take_acks(b.pending);
  if (acks.empty()) return;
  const PersistCycle cycle = run_persist_cycle(b);
  if (b.running.load() && !persist_snapshot_locked(b)) {
    state::requeue_acks(b.pending, std::move(acks));
    return;
  }
  // Another group's log that does not write holds up none of these.
  std::vector<state::InboxAck> held = take_held_acks(cycle, acks);
  ack_inbox(b, std::move(acks));
  state::requeue_acks(b.pending, std::move(held));
}

}  // namespace talvir::core
