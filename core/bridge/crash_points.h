#pragma once
// The points of the send and receive paths where a crash test may stop the
// process, reached by the receiver and by sending (crash_points.cc).
#include <functional>
#include <string_view>

namespace talvir::core {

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
