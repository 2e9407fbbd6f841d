// Messages and the receiver's relay steps of a client without a relay.
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

void attach_chat_store(TalvirBridge&) {}
uint64_t chat_received_total(TalvirBridge&) { return 0; }

void send_message(TalvirBridge&, uint8_t, std::string) {}
void mark_dialog_read(TalvirBridge&, uint8_t) {}
void confirm_delete_chat_selection(TalvirBridge& b) { apply_ui_event(b, state::ui::EndChatSelection{}); }

void persist_then_ack(TalvirBridge& b) {
  auto acks = state::take_acks(b.pending);
  if (acks.empty()) return;
  bool ok = run_persist_cycle(b);
  if (b.running.load()) ok = persist_snapshot_locked(b) && ok;
  if (ok) ack_inbox(b, std::move(acks));
  else state::requeue_acks(b.pending, std::move(acks));
}

void pump_pending(TalvirBridge&) {}
void run_call_tick(TalvirBridge&) {}
InboxFlush flush_inbox(TalvirBridge&, const std::vector<GroupId>&) { return {}; }
InboxFlush flush_all_inboxes(TalvirBridge& b) {
  std::vector<GroupId> cells;
  for (auto& [id, _] : *b.registry.entities.lock()) cells.push_back(id);
  return flush_inbox(b, cells);
}
void ack_inbox(TalvirBridge&, std::vector<state::InboxAck>) {}

}  // namespace talvir::core
