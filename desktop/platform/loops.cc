#include "desktop/platform/loops.h"

#include <atomic>
#include <system_error>
#include <thread>

#include "base/diag.h"
#include "base/thread.h"
#include "core/bridge/state/action.h"
#include "core/lifecycle/handlers.h"
#include "core/routing/routing.h"

namespace talvir::desktop {

bool reentry_gate_is_locked(core::TalvirBridge& b) {
  return b.reentry_gate.with([](core::ReentryGate& g) { return g.locked; });
}

namespace {

// The lease closed (a key deletion), or the program ends.
bool closing(const local_key::RuntimeActivity& a, const core::TalvirBridge& b) {
  return a.closed.load() || b.ending.requested();
}

// Neither locked nor stopped: the loops may touch the page and the core.
bool core_open(core::TalvirBridge& b) { return !reentry_gate_is_locked(b) && core::core_running(b); }

// Kept, so that the program joins it before it ends.
Result<void, std::string> spawn(std::string name, std::function<void()> body) {
  try {
    (void)spawn_kept(std::move(name), std::move(body));
  } catch (const std::system_error& e) {
    return talvir::err(std::string(e.what()));
  }
  return {};
}

Result<void, std::string> start_loop(std::string name, std::shared_ptr<local_key::RuntimeActivity> activity,
                                     std::function<void()> body) {
  activity->registered_workers.fetch_add(1);
  auto r = spawn(std::move(name), std::move(body));
  if (!r.ok()) activity->registered_workers.fetch_sub(1);
  return r;
}

// The admission pass may wait on every live code's rendezvous mailbox for a
// long time: it runs as a task of its own, one at a time, so the pump never
// waits for it. The task counts as a worker, so a closer waits for it too.
void start_admission_task(const core::BridgeRef& bridge, const std::shared_ptr<local_key::RuntimeActivity>& activity,
                          const DialogChangeEmitter& emit) {
  std::atomic<bool>& out = bridge->join.admission_task;
  bool idle = false;
  if (!out.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) return;
  auto started = start_loop("talvir-admission", activity,
                            [bridge = core::BridgeRef(bridge), activity, emit = DialogChangeEmitter(emit)]() mutable {
                              core::TalvirBridge& b = *bridge;
                              if (core_open(b)) {
                                core::dispatch_action(b, core::act::PollPendingInvites{});
                                if (emit) emit(b);
                              }
                              b.join.admission_task.store(false, std::memory_order_release);
                              emit = nullptr;
                              bridge.reset();
                              activity->stopped_workers.fetch_add(1);
                            });
  if (!started.ok()) out.store(false, std::memory_order_release);
}

}  // namespace

void ui_pump_loop(core::BridgeRef bridge, std::shared_ptr<local_key::RuntimeActivity> activity,
                  DialogChangeEmitter emit, const Clock& clock) {
  core::TalvirBridge& b = *bridge;
  // Lifetimes end on time even while no invitation code makes the poll run.
  MonoTime next_expiry = clock.mono();
  while (!closing(*activity, b)) {
    if (core_open(b)) {
      if (clock.mono() >= next_expiry) {
        core::expire_entities(b);
        next_expiry = clock.mono() + kExpiryPeriod;
      }
      emit(b);
      if (core::has_pending_outgoing(b)) core::ring_wake(b);
      if (core::has_live_invites(b)) start_admission_task(bridge, activity, emit);
    }
    b.ending.wait_for(kLoopPeriod, clock);
  }
  // The shares go before the count is raised: a closer that sees every loop
  // stopped may tear the core down.
  emit = nullptr;
  bridge.reset();
  activity->stopped_workers.fetch_add(1);
}

void feed_loop(core::BridgeRef bridge, std::shared_ptr<local_key::RuntimeActivity> activity, DialogChangeEmitter emit,
               const Clock& clock) {
  core::TalvirBridge& b = *bridge;
  uint64_t changes = 0;
  while (!closing(*activity, b)) {
    if (!core_open(b)) {
      b.ending.wait_for(kLoopPeriod, clock);
      continue;
    }
    emit(b);
    changes = core::wait_chat_changes(b, changes, static_cast<uint64_t>(kLoopPeriod.count()), clock);
  }
  emit = nullptr;
  bridge.reset();
  activity->stopped_workers.fetch_add(1);
}

void locked_call_admission(const core::BridgeRef& bridge, const std::function<void(const core::BridgeRef&)>& resume) {
  if (reentry_gate_is_locked(*bridge) && !core::core_running(*bridge) && resume) resume(bridge);
}

void key_deletion_followup(std::shared_ptr<local_key::LocalStore> store) {
  auto r = local_key::finish_key_deletion(*store);
  if (r.ok())
    diag::line(diag::kCore, "очистка отсоединённого корпуса: {}", r.value().code);
  else
    diag::line(diag::kCore, "очистка отсоединённого корпуса заблокирована: {}",
               local_key::local_key_error_text(r.error()));
}

Result<void, std::string> start_ui_pump(core::BridgeRef bridge, std::shared_ptr<local_key::RuntimeActivity> activity,
                                        DialogChangeEmitter emit, const Clock& clock) {
  return start_loop("talvir-pump", activity,
                    [bridge = std::move(bridge), activity, emit = std::move(emit), &clock]() mutable {
                      ui_pump_loop(std::move(bridge), std::move(activity), std::move(emit), clock);
                    });
}

Result<void, std::string> start_feed_loop(core::BridgeRef bridge, std::shared_ptr<local_key::RuntimeActivity> activity,
                                          DialogChangeEmitter emit, const Clock& clock) {
  return start_loop("talvir-lenta", activity,
                    [bridge = std::move(bridge), activity, emit = std::move(emit), &clock]() mutable {
                      feed_loop(std::move(bridge), std::move(activity), std::move(emit), clock);
                    });
}

Result<void, std::string> start_locked_call_admission(core::BridgeRef bridge,
                                                      std::function<void(const core::BridgeRef&)> resume) {
  return spawn("talvir-locked-call-admission",
               [bridge = std::move(bridge), resume = std::move(resume)] { locked_call_admission(bridge, resume); });
}

Result<void, std::string> start_key_deletion_followup(std::shared_ptr<local_key::LocalStore> store) {
  return spawn("talvir-key-cleanup", [store = std::move(store)]() mutable { key_deletion_followup(std::move(store)); });
}

}  // namespace talvir::desktop
