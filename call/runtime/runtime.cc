/*
 * Starts the call runtime once, then feeds the call owner from the core. A watcher thread repeats
 * the start attempt until it answers true; a successful attempt builds the owner, puts it in the
 * shell's slot, enables calls and last starts the event and capability threads. The event thread
 * turns one core event per pass into an owner job and acknowledges it. A well-formed frame is
 * acknowledged only after the owner's yes, which crosses threads through a ReplyCell, so a refused
 * one comes round again. The capability thread republishes on a timer or when the membership count
 * changes.
 */
#include "call/runtime/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "base/fatal.h"
#include "base/overloaded.h"
#include "base/thread.h"
#include "call/audio/device.h"
#include "call/media/session.h"
#include "core/bridge/queries.h"
#include "core/bridge/view.h"
#include "core/signalling/call_capability.h"
#include "core/signalling/call_signals.h"
#include "desktop/commands/cmd_services.h"

namespace talvir::desktop::call {
namespace {

// The owner's answer to one frame job. The job holds the only Replier; a
// job dropped without answering closes the cell, so the waiter does not sit
// out its ten seconds for nothing.
struct ReplyCell {
  // Guards `value` and `done`; the waiter sleeps on `cv` with this lock.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<bool> value;
  bool done = false;
  void finish(std::optional<bool> v) {
    {
      std::lock_guard lock(mu);
      // The first answer wins. After reply(true) the Replier's destructor still calls
      // finish(nullopt), which must not overwrite the true.
      if (done) return;
      value = v;
      done = true;
    }
    // Notified after the lock is released, so the woken waiter does not block on `mu` at once.
    cv.notify_all();
  }
};
struct Replier {
  explicit Replier(std::shared_ptr<ReplyCell> c) : cell(std::move(c)) {}
  // A copy's destructor would close the cell while the other copy could still answer.
  Replier(const Replier&) = delete;
  Replier& operator=(const Replier&) = delete;
  ~Replier() { cell->finish(std::nullopt); }
  std::shared_ptr<ReplyCell> cell;
};

// Empty means either no answer by the deadline or a job dropped unanswered; the caller treats both
// as a refusal. `done` is tested before the time, so an answer that is in when the deadline
// strikes still counts, and the loop absorbs spurious wakeups.
std::optional<bool> wait_reply(ReplyCell& cell, MonoTime deadline, const Clock& clock) {
  std::unique_lock lock(cell.mu);
  for (;;) {
    if (cell.done) return cell.value;
    if (clock.mono() >= deadline) return std::nullopt;
    clock.wait_until(cell.cv, lock, deadline);
  }
}

// A null scope gives an empty key.
Bytes scope_key_of(const core::call::CallScopeRef& scope) {
  return scope ? core::call::call_scope_key(*scope) : Bytes{};
}

// Kept: the program joins it once the core's waits have ended.
template <class F>
void spawn_or_die(const char* name, const char* failure, F body) {
  try {
    (void)spawn_kept(name, std::function<void()>(std::move(body)));
  } catch (const std::system_error&) {
    fatal(failure);
  }
}

}  // namespace

// ---- the core ----

bool BridgeRuntimeCore::running() { return core::core_running(*bridge_); }

RuntimeCore::View BridgeRuntimeCore::view() {
  // Built afresh on each call, so consent given since the last attempt is seen by the next one.
  core::ViewState v = core::build_view_state(*bridge_);
  return View{v.consent_given, v.persistence_active, v.membership_list.size()};
}

void BridgeRuntimeCore::enable_calls() { core::enable_calls(*bridge_); }

std::optional<core::call::WaitedEvent> BridgeRuntimeCore::wait_event(uint64_t ms) {
  return bridge_->calls.wait_call_event_capped(ms, bridge_->calls_enabled.load(), bridge_->clock());
}

bool BridgeRuntimeCore::ack(uint64_t sequence) { return core::ack_call_event(*bridge_, sequence); }

bool BridgeRuntimeCore::publish_capability() { return core::publish_call_capability(*bridge_); }

// ---- the owner's jobs ----

void OwnerJobSink::outgoing_requested(Bytes scope_key, core::call::CallScopeRef scope, std::string peer_name,
                                      std::optional<std::string> trace_link) {
  owner_->post_outgoing_requested(std::move(scope_key), std::move(scope), std::move(peer_name), std::move(trace_link));
}
void OwnerJobSink::scope_destroyed(Bytes scope_key) { owner_->post_scope_destroyed(std::move(scope_key)); }
void OwnerJobSink::core_action(CallOverlayAction action) { owner_->post_core_action(action); }
void OwnerJobSink::incoming_frame(CallSignalEvent event, std::function<void(bool)> reply) {
  owner_->post_incoming_frame(std::move(event), std::move(reply));
}

// ---- start ----

CallRuntimeParts desktop_call_runtime_parts(shell::AppHandle& app, const core::BridgeRef& bridge) {
  // Nothing is built or started yet; both steps are closures for start_call_threads to run.
  // `build` holds `app` by reference, so the parts must not outlive it, while the bridge is held
  // by its own reference.
  CallRuntimeParts parts;
  parts.core = std::make_shared<BridgeRuntimeCore>(bridge);
  parts.build = [&app, bridge] {
    auto notifier = std::make_shared<DesktopCallNotifier>(bridge);
    auto platform = std::make_shared<CallPlatformState>(app, notifier, audio::alsa_host());
    app.states().manage(platform);
    auto service = std::make_shared<DesktopCallService>(bridge);
    auto media = std::make_shared<media::DesktopMediaFactory>();
    auto sink = std::make_shared<DesktopCallEventSink>(app);
    auto owner = new_call_owner(OwnerDeps{service, media, platform, sink});
    return CallRuntimeBuilt{std::move(owner), std::move(platform)};
  };
  parts.start_threads = [bridge](std::shared_ptr<CallOwnerHandle> owner) {
    // Each thread makes its own BridgeRuntimeCore and shares the owner handle, so neither depends
    // on the CallRuntimeParts that started it.
    spawn_or_die("talvir-call-bridge-events", "call event thread", [bridge, owner = std::move(owner)] {
      BridgeRuntimeCore core(bridge);
      OwnerJobSink jobs(owner);
      run_call_event_loop(core, jobs, bridge->clock(), &bridge->ending);
    });
    spawn_or_die("talvir-call-capabilities", "call capability thread", [bridge] {
      BridgeRuntimeCore core(bridge);
      capability_refresh_loop(core, SystemClock::instance(), &bridge->ending);
    });
  };
  return parts;
}

bool start_call_threads(shell::AppHandle& app, const CallRuntimeParts& parts) {
  auto slot = app.states().try_get<CallSlot>();
  if (!slot) return false;
  // Answers without the lock once the runtime is up; the test is repeated under the lock because
  // another caller may have started it in between.
  if (slot->owner()) return true;
  std::lock_guard lock(slot->start_lock);
  // A start that was begun but left no owner answers false and is not tried again.
  if (slot->started || slot->owner()) return slot->owner() != nullptr;
  if (!parts.core->running()) return false;
  RuntimeCore::View view = parts.core->view();
  if (!view.consent_given || !view.persistence_active) return false;
  // Set before the build, so if that throws, later attempts stop at the check above instead of
  // building a second owner.
  slot->started = true;
  CallRuntimeBuilt built = parts.build();
  // The owner was built with the platform among its handles, so the platform can learn of its
  // owner only afterwards.
  if (built.platform) built.platform->set_owner(built.owner);
  // The order matters: the slot must hold the owner before the core may produce calls, and the
  // threads come last because they deliver to that owner.
  slot->fill(built.owner);
  parts.core->enable_calls();
  parts.start_threads(built.owner);
  return true;
}

bool start_call_threads(shell::AppHandle& app, const core::BridgeRef& bridge) {
  return start_call_threads(app, desktop_call_runtime_parts(app, bridge));
}

void run_call_runtime_watcher(const std::function<bool()>& attempt, const Clock& clock, const StopSignal* stop) {
  // The first attempt runs at once; the pause comes only after a failure. wait_for answers true
  // when the stop was requested, which ends the watch early.
  while (!attempt()) {
    if (!stop)
      clock.sleep(kWatcherRetry);
    else if (stop->wait_for(kWatcherRetry, clock))
      return;
  }
}

void start_call_runtime_watcher(shell::AppHandle& app, core::BridgeRef bridge) {
  // The watcher may still be waiting when the shell ends; once the link
  // refuses, it stops trying.
  spawn_or_die("talvir-call-runtime", "call runtime watcher",
               [link = app.link(), bridge = std::move(bridge)]() mutable {
                 run_call_runtime_watcher(
                     [&] {
                       bool started = false;
                       // False means the shell has gone and the attempt did not run. Answering
                       // true then ends the watcher although nothing was started.
                       if (!link->with([&](shell::AppHandle& a) { started = start_call_threads(a, bridge); }))
                         return true;
                       return started;
                     },
                     SystemClock::instance(), &bridge->ending);
                 // Gives up this thread's bridge reference as soon as the watch is over, rather
                 // than when the closure is destroyed.
                 bridge.reset();
               });
}

// ---- the call event thread ----

void call_event_pass(RuntimeCore& core, CallJobSink& jobs, const Clock& clock) {
  std::optional<core::call::WaitedEvent> ev = core.wait_event(kEventWaitMs);
  if (!ev) return;
  const uint64_t seq = ev->sequence;
  std::visit(Overloaded{
                 [&](core::call::TapRequest& t) {
                   // `t.scope` must be copied, not moved: arguments are evaluated in no fixed
                   // order, so the key could otherwise be taken from an emptied scope.
                   jobs.outgoing_requested(scope_key_of(t.scope), t.scope, std::move(t.peer_name), std::move(t.op_id));
                   (void)core.ack(seq);
                 },
                 [&](core::call::ScopeDestroyed& d) {
                   jobs.scope_destroyed(scope_key_of(d.scope));
                   (void)core.ack(seq);
                 },
                 [&](core::call::OverlayAction& a) {
                   jobs.core_action(static_cast<CallOverlayAction>(a.action));
                   (void)core.ack(seq);
                 },
                 [&](core::call::FrameEvent& f) {
                   // The core counts kinds from 0 and the wire from 1, so kind 2 is looked up as
                   // 3; the bound of 9 also keeps the narrowing cast exact. The length check below
                   // bounds the copy into the fixed-size `e.call_id`.
                   const core::call::CallSignal& s = f.signal;
                   // A kind the owner has no name for cannot be taken either.
                   auto kind = s.kind < 9 ? signal_kind_from_wire(static_cast<uint8_t>(s.kind + 1)) : std::nullopt;
                   if (s.call_id.size() != 16 || !kind) {
                     (void)core.ack(seq);
                     // Acknowledged without a job, since a frame that can never be taken would
                     // otherwise block the queue for good.
                     return;
                   }
                   CallSignalEvent e;
                   e.scope_key = scope_key_of(f.scope);
                   e.scope = f.scope;
                   e.peer_name = std::move(f.peer_name);
                   e.payload = s.payload;
                   std::copy(s.call_id.begin(), s.call_id.end(), e.call_id.begin());
                   e.sequence = s.sequence;
                   e.media_epoch = s.media_epoch;
                   e.kind = *kind;
                   // A wall time before the epoch becomes 0 instead of wrapping to a huge unsigned
                   // value.
                   e.received_at_ms = static_cast<uint64_t>(std::max<int64_t>(0, clock.wall_ms()));
                   e.glare = f.glare;
                   auto cell = std::make_shared<ReplyCell>();
                   auto replier = std::make_shared<Replier>(cell);
                   // Taken before the post, so time spent posting counts towards the wait.
                   const MonoTime deadline = clock.mono() + kFrameReplyWait;
                   jobs.incoming_frame(std::move(e), [replier](bool ok) { replier->cell->finish(ok); });
                   // Leaves the job's closure as the sole holder. With this reference alive, a
                   // dropped job would go unnoticed until the deadline.
                   replier.reset();
                   std::optional<bool> reply = wait_reply(*cell, deadline, clock);
                   if (reply && *reply) {
                     (void)core.ack(seq);
                     return;
                   }
                   // Not acknowledged, so the frame stays at the head of the queue and the next
                   // pass posts it again; the pause keeps a refusing owner from causing a busy
                   // loop.
                   clock.sleep(kFrameRepostPause);
                 },
             },
             ev->body);
}

void run_call_event_loop(RuntimeCore& core, CallJobSink& jobs, const Clock& clock, const StopSignal* stop) {
  while (!stop || !stop->requested()) call_event_pass(core, jobs, clock);
}

// ---- the capability thread ----

bool CapabilityRefresh::pass(RuntimeCore& core, const Clock& clock) {
  // The first pass publishes because `due_` starts at the current time. Later passes publish when
  // the count differs from the last one or the due time has come.
  const size_t memberships = core.view().memberships;
  const bool changed = published_ && memberships != last_memberships_;
  if (!changed && clock.mono() < due_) return false;
  const bool ok = core.publish_capability();
  // Counted from the end of the publish: 6 hours after a success, 60 seconds after a failure.
  due_ = clock.mono() + (ok ? std::chrono::duration_cast<std::chrono::seconds>(kCapabilityRenewal)
                            : std::chrono::duration_cast<std::chrono::seconds>(kCapabilityRetry));
  // Recorded after a failure too, so an unchanged count waits for the retry time instead of
  // publishing on each 5-second pass.
  published_ = true;
  last_memberships_ = memberships;
  return true;
}

void capability_refresh_loop(RuntimeCore& core, const Clock& clock, const StopSignal* stop) {
  CapabilityRefresh refresh(clock.mono());
  while (!stop || !stop->requested()) {
    // The result is not needed here, and neither is that of the wait below: the loop condition
    // looks at the stop itself.
    refresh.pass(core, clock);
    if (!stop)
      clock.sleep(kCapabilityPass);
    else
      (void)stop->wait_for(kCapabilityPass, clock);
  }
}

}  // namespace talvir::desktop::call
