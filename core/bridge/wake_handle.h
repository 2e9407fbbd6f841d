#pragma once
// State shared by the core, its receiver thread and the wake thread: which
// inboxes the next receiver pass fetches, and the command channel to the wake
// loop.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/ids.h"

namespace talvir::core {

struct PausedEntry {
  GroupId cell;
  std::optional<MonoTime> until;  // none: not paused
  bool operator==(const PausedEntry&) const = default;
};

struct WakeRefresh {};
struct WakePaused {
  std::vector<PausedEntry> list;
  uint64_t generation = 0;
};
struct WakeStop {};
using WakeCommand = std::variant<WakeRefresh, WakePaused, WakeStop>;
using WakeCommandChannel = Channel<WakeCommand>;

struct WakeTake {
  bool pending = false;
  std::vector<GroupId> woken;
  // Of `woken`, the cells that only the end of their pause woke: the service
  // did not name them.
  std::vector<GroupId> due;
};

class WakeHandle {
 public:
  WakeHandle();
  void set_pending();
  // `due`: the cells' pauses ended, the service named none of them.
  uint64_t push_cells(const std::vector<GroupId>& cells, bool due = false);
  // Pushes so far, for tests that wait for the wake loop to have pushed.
  uint64_t pushes() const;
  WakeTake take_pending();
  void update_paused(std::vector<PausedEntry> list);
  void remove_cell(const GroupId& cell);
  // Marks every inbox for fetching and asks the wake loop to look again; the
  // caller rings the core's wake channel afterwards (wake_refresh does both).
  void refresh();
  void send(WakeCommand c);
  // The wake loop's way out of a wait on the network: called after every
  // command and on close, so that a held poll looks at the channel at once.
  void set_waker(std::function<void()> waker);
  // Calls the waker without a command (tests that move a fake clock).
  void nudge();
  // The receiving side, handed out once to the wake thread.
  std::shared_ptr<WakeCommandChannel> take_start();
  void close();
  uint64_t generation() const;
  // Set by the wake loop while the wake service refuses or fails its token
  // or its poll, cleared once either succeeds again.
  void set_service_down(bool down);
  bool service_down() const;
  // While the service is down, true at most once per `every`, or when the
  // wake loop asked for a look: the receiver then fetches every inbox itself,
  // since nothing reports news.
  bool fallback_fetch_due(MonoTime now, std::chrono::milliseconds every);
  // The wake loop's look, sooner than `every` just after the service failed.
  void ask_fallback_look();
  // A cell just made, joined or written to: its news is about to come, so a
  // read of it that finds nothing (an earlier read's items still leased)
  // earns it no long pause.
  void note_fresh(const GroupId& cell, MonoTime now);
  bool fresh(const GroupId& cell, MonoTime now, std::chrono::milliseconds within) const;

 private:
  std::shared_ptr<WakeCommandChannel> channel_;
  mutable std::mutex mu_;
  bool pending_ = false;
  std::vector<GroupId> woken_;
  std::vector<GroupId> due_;
  uint64_t generation_ = 0;
  uint64_t pushes_ = 0;
  bool service_down_ = false;
  std::optional<MonoTime> last_fallback_;
  bool look_asked_ = false;
  std::map<GroupId, MonoTime> fresh_;
  std::mutex start_mu_;
  std::shared_ptr<WakeCommandChannel> start_;
  std::mutex waker_mu_;
  std::function<void()> waker_;
};

}  // namespace talvir::core
