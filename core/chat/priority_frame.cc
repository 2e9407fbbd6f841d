#include "core/chat/priority_frame.h"

#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/persist.h"

namespace talvir::core {

bool accept_priority_ack(TalvirBridge& b, const GroupId& inbox_group, ByteView frame) {
  auto ack = messaging::decode_priority_ack(frame);
  if (!ack || ack->group != inbox_group) return false;
  if (!b.registry.entities.with([&](state::EntityMap& m) { return m.contains(ack->group); })) return false;
  auto own = state::local_device_pid(b.local_device, ack->group);
  if (!own || !b.chat) return false;
  // The store marks only a Priority row whose sender is the own participant
  // and that is not acknowledged yet.
  if (!b.chat->acknowledge_priority_by_txn(ack->group, *own, ack->client_txn_id)) return false;
  if (b.persist.data_dir && b.persist.usable.load()) mark_dirty(b, ack->group);
  return true;
}

}  // namespace talvir::core
