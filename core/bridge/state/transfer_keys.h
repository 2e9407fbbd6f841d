#pragma once
// Addresses of a dialog and of a parcel, as the chat and parcel stores use them.
#include <cstdint>

#include "base/ids.h"
#include "chat/types.h"

namespace talvir::core::state {

// The chat store's own dialog address: the two participants ordered by their
// 16 bytes read as one big-endian number.
using DialogKey = chat::DialogKey;

inline DialogKey dialog_key(const GroupId& group, const ParticipantId& a, const ParticipantId& b) {
  return DialogKey::of(group, a, b);
}

// A parcel is found by its group and attachment id alone; the rest addresses
// the message it belongs to.
struct ParcelKey {
  GroupId group_id;
  ParticipantId self_pid;
  ParticipantId peer_pid;
  AttachmentId attachment_id;
  uint64_t client_txn_id = 0;
  auto operator<=>(const ParcelKey&) const = default;
};

}  // namespace talvir::core::state
