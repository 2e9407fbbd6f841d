#pragma once
// The call runtime: a watcher that tries every 2 s to start it until the core
// runs, the user has consented and the core persists its state; one start
// builds the call owner with its handles, fills the shell's CallSlot, enables
// calls in the core and starts the call event thread (the core's call events
// to the owner, each acknowledged once taken) and the call capability thread.
// Its threads are kept, and end once the core's waits have ended (the
// program ends).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/thread.h"
#include "call/owner/owner.h"
#include "call/platform/platform.h"
#include "core/bridge/bridge.h"
#include "core/bridge/call/registry.h"
#include "desktop/shell/app_handle.h"

namespace talvir::desktop::call {

inline constexpr std::chrono::seconds kWatcherRetry{2};
inline constexpr uint64_t kEventWaitMs = 500;
inline constexpr std::chrono::seconds kFrameReplyWait{10};
inline constexpr std::chrono::milliseconds kFrameRepostPause{100};
inline constexpr std::chrono::seconds kCapabilityPass{5};
inline constexpr std::chrono::seconds kCapabilityRenewal{21'600};
inline constexpr std::chrono::seconds kCapabilityRetry{60};

// What the runtime takes of the core; the bridge in the program.
class RuntimeCore {
 public:
  struct View {
    bool consent_given = false;
    bool persistence_active = false;
    size_t memberships = 0;  // groups joined as a member, not as the owner
  };
  virtual ~RuntimeCore() = default;
  virtual bool running() = 0;
  virtual View view() = 0;
  virtual void enable_calls() = 0;
  virtual std::optional<core::call::WaitedEvent> wait_event(uint64_t ms) = 0;
  virtual bool ack(uint64_t sequence) = 0;
  virtual bool publish_capability() = 0;
};

class BridgeRuntimeCore final : public RuntimeCore {
 public:
  explicit BridgeRuntimeCore(core::BridgeRef bridge) : bridge_(std::move(bridge)) {}
  bool running() override;
  View view() override;
  void enable_calls() override;
  std::optional<core::call::WaitedEvent> wait_event(uint64_t ms) override;
  bool ack(uint64_t sequence) override;
  bool publish_capability() override;

 private:
  core::BridgeRef bridge_;
};

// The jobs the call event thread hands the owner; its handle in the program.
class CallJobSink {
 public:
  virtual ~CallJobSink() = default;
  virtual void outgoing_requested(Bytes scope_key, core::call::CallScopeRef scope, std::string peer_name,
                                  std::optional<std::string> trace_link) = 0;
  virtual void scope_destroyed(Bytes scope_key) = 0;
  virtual void core_action(CallOverlayAction action) = 0;
  // reply(true) once the owner has taken the frame; a reply never made
  // counts as a refusal.
  virtual void incoming_frame(CallSignalEvent event, std::function<void(bool)> reply) = 0;
};

class OwnerJobSink final : public CallJobSink {
 public:
  explicit OwnerJobSink(std::shared_ptr<CallOwnerHandle> owner) : owner_(std::move(owner)) {}
  void outgoing_requested(Bytes scope_key, core::call::CallScopeRef scope, std::string peer_name,
                          std::optional<std::string> trace_link) override;
  void scope_destroyed(Bytes scope_key) override;
  void core_action(CallOverlayAction action) override;
  void incoming_frame(CallSignalEvent event, std::function<void(bool)> reply) override;

 private:
  std::shared_ptr<CallOwnerHandle> owner_;
};

// What one start builds and starts; the desktop's own in the program.
struct CallRuntimeBuilt {
  std::shared_ptr<CallOwnerHandle> owner;
  std::shared_ptr<CallPlatformState> platform;  // its owner cell is filled
};
struct CallRuntimeParts {
  std::shared_ptr<RuntimeCore> core;
  // The handles (the platform registered as shared state) and the owner.
  std::function<CallRuntimeBuilt()> build;
  // The event and capability threads; a thread that cannot start is fatal.
  std::function<void(std::shared_ptr<CallOwnerHandle>)> start_threads;
};
CallRuntimeParts desktop_call_runtime_parts(shell::AppHandle& app, const core::BridgeRef& bridge);

// One start attempt: true once the runtime runs, false to try again later.
bool start_call_threads(shell::AppHandle& app, const CallRuntimeParts& parts);
bool start_call_threads(shell::AppHandle& app, const core::BridgeRef& bridge);

// Tries `attempt` every 2 s until it answers true, or `stop` is requested.
void run_call_runtime_watcher(const std::function<bool()>& attempt, const Clock& clock,
                              const StopSignal* stop = nullptr);
// Starts "talvir-call-runtime" and returns at once; the thread stops trying
// once the shell has ended or the core's waits have.
void start_call_runtime_watcher(shell::AppHandle& app, core::BridgeRef bridge);

// One wait of the call event thread and what it does with the event.
void call_event_pass(RuntimeCore& core, CallJobSink& jobs, const Clock& clock);
// Passes until `stop` is requested; never returns without it.
void run_call_event_loop(RuntimeCore& core, CallJobSink& jobs, const Clock& clock, const StopSignal* stop = nullptr);

// The capability thread's state between its passes.
class CapabilityRefresh {
 public:
  explicit CapabilityRefresh(MonoTime start) : due_(start) {}
  // One pass without its sleep; true when it published.
  bool pass(RuntimeCore& core, const Clock& clock);

 private:
  MonoTime due_;
  bool published_ = false;
  size_t last_memberships_ = 0;
};
void capability_refresh_loop(RuntimeCore& core, const Clock& clock, const StopSignal* stop = nullptr);

}  // namespace talvir::desktop::call
