#pragma once
// The shell's background threads besides the shade: the 800 ms pump, the
// feed thread "talvir-lenta", the call admission behind the re-entry lock and
// the key-deletion follow-up, all kept for the program to join. The two loops
// stop when the runtime activity is closed (key deletion), within one pass,
// and at once when the core's waits end (the program ends).
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"
#include "core/bridge/bridge.h"
#include "desktop/local_key/deletion.h"

namespace talvir::desktop {

inline constexpr std::chrono::milliseconds kLoopPeriod{800};
// The pump sweeps expired groups and blocks at least this often.
inline constexpr std::chrono::seconds kExpiryPeriod{60};

// Emits the core's pending dialog changes to the page and acknowledges each
// emitted one.
using DialogChangeEmitter = std::function<void(core::TalvirBridge&)>;

bool reentry_gate_is_locked(core::TalvirBridge& b);

// Thread bodies. Each loop raises `stopped_workers` once, after its last use
// of the core; whoever starts one raises `registered_workers` before. Both
// keep their period on `clock`, which must outlive them.
void ui_pump_loop(core::BridgeRef bridge, std::shared_ptr<local_key::RuntimeActivity> activity,
                  DialogChangeEmitter emit, const Clock& clock);
void feed_loop(core::BridgeRef bridge, std::shared_ptr<local_key::RuntimeActivity> activity, DialogChangeEmitter emit,
               const Clock& clock);
// Starts a core that the re-entry lock held at start, so calls reach the client
// while the lock screen shows; `resume` is the core's re-entry resumption.
void locked_call_admission(const core::BridgeRef& bridge, const std::function<void(const core::BridgeRef&)>& resume);
void key_deletion_followup(std::shared_ptr<local_key::LocalStore> store);

// Registers and starts both loops (the pump "talvir-pump", the feed "talvir-lenta");
// the thread's error text when the system refuses one. A loop that did start
// keeps running; the one refused is unregistered again.
Result<void, std::string> start_ui_pump(core::BridgeRef bridge, std::shared_ptr<local_key::RuntimeActivity> activity,
                                        DialogChangeEmitter emit, const Clock& clock = SystemClock::instance());
Result<void, std::string> start_feed_loop(core::BridgeRef bridge, std::shared_ptr<local_key::RuntimeActivity> activity,
                                          DialogChangeEmitter emit, const Clock& clock = SystemClock::instance());
Result<void, std::string> start_locked_call_admission(core::BridgeRef bridge,
                                                      std::function<void(const core::BridgeRef&)> resume);
Result<void, std::string> start_key_deletion_followup(std::shared_ptr<local_key::LocalStore> store);

}  // namespace talvir::desktop
