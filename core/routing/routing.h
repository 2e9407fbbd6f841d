#pragma once
// The routing: the core put together from its parts. The dispatch runs one
// page action through its handler, the interface transition, persistence and
// a ring of the wake channel; the receiver pass runs the subsystems' steps in
// order; the starts build a core and start its threads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/channel.h"
#include "core/bridge/bridge.h"
#include "core/bridge/state/action.h"

namespace talvir::core {

// The in-memory core, with its threads started (start.cc).
BridgeRef new_bridge_state(const BridgeOptions& options = {});
// Brings a core that came up locked into its running state, once: opens the
// stored groups, restores the snapshot, sets `running` and starts the threads.
void reentry_resume(const BridgeRef& b);

// The dispatch (dispatch.cc).
void dispatch_action(TalvirBridge& b, BridgeAction action);
void apply_action(TalvirBridge& b, BridgeAction action);
void i18n_set_locale(TalvirBridge& b, std::string_view tag);
void connection_resume(TalvirBridge& b);
// The shell's word on its window; coming into view reads the dialog shown on
// the chat screen, which stayed unread while the window was out of view.
void set_window_in_view(TalvirBridge& b, bool in_view);

// The receiver (receiver.cc).
void start_receiver(const BridgeRef& b, std::shared_ptr<WakeChannel> rx);
void receiver_loop(std::shared_ptr<WakeChannel> rx, std::weak_ptr<TalvirBridge> weak);
// One pass of the receiver on the caller's thread (the thread itself, and
// tests that run cores without threads). Gives the number of inbox items
// the pass took.
size_t receiver_pass(TalvirBridge& b);
// Waits until the chat total differs from `last` or `timeout_ms` of `clock`
// have gone, or the core's waits end; gives the total.
uint64_t wait_chat_changes(TalvirBridge& b, uint64_t last, uint64_t timeout_ms, const Clock& clock);
// Requests `b.ending` and wakes every wait on the core's changes.
void end_waits(TalvirBridge& b);
// Receiver threads still running in the process (tests).
int receiver_threads_alive();
// Receiver and wake threads still running, for a process that waits for them
// before it exits.
int core_threads_alive();

}  // namespace talvir::core
