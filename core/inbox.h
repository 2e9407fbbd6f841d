#pragma once
// Taking one inbox item and handling it by its frame kind, and the chat
// messages among the group's application messages. Receiver thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/ids.h"
#include "core/handlers.h"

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

// A group owner's record of priority messages between two other members.
void record_priority_receipt(TalvirBridge& b, const GroupId& group, const ParticipantId& sender,
                             ByteView plaintext);
// Stores a chat message addressed to this device, unless its sender is restricted.
void receive_chat_message(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext);

// How long an application message of an epoch this device has not reached
// yet stays on the relay (its commit may still be on the way) before it is
// given up.
inline constexpr std::chrono::seconds kFutureEpochHold{600};

namespace testing {
// Named points of the receive and send paths at which a crash test stops
// the process: "send.durable" (own row and number on disk, nothing posted),
// "send.posted" (posted to every member, the row not moved yet),
// "inbox.decrypted" (plaintext opened and kept for the pass's commit, or
// read from its durable record; no handler run yet), "inbox.handled"
// (handlers run, nothing of it persisted yet, the record kept),
// "inbox.settled" (committed and persisted, records removed, nothing
// acknowledged).
using InboxPointHook = std::function<void(std::string_view)>;
// Returns the previous hook.
InboxPointHook set_inbox_point_hook(InboxPointHook hook);
void reach_point(std::string_view point);
}  // namespace testing

}  // namespace talvir::core
