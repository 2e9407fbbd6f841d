#pragma once
// The wake thread "talvir-wake": it holds a wake-service token for the
// mailbox proofs of the core's cells, long-polls the service over one kept
// connection, records the cells with news in the WakeHandle and rings the
// receiver. It names paused cells in its polls, wakes them itself when due,
// waits for the receiver to confirm woken cells, renews its token and backs
// off after failures. It holds the core only weakly and no lock across a
// wait.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ids.h"
#include "core/bridge/conn.h"
#include "core/bridge/net/status.h"
#include "core/bridge/wake_handle.h"

namespace talvir::core {

class TalvirBridge;

inline constexpr std::chrono::seconds kWakeRenewalMargin{60};
inline constexpr std::chrono::seconds kWakeConfirmWindow{60};
inline constexpr std::chrono::seconds kWakeRepause{5};
inline constexpr uint64_t kWakeRetryAfterCapSecs = 3600;
inline constexpr uint64_t kWakeRetryFloorSecs = 1;
inline constexpr uint32_t kWakeBackoffExponentCap = 6;
inline constexpr uint64_t kWakeBackoffCapSecs = 60;
// While the wake service is down, the receiver fetches every inbox at most
// this often, on whatever rings it (the page's connection tick, the shell's
// pump, an action).
inline constexpr std::chrono::milliseconds kWakeFallbackFetchEvery{1000};
// Except just after a broken connection: most cuts are short, so the wake
// loop asks for a look this soon after it, then twice as late each time up
// to the cadence.
inline constexpr std::chrono::milliseconds kWakeFallbackFirstLook{100};
// A poll starts no sooner than this after the previous answered one began: a
// service that answers every poll at once would otherwise have the loop ask
// as fast as the network carries it.
inline constexpr std::chrono::milliseconds kWakePollFloor{500};

struct WakeLoopOptions {
  // The clock of every deadline; none: the core's own.
  const Clock* clock = nullptr;
  // Uniform in [0, 1): the back-off factor, and which of two things ready at
  // once is taken first.
  std::function<double()> random = random_jitter;
  // Trust anchors of an "https" wake service; none: the built-in set.
  std::optional<std::string> roots_pem;
  // How often a wait looks at the clock when nothing arrives.
  std::chrono::milliseconds recheck{1000};
  // Told each time a wait or a held exchange looks and finds nothing to do:
  // the mark after which a test may check that nothing else happened.
  std::function<void()> on_idle_look;
};

using PausedMap = std::map<GroupId, MonoTime>;

// Runs until Stop, a closed channel or a dropped core.
void wake_loop(std::weak_ptr<TalvirBridge> weak, std::shared_ptr<WakeCommandChannel> rx, WakeLoopOptions options);

// Every group and channel of the registry, in byte order of their ids.
std::vector<GroupId> registry_cell_ids(TalvirBridge& b);
// In list order: an instant pauses the cell until then, none unpauses it.
void apply_paused_list(const std::vector<PausedEntry>& list, PausedMap& paused);
// The pause after a failure; `failures` counts those before it, `u` in [0, 1).
std::chrono::milliseconds wake_retry_pause(const net::RelayError& e, uint32_t failures, double u);
// `now` plus `secs`, saturating at the clock's end.
MonoTime mono_after(MonoTime now, uint64_t secs);

// The wake thread's body; holds the core weakly.
void start_wake_thread(const std::shared_ptr<TalvirBridge>& b);
int wake_threads_alive();

}  // namespace talvir::core
