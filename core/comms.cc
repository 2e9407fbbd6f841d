// Messages and the receiver's relay steps of a client without a relay.
#include <cstdint>

#include "chat/store.h"
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

void attach_chat_store(TalvirBridge& b) {
  if (!b.chat) b.chat = chat::chat_store_new();
}

uint64_t chat_received_total(TalvirBridge& b) {
  if (!b.chat) return 0;
  const chat::KindCounts t = b.chat->received_totals();
  return t.plain > UINT64_MAX - t.priority ? UINT64_MAX : t.plain + t.priority;
}

namespace {
// The open dialog's group, own participant and peer, when the slot names a member.
struct DialogParties {
  GroupId group;
  ParticipantId own;
  ParticipantId peer;
};
std::optional<DialogParties> open_dialog_parties(TalvirBridge& b, uint8_t peer_slot) {
  auto open = state::open_dialog(b.dialog);
  if (!open || peer_slot == 0 || open->slot != peer_slot) return std::nullopt;
  auto own = state::local_device_pid(b.local_device, open->group);
  if (!own) return std::nullopt;
  auto members = b.mls->with([&](mls::MlsEngine& e) { return e.group_members(open->group); });
  if (peer_slot > members.size()) return std::nullopt;
  return DialogParties{open->group, *own, members[peer_slot - 1]};
}
}  // namespace

void mark_dialog_read(TalvirBridge& b, uint8_t peer_slot) {
  if (!b.chat) return;
  auto parties = open_dialog_parties(b, peer_slot);
  if (!parties) return;
  b.chat->mark_read(chat::DialogKey::of(parties->group, parties->own, parties->peer));
  mark_dirty(b, parties->group);
}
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

}  // namespace talvir::core
