#pragma once
// What the calls' signalling hands to the receiver pass and the inbox.
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/ids.h"
#include "core/bridge/inbox_step.h"
#include "core/bridge/state/pending.h"

namespace talvir::core {

class TalvirBridge;

// The call step of the receiver pass.
void run_call_tick(TalvirBridge& b);
// A kind-12 frame, whole: Item with `ack` when consumed (also when it does
// not decode), Hold when its durable storage failed.
InboxStep receive_call_signal(TalvirBridge& b, ByteView frame, state::InboxAck ack);
// An application plaintext: 0 not a call message, 1 a call message consumed
// here, 2 queued as a call event (the call path then removes the durable
// incoming record itself).
uint8_t accept_call_frame(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext,
                          const std::string& delivery_key);

}  // namespace talvir::core
