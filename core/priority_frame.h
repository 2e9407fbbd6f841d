#pragma once
// The acknowledgement of a priority message as it travels between members:
// 25 bytes posted straight to the sender's relay mailbox, outside the group's
// encryption. Because nothing authenticates it, a receiver only lets it mark
// a message that this client itself sent in that group and that still waits
// for its acknowledgement.
#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/ids.h"

namespace talvir::core {

class TalvirBridge;

inline constexpr uint8_t kPriorityAckKind = 7;
inline constexpr size_t kPriorityAckFrameSize = 25;

struct PriorityAckFrame {
  GroupId group;
  uint64_t client_txn_id = 0;
  bool operator==(const PriorityAckFrame&) const = default;
};

// kind 7, the group id, the transaction id least significant byte first.
Bytes encode_priority_ack(const PriorityAckFrame& frame);
// None unless the frame is exactly 25 bytes and of kind 7.
std::optional<PriorityAckFrame> decode_priority_ack(ByteView frame);

// The inbox step for a relay frame that arrived in the mailbox of `inbox_group`.
// Marks the own priority message of that transaction acknowledged and answers
// true; drops the frame (false) when it is malformed, names another group
// than the one whose inbox carried it, or matches no own priority message of
// that group that is still unacknowledged.
bool accept_priority_ack(TalvirBridge& b, const GroupId& inbox_group, ByteView frame);

}  // namespace talvir::core
