#pragma once
// Addresses of a dialog and of a parcel, as the chat and parcel stores use them.
#include <cstdint>

#include "base/ids.h"

namespace talvir::core::state {

// The two participants are ordered by their 16 bytes read as one big-endian
// number; a dialog with oneself has equal members.
struct DialogKey {
  GroupId group_id;
  ParticipantId pair_lo;
  ParticipantId pair_hi;
  auto operator<=>(const DialogKey&) const = default;
};

inline DialogKey dialog_key(const GroupId& group, const ParticipantId& a, const ParticipantId& b) {
  return a <= b ? DialogKey{group, a, b} : DialogKey{group, b, a};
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
