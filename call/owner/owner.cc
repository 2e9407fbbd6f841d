// The call owner's queue loop, its handle and its published view.
#include "call/owner/owner.h"

#include <algorithm>
#include <cctype>
#include <future>

#include "base/diag.h"
#include "base/thread.h"

namespace talvir::desktop::call {
namespace {

// Runs the owner's jobs one at a time and publishes the call state that other threads may read. A
// handle turns requests into messages on a shared queue; the context takes them out, keeps delayed
// jobs in a map ordered by deadline and sequence, and runs those that are due before it takes the
// next message. Call state is changed only inside jobs, so it needs no lock. Just the view and the
// end request are shared under locks, the latter because a job that is busy sending cannot see a
// queued action.
constexpr auto kIdleWait = std::chrono::seconds(3600);

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool ends_call(CallOverlayAction a) {
  return a == CallOverlayAction::CancelOutgoing || a == CallOverlayAction::DeclineIncoming ||
         a == CallOverlayAction::EndCurrent;
}

}  // namespace

// ---- the handle ----

void CallOwnerHandle::post_job(OwnerJob job) const {
  queue_->channel.send(OwnerMessage{OwnerMessage::Run{std::move(job)}});
}

uint64_t CallOwnerHandle::post_after(std::chrono::milliseconds delay, OwnerJob job) const {
  // The number is both the key for cancelling and the tie-breaker that keeps jobs with equal
  // deadlines in a fixed order.
  uint64_t seq = queue_->next_sequence.with([](uint64_t& n) { return ++n; });
  // Measured when posting, so time the message spends in the queue counts towards the delay.
  MonoTime deadline = queue_->clock.mono() + delay;
  queue_->channel.send(OwnerMessage{OwnerMessage::RunAt{std::move(job), seq, deadline}});
  return seq;
}

// The cancel is itself a queued message: a job that falls due before it is handled still runs, so
// delayed jobs have to check that they still apply.
void CallOwnerHandle::cancel_job(uint64_t sequence) const {
  queue_->channel.send(OwnerMessage{OwnerMessage::CancelJob{sequence}});
}

void CallOwnerHandle::post_action(CallOverlayAction action, std::optional<std::string> call_id) const {
  if (!call_id || !is_call_id_text(*call_id)) return;
  std::string id = lower(std::move(*call_id));
  if (ends_call(action)) {
    auto view = shared_->view.lock();
    // The view stays locked while the end request is written, so the phase and id just checked
    // cannot be replaced in between. This follows the lock order of view, then end request.
    auto phase = static_cast<CallPhase>(view->phase);
    if (view->call_id == id && phase != CallPhase::Hidden && phase != CallPhase::Failed)
      *shared_->end_request.lock() = id;
  }
  // Posted after the request is set and the view is released. The request only interrupts sending;
  // this job does the actual ending.
  post_job([action, id](OwnerContext& c) { c.on_overlay_action(action, id); });
}

void CallOwnerHandle::post_core_action(CallOverlayAction action) const {
  post_job([action](OwnerContext& c) { c.on_overlay_action(action, std::nullopt); });
}

void CallOwnerHandle::post_outgoing_requested(Bytes scope_key, core::call::CallScopeRef scope, std::string peer_name,
                                              std::optional<std::string> trace_link) const {
  post_job([key = std::move(scope_key), scope = std::move(scope), name = std::move(peer_name),
            link = std::move(trace_link)](OwnerContext& c) { c.on_outgoing_requested(key, scope, name, link); });
}

void CallOwnerHandle::post_incoming_frame(CallSignalEvent event, std::function<void(bool)> reply) const {
  post_job([e = std::move(event), reply = std::move(reply)](OwnerContext& c) { c.on_incoming_frame(e, reply); });
}

void CallOwnerHandle::post_scope_destroyed(Bytes scope_key) const {
  post_job([key = std::move(scope_key)](OwnerContext& c) { c.on_scope_destroyed(key); });
}

void CallOwnerHandle::post_process_lost() const {
  post_job([](OwnerContext& c) { c.on_process_lost(); });
}

bool CallOwnerHandle::process_lost_and_wait(std::chrono::milliseconds limit) {
  // A promise can only be moved, while a std::function must be copyable, so the job holds it
  // through a shared pointer. That also keeps it alive if the wait times out first. Calling this
  // on the owner thread would block the very job it waits for.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  post_job([done](OwnerContext& c) {
    c.on_process_lost();
    done->set_value();
  });
  return ran.wait_for(limit) == std::future_status::ready;
}

CallStateView CallOwnerHandle::snapshot_call_state() const { return *shared_->view.lock(); }

std::optional<std::string> CallOwnerHandle::end_request() const { return *shared_->end_request.lock(); }

// ---- construction ----

OwnerContext::OwnerContext(OwnerDeps deps, std::shared_ptr<CallOwnerHandle> handle, std::shared_ptr<OwnerQueue> q,
                           std::shared_ptr<CallShared> shared)
    : deps_(std::move(deps)),
      clock_(*deps_.clock),
      handle_(std::move(handle)),
      queue_(std::move(q)),
      shared_(std::move(shared)) {}

ManualCallOwner new_manual_call_owner(OwnerDeps deps) {
  // The clock is read from the dependencies before they are moved into the context. The queue
  // keeps only a reference, so the clock must outlive it.
  auto queue = std::make_shared<OwnerQueue>(*deps.clock);
  auto shared = std::make_shared<CallShared>();
  auto handle = std::make_shared<CallOwnerHandle>(queue, shared);
  auto context = std::make_unique<OwnerContext>(std::move(deps), handle, queue, shared);
  return {std::move(context), handle};
}

std::shared_ptr<CallOwnerHandle> new_call_owner(OwnerDeps deps) {
  ManualCallOwner m = new_manual_call_owner(std::move(deps));
  std::shared_ptr<OwnerContext> context(std::move(m.context));
  spawn_kept("talvir-desktop-call-owner", [context] { context->run_until_closed(); });
  // The weak pointer keeps the stop hook from holding the context alive after its thread has
  // finished.
  on_stop_kept_threads([weak = std::weak_ptr<OwnerContext>(context)] {
    if (auto c = weak.lock()) c->close_queue();
  });
  return m.handle;
}

// ---- the queue loop ----

bool OwnerContext::run_due() {
  bool ran = false;
  // Read once per pass, so jobs that become due while others run wait for the next pass.
  MonoTime now = clock_.mono();
  while (!pending_.empty() && pending_.begin()->first.first <= now) {
    auto node = pending_.extract(pending_.begin());
    ran = true;
    // A cancelled job is dropped only when its deadline comes; erasing its mark here keeps the set
    // from growing.
    if (cancelled_.erase(node.key().second) > 0) continue;
    run_job(node.mapped());
  }
  return ran;
}

void OwnerContext::handle_message(OwnerMessage m) {
  if (auto* run = std::get_if<OwnerMessage::Run>(&m.msg)) {
    run_job(run->job);
  } else if (auto* at = std::get_if<OwnerMessage::RunAt>(&m.msg)) {
    pending_.insert_or_assign({at->deadline, at->sequence}, std::move(at->job));
  } else if (auto* cancel = std::get_if<OwnerMessage::CancelJob>(&m.msg)) {
    // The mark is set only if the job is still pending. Cancelling one that has already run leaves
    // no stale mark, which would also upset the count of pending jobs.
    for (const auto& [key, job] : pending_) {
      if (key.second == cancel->sequence) {
        cancelled_.insert(cancel->sequence);
        break;
      }
    }
  }
}

void OwnerContext::run_job(OwnerJob& job) {
  try {
    job(*this);
  } catch (...) {
    // Without an open call the published view supplies the phase for the log line. An exception
    // thus ends the call at most, not the owner's loop.
    CallPhase phase = call_ ? call_->phase : static_cast<CallPhase>(shared_->view.lock()->phase);
    diag::line(diag::kCall, "fail reason={} stage={}", "media_failed", phase_log_name(phase));
    if (call_) end_call("media_failed", local_end_kind(*call_));
  }
}

bool OwnerContext::turn() {
  bool ran = run_due();
  auto m = queue_->channel.try_recv();
  if (!m) return ran;
  handle_message(std::move(*m));
  return true;
}

// Delayed jobs whose deadline is still ahead stay pending, so a caller that drives the clock
// advances it and calls this again.
void OwnerContext::run_until_idle() {
  while (turn()) {
  }
}

std::optional<MonoTime> OwnerContext::next_deadline() const {
  if (pending_.empty()) return std::nullopt;
  return pending_.begin()->first.first;
}

void OwnerContext::run_until_closed() {
  for (;;) {
    run_due();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleWait);
    if (auto next = next_deadline()) {
      auto left = *next - clock_.mono();
      // Rounded up, since 0.4 ms left would otherwise become a wait of 0 and the loop would spin
      // until the deadline. An overdue job gives 0.
      wait = std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(left));
    }
    if (auto m = queue_->channel.recv_for(wait))
      handle_message(std::move(*m));
    else if (queue_->channel.closed())
      return;
  }
}

// ---- small helpers ----

uint64_t OwnerContext::now_unix_ms() const {
  int64_t ms = clock_.wall_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// Replies from a media session can arrive after their call has ended. The instance number tells
// such a reply apart even when the call id is the same.
bool OwnerContext::matches(uint64_t instance, const CallIdBytes& id) const {
  return call_ && call_->instance == instance && call_->call_id == id;
}

CallSide OwnerContext::side(const CallRecord& r) const { return r.outgoing ? CallSide::outgoing : CallSide::incoming; }

void OwnerContext::report_stage(const CallRecord& r, CallStage stage, std::optional<std::string_view> reason) {
  deps_.service->report_stage(r.scope, r.call_id, stage, reason, side(r));
}

uint64_t OwnerContext::ms_until(std::optional<MonoTime> t) const {
  if (!t) return 0;
  auto left = *t - clock_.mono();
  // A passed deadline must give 0 here, as a negative count would turn into a huge unsigned one.
  if (left.count() <= 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}

uint64_t OwnerContext::time_left(const CallRecord& r) const {
  // Until a deadline is set, the whole allowance counts as left.
  return r.deadline ? ms_until(r.deadline) : r.allowance_ms;
}

void OwnerContext::publish_view(CallStateView v) {
  *shared_->view.lock() = v;
  // The lock was held only for the assignment above, so a sink that reads the snapshot in reply
  // neither blocks nor sees the old state.
  deps_.sink->publish(v);
}

void OwnerContext::publish_call_state(CallPhase phase, std::string message) {
  if (!call_) return;
  call_->phase = phase;
  publish_view(CallStateView{static_cast<uint8_t>(phase), call_->peer_name, call_id_text(call_->call_id), call_->muted,
                             std::move(message)});
}

void OwnerContext::dismiss_call_overlay(std::string_view call_id) {
  if (call_ || !is_call_id_text(call_id)) return;
  CallStateView current = *shared_->view.lock();
  // Only the failed view of this very call is cleared; a late dismissal must not wipe the view of
  // a newer one.
  if (current.phase != static_cast<uint8_t>(CallPhase::Failed) || current.call_id != lower(std::string(call_id)))
    return;
  publish_view(CallStateView{});
}

// ---- overlay actions ----

void OwnerContext::on_overlay_action(CallOverlayAction action, std::optional<std::string> call_id) {
  // Handled before the check for an open call, because a failed view remains after its call is
  // gone.
  if (action == CallOverlayAction::DismissTerminal) {
    if (call_id) dismiss_call_overlay(*call_id);
    return;
  }
  if (call_id) {
    // An action naming another call is stale and ignored. One without an id comes from the core
    // and applies to whichever call is open.
    if (!call_ || !is_call_id_text(*call_id) || lower(*call_id) != call_id_text(call_->call_id)) return;
  }
  switch (action) {
    case CallOverlayAction::ConfirmOutgoing: confirm_outgoing_call(); break;
    case CallOverlayAction::CancelOutgoing: end_call("cancelled", SignalKind::Cancel); break;
    case CallOverlayAction::AnswerIncoming: answer_incoming_call(); break;
    case CallOverlayAction::DeclineIncoming: end_call("declined", SignalKind::Decline); break;
    case CallOverlayAction::EndCurrent:
      if (call_) end_call("ended", local_end_kind(*call_));
      break;
    case CallOverlayAction::ToggleMute: toggle_mute(); break;
    default: break;
  }
}

void OwnerContext::toggle_mute() {
  if (!call_ || call_->phase != CallPhase::Active || !call_->session) return;
  bool next = !shared_->view.lock()->muted;
  // The session switches first; if it refuses, the record and the view keep their old value and so
  // still agree with it.
  if (!call_->session->set_muted(next)) return;
  call_->muted = next;
  // Copied in its own statement so that the lock is released before publishing takes it again.
  std::string message = shared_->view.lock()->message;
  publish_call_state(call_->phase, std::move(message));
}

}  // namespace talvir::desktop::call
