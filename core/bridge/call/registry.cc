/*
 * Keeps a queue of call events and the slot of the active call behind one mutex. Producers append
 * an event with the next sequence number and signal the condition variable; a consumer waits for
 * the front, receives a copy of it and then removes it by naming its sequence. Destroying a scope
 * touches both parts, emptying the slot and queueing the event under the same lock. The free
 * functions build scopes and their keys and convert between frames and CallSignal.
 */
#include "core/bridge/call/registry.h"

#include <algorithm>

namespace talvir::core::call {

CallScopeRef new_call_scope(const GroupId& g, const ParticipantId& local, const ParticipantId& peer) {
  return std::make_shared<CallScope>(g, local, peer);
}

Bytes call_scope_key(const CallScope& s) {
  Bytes out;
  out.reserve(48);
  // The order is part of the key: with local and peer swapped, the same pair gives a different
  // key.
  for (auto v : {s.group_id.view(), s.local_participant_id.view(), s.peer_participant_id.view()})
    out.insert(out.end(), v.begin(), v.end());
  return out;
}

CallSignal call_frame_into_message(CallFrame frame) {
  CallSignal s;
  s.call_id.assign(frame.call_id.begin(), frame.call_id.end());
  ByteView peer = frame.recipient.view();
  s.peer_id.assign(peer.begin(), peer.end());
  s.payload = std::move(frame.payload);
  s.sequence = frame.sequence;
  s.media_epoch = frame.media_epoch;
  // Offer, 1 in a frame, becomes 0 and kind 9 becomes 8; call_signal_from_wire adds the one back.
  s.kind = static_cast<uint8_t>(static_cast<uint8_t>(frame.kind) - 1);
  return s;
}

std::optional<CallFrame> call_signal_from_wire(CallSignal signal) {
  auto peer = ParticipantId::from_bytes(signal.peer_id);
  // The length must be checked before the copy below, which writes into an array of fixed size.
  if (signal.call_id.size() != 16 || !peer) return std::nullopt;
  CallFrame f;
  // A kind of 255 wraps to 0, which the frame writer refuses.
  f.kind = static_cast<CallFrameKind>(static_cast<uint8_t>(signal.kind + 1));
  std::copy(signal.call_id.begin(), signal.call_id.end(), f.call_id.begin());
  f.recipient = *peer;
  f.payload = std::move(signal.payload);
  f.sequence = signal.sequence;
  f.media_epoch = signal.media_epoch;
  return f;
}

// The caller must hold mu_. The first number given out is 1, and at the top the counter stays put
// instead of wrapping to 0.
uint64_t CallRegistry::next_sequence_locked() {
  if (last_sequence_ != UINT64_MAX) ++last_sequence_;
  return last_sequence_;
}

uint64_t CallRegistry::queue_call_event(CallEventBody body) {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> g(mu_);
    seq = next_sequence_locked();
    events_.push_back(CallEvent{std::nullopt, std::move(body), seq});
  }
  // Signalled after the lock is released, so the woken waiter can take it at once.
  changed_.notify_one();
  return seq;
}

uint64_t CallRegistry::queue_call_event_once(CallEventBody body, Bytes durable_key) {
  uint64_t seq;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Only events still in the queue are compared. A repeat gets the sequence of the queued event
    // and wakes nobody; once that event is taken, the same key can be queued again.
    for (const auto& e : events_)
      if (e.durable_key && *e.durable_key == durable_key) return e.sequence;
    seq = next_sequence_locked();
    events_.push_back(CallEvent{std::move(durable_key), std::move(body), seq});
  }
  changed_.notify_one();
  return seq;
}

void CallRegistry::queue_scope_destroyed(const GroupId& g, const std::optional<ParticipantId>& peer) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!active_scope_ || active_scope_->group_id != g) return;
    // Without a peer, any active scope of the group matches.
    if (peer && active_scope_->peer_participant_id != *peer) return;
    // The event takes over the slot's reference, so the scope stays alive until the event has been
    // handled.
    CallScopeRef scope = std::move(active_scope_);
    active_scope_.reset();
    events_.push_back(CallEvent{std::nullopt, ScopeDestroyed{std::move(scope)}, next_sequence_locked()});
  }
  changed_.notify_all();
}

std::optional<CallIdBytes> CallRegistry::active_call_id_for_scope(const GroupId& g, const ParticipantId& local,
                                                                  const ParticipantId& peer) const {
  std::lock_guard<std::mutex> l(mu_);
  if (active_scope_ && active_scope_->same_ids(g, local, peer)) return active_call_id_;
  return std::nullopt;
}

bool CallRegistry::claim_active_call(CallScopeRef scope, const CallIdBytes& call_id) {
  std::lock_guard<std::mutex> l(mu_);
  // A second claim fails even for the same scope and call; the slot must be released first.
  if (active_scope_) return false;
  active_scope_ = std::move(scope);
  active_call_id_ = call_id;
  return true;
}

bool CallRegistry::release_active_call(const GroupId& g, const ParticipantId& local, const ParticipantId& peer,
                                       const CallIdBytes& call_id) {
  std::lock_guard<std::mutex> l(mu_);
  // The call id must match along with the scope, so a late release of an earlier call cannot free
  // the slot of a newer one.
  if (!active_scope_ || active_call_id_ != call_id || !active_scope_->same_ids(g, local, peer)) return false;
  active_scope_.reset();
  return true;
}

std::optional<WaitedEvent> CallRegistry::wait_call_event(std::chrono::milliseconds timeout, const Clock& clock) {
  // Fixed once, so early or spurious wake-ups do not lengthen the wait.
  const MonoTime deadline = clock.mono() + timeout;
  std::unique_lock<std::mutex> l(mu_);
  // The queue is looked at before waits_ended_, so events already queued are still handed out
  // after end_waits.
  while (events_.empty()) {
    if (waits_ended_ || clock.mono() >= deadline) return std::nullopt;
    clock.wait_until(changed_, l, deadline);
  }
  const CallEvent& front = events_.front();
  return WaitedEvent{front.body, front.sequence};
}

FrontKey CallRegistry::peek_call_event_key(uint64_t sequence) const {
  std::lock_guard<std::mutex> l(mu_);
  if (events_.empty() || events_.front().sequence != sequence) return std::nullopt;
  // The outer value says that the sequence is at the front; the inner one may still be empty for
  // an event without a durable key.
  return FrontKey(std::in_place, events_.front().durable_key);
}

FrontKey CallRegistry::take_call_event(uint64_t sequence) {
  FrontKey out;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (events_.empty() || events_.front().sequence != sequence) return std::nullopt;
    out.emplace(std::move(events_.front().durable_key));
    events_.pop_front();
  }
  changed_.notify_all();
  return out;
}

std::optional<WaitedEvent> CallRegistry::wait_call_event_capped(uint64_t ms, bool calls_enabled, const Clock& clock) {
  if (!calls_enabled) return std::nullopt;
  // Capped while still unsigned, so a huge request cannot turn negative when it becomes
  // milliseconds: 60000 gives 30000.
  auto wait = std::min<uint64_t>(ms, static_cast<uint64_t>(kMaxCallWait.count()));
  return wait_call_event(std::chrono::milliseconds(wait), clock);
}

void CallRegistry::end_waits() {
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under the lock, so a waiter cannot check the flag, miss the change and then go to sleep.
    waits_ended_ = true;
  }
  changed_.notify_all();
}

size_t CallRegistry::queued() const {
  std::lock_guard<std::mutex> l(mu_);
  return events_.size();
}

}  // namespace talvir::core::call
