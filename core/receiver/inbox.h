#pragma once
// Taking one inbox item and handling it by its frame kind, and the chat
// messages among the group's application messages. Receiver thread only.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/ids.h"
#include "core/bridge/crash_points.h"
#include "core/bridge/inbox_step.h"

namespace talvir::core {

class TalvirBridge;

// Fetches at most one item of the group's inbox and handles it.
InboxStep process_inbox(TalvirBridge& b, const GroupId& group);

// The id under which an application frame's plaintext is kept between its
// decryption and its handling: SHA-256 over the label, a version, the group
// id and the length-prefixed MLS message.
std::array<uint8_t, 32> incoming_delivery_id(const GroupId& group, ByteView body);
std::string incoming_delivery_key(const GroupId& group, ByteView body);

// True when the group is registered and this device owns it.
bool is_entity_owner(TalvirBridge& b, const GroupId& group);

// Stores a chat message addressed to this device, unless its sender is
// restricted; a group owner also records priority messages between two
// other members.
void receive_chat_message(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext);

// How long an application message of an epoch this device has not reached
// yet stays on the relay (its commit may still be on the way) before it is
// given up.
inline constexpr std::chrono::seconds kFutureEpochHold{600};
// The longest wait a relay's Retry-After on an inbox read may ask for.
inline constexpr uint64_t kInboxRetryAfterCapSecs = 120;

}  // namespace talvir::core
