/*
 * Packs, reads and applies the acknowledgement of a priority message. On arrival the frame is
 * decoded, then matched against the inbox's group, the registry and this device's own participant
 * id before the chat store is touched; a failed check returns false and changes nothing.
 */
#include "core/priority_frame.h"

#include "base/endian.h"
#include "chat/store.h"
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

Bytes encode_priority_ack(const PriorityAckFrame& frame) {
  ByteWriter w(kPriorityAckFrameSize);
  w.u8(kPriorityAckKind).bytes(frame.group.view()).u64le(frame.client_txn_id);
  return w.take();
}

std::optional<PriorityAckFrame> decode_priority_ack(ByteView frame) {
  // Checking the size first makes `frame[0]` and the unchecked group read below valid: 1 + 16 + 8
  // = 25.
  if (frame.size() != kPriorityAckFrameSize || frame[0] != kPriorityAckKind) return std::nullopt;
  ByteReader r(frame.subspan(1));
  auto group = GroupId::from_bytes(*r.bytes(GroupId::kSize));
  auto txn = r.u64le();
  if (!group || !txn) return std::nullopt;
  return PriorityAckFrame{*group, *txn};
}

bool accept_priority_ack(TalvirBridge& b, const GroupId& inbox_group, ByteView frame) {
  auto ack = decode_priority_ack(frame);
  if (!ack || ack->group != inbox_group) return false;
  if (!b.registry.entities.with([&](state::EntityMap& m) { return m.contains(ack->group); })) return false;
  auto own = state::local_device_pid(b.local_device, ack->group);
  if (!own || !b.chat) return false;
  // The store marks only a Priority row whose sender is the own participant
  // and that is not acknowledged yet.
  if (!b.chat->acknowledge_priority_by_txn(ack->group, *own, ack->client_txn_id)) return false;
  // Without a usable data folder no write is requested, yet the acknowledgement still counts as
  // accepted.
  if (b.persist.data_dir && b.persist.usable.load()) mark_dirty(b, ack->group);
  return true;
}

}  // namespace talvir::core
