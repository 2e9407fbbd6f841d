#pragma once
// The steps of the receiver pass that the inbox and the pump define; the
// routing runs them in order (core/routing/receiver.cc).
#include <vector>

#include "core/bridge/inbox_step.h"
#include "core/bridge/persist_cycle.h"
#include "core/bridge/state/pending.h"
#include "core/bridge/wake_handle.h"

namespace talvir::core {

class TalvirBridge;

struct InboxFlush {
  std::vector<state::InboxAck> acks;
  std::vector<PausedEntry> paused;
};
void persist_then_ack(TalvirBridge& b);
// One pass over everything still owed to the relay (pump.cc).
void pump_pending(TalvirBridge& b);
InboxFlush flush_inbox(TalvirBridge& b, const std::vector<GroupId>& cells);
// Cells whose pause ended without the wake service naming them: a read that
// finds nothing lifts the pause rather than starting another.
InboxFlush flush_paused_inboxes(TalvirBridge& b, const std::vector<GroupId>& cells);
InboxFlush flush_all_inboxes(TalvirBridge& b);
void ack_inbox(TalvirBridge& b, std::vector<state::InboxAck> batch);
// After a persist cycle that wrote the items' groups: removes the items'
// durable incoming records, then acknowledges the items whose record is gone.
void settle_inbox(TalvirBridge& b, std::vector<state::InboxAck> batch);
// Takes out of `acks` the items that a group the cycle could not write holds
// up: the inbox's group or the one the frame names.
std::vector<state::InboxAck> take_held_acks(const PersistCycle& cycle, std::vector<state::InboxAck>& acks);

}  // namespace talvir::core
