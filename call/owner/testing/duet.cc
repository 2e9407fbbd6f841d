/*
 * Plays a scripted call between two manually stepped owners and prints sent frames and published
 * views as JSON lines. The hooks set in build() turn a Sent frame, a presented call or an Active
 * view into a timed step, which later posts a frame or user action to an owner or drops its media.
 * Steps wait in timed_ by due time; run() lets both owners settle, fires due steps singly, and
 * otherwise moves the clock to the nearest deadline. Hooks and steps capture this and the sides by
 * reference, so a Duet must stay at one address.
 */
#include "call/owner/testing/duet.h"

#include "base/json.h"

namespace talvir::desktop::call::testing {
namespace {

// All in fake-clock milliseconds. The confirm delay counts from the start, the answer delay from
// the presentation, the hangup and loss delays from an Active view.
constexpr int64_t kDeliveryMs = 20;
constexpr int64_t kConfirmAtMs = 100;
constexpr int64_t kAnswerAfterMs = 1000;
constexpr int64_t kHangupAfterMs = 2000;
constexpr int64_t kLoseAfterMs = 2000;

// The core's tie-break on a simultaneous offer: the smaller participant id
// (then the smaller call id) gives way.
bool glare_for(const DuetSide& receiver, const DuetSide& sender, const CallIdBytes& incoming) {
  if (!receiver.service->active_call) return false;
  // Alice's id is all 0x0a and Bob's all 0x0b, so a crossing offer is flagged when it reaches
  // Alice and not when it reaches Bob.
  if (receiver.local.bytes() != sender.local.bytes()) return receiver.local.bytes() < sender.local.bytes();
  return incoming < *receiver.service->active_call;
}

}  // namespace

std::string duet_frame_line(int64_t t_ms, char side, const OutgoingSignal& sig, SendOutcome outcome) {
  JsonWriter w;
  w.begin_object().field("t", t_ms).field("side", std::string(1, side)).key("frame").begin_object();
  w.field("kind", signal_wire_name(sig.kind)).field("seq", sig.sequence).field("epoch", sig.media_epoch);
  w.field("outcome", send_outcome_name(outcome.kind));
  if (sig.kind == SignalKind::Ice) {
    // A payload that does not decode just leaves these fields out; the line is still printed.
    if (auto c = core::call::decode_candidates_payload(sig.payload))
      w.field("count", c->candidates.size()).field("end", c->end_of_candidates);
  }
  if (is_end_kind(sig.kind)) {
    if (auto code = core::call::decode_end_payload(sig.payload)) w.field("code", *code);
  }
  w.end_object().end_object();
  return w.take();
}

// The writer is emptied right after the key, with the object still open. The view is already
// serialized JSON, so it is appended as text and the last brace closes the object by hand.
std::string duet_view_line(int64_t t_ms, char side, const CallStateView& v) {
  JsonWriter w;
  w.begin_object().field("t", t_ms).field("side", std::string(1, side)).key("view");
  std::string head = w.take();
  return head + core::records::serialize_call_state(v) + "}";
}

Duet::Duet(DuetOptions options, Output out) : options_(options), out_(std::move(out)) {
  start_ = clock.mono();
  build(a, 'A', 0x0a);
  build(b, 'B', 0x0b);
  GroupId group = GroupId::from_bytes(Bytes(16, 0x61)).value();
  // Same group with the two participants swapped: each side sees the call from its own end and has
  // its own scope key.
  a.scope = core::call::new_call_scope(group, a.local, b.local);
  b.scope = core::call::new_call_scope(group, b.local, a.local);
  a.key = core::call::call_scope_key(*a.scope);
  b.key = core::call::call_scope_key(*b.scope);

  auto tap = [this](DuetSide& s) {
    after(0,
          [this, &s] { s.owner.handle->post_outgoing_requested(s.key, s.scope, peer(s).display_name, std::nullopt); });
    after(kConfirmAtMs, [&s] {
      // The id is read when the step fires, since the call it confirms exists only after the tap
      // has been handled.
      auto id = s.owner.handle->snapshot_call_state().call_id;
      s.owner.handle->post_action(CallOverlayAction::ConfirmOutgoing, id);
    });
  };
  tap(a);
  if (options_.simultaneous) tap(b);
  if (options_.b_busy) {
    after(0, [this] {
      // Another group gives B a call in a scope that A's offer does not belong to. No confirm step
      // is queued for this call.
      GroupId other = GroupId::from_bytes(Bytes(16, 0x62)).value();
      auto scope = core::call::new_call_scope(other, b.local, b.local);
      b.owner.handle->post_outgoing_requested(core::call::call_scope_key(*scope), scope, "Carol", std::nullopt);
    });
  }
}

void Duet::build(DuetSide& s, char name, uint8_t id_byte) {
  s.name = name;
  s.display_name = name == 'A' ? "Alice" : "Bob";
  s.local = ParticipantId::from_bytes(Bytes(16, id_byte)).value();
  s.service = std::make_shared<ScriptedCallService>(clock);
  s.media = std::make_shared<ScriptedMediaFactory>();
  s.platform = std::make_shared<RecordingPlatform>();
  s.sink = std::make_shared<RecordingSink>();
  s.owner = new_manual_call_owner(OwnerDeps{s.service, s.media, s.platform, s.sink, &clock, &rng_});

  // Both sides share grants_issued_, so the callee can validate a grant that the caller requested.
  // A second request for the same call restarts its lifetime.
  s.service->on_request_grant = [this](const CallIdBytes& id) {
    grants_issued_[id] = clock.mono();
    return std::optional<RealtimeGrant>(RealtimeGrant{"grant-duet", options_.grant_ttl_ms});
  };
  s.service->on_validate = [this](const CallIdBytes& id) -> std::optional<RealtimeGrant> {
    auto it = grants_issued_.find(id);
    if (it == grants_issued_.end()) return std::nullopt;
    auto used = std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - it->second).count();
    // With a lifetime of 60000, a check 1500 ms after issue leaves 58500. A used-up grant is
    // reported with 0 left, not as missing; the clamp stops a negative rest from becoming a huge
    // unsigned number.
    int64_t left = static_cast<int64_t>(options_.grant_ttl_ms) - used;
    return RealtimeGrant{"", static_cast<uint64_t>(std::max<int64_t>(left, 0))};
  };
  if (name == 'A' && options_.retry_after_ms) {
    s.service->on_send = [this, &s](const OutgoingSignal& sig, uint64_t) {
      // emplace succeeds only the first time a sequence number is seen, so the first attempt gets
      // RetryAfter and a resend under the same number is Sent.
      bool first = first_attempt_seen_.emplace(std::pair{s.name, sig.sequence}, true).second;
      return first ? SendOutcome::retry_after(*options_.retry_after_ms) : SendOutcome::sent();
    };
  }
  // Each attempt is printed, but only a Sent one travels: a frame retried once prints two lines
  // and arrives once.
  s.service->after_send = [this, &s](const ScopeHolder&, const SentSignal& sent) {
    emit(duet_frame_line(t_ms(), s.name, sent.signal, sent.outcome));
    if (sent.outcome.kind == SendOutcome::Kind::Sent) deliver(s, sent.signal);
  };
  s.media->configure = [this, &s](ScriptedMediaSession& m) {
    m.report_done = true;
    m.connect_when_both = true;
    m.reconnect = options_.reconnect;
    if (s.name == 'A') m.candidates_before_offer = options_.local_candidates;
  };
  s.platform->on_present = [this, &s](const CallIdBytes& id) {
    if (options_.no_answer) return;
    // Queued, not posted here, because this hook runs inside the owner's own call to
    // present_incoming.
    after(kAnswerAfterMs,
          [&s, id] { s.owner.handle->post_action(CallOverlayAction::AnswerIncoming, call_id_text(id)); });
  };
  s.sink->on_publish = [this, &s](const CallStateView& v) { on_view(s, v); };
}

void Duet::on_view(DuetSide& s, const CallStateView& v) {
  emit(duet_view_line(t_ms(), s.name, v));
  if (v.phase != static_cast<uint8_t>(CallPhase::Active)) return;
  // Each Active view outdates the hangup steps queued before it. With Active at 1200 and again at
  // 2000, the step at 3200 finds a newer generation and does nothing; the one at 4000 ends the
  // call.
  uint64_t generation = ++s.active_generation;
  // The lost flag limits this to one loss per side; otherwise each recovery to Active would queue
  // another.
  if (options_.lose == s.name && !s.lost) {
    s.lost = true;
    after(kLoseAfterMs, [&s] {
      if (auto m = s.media->last()) m->lose(false);
    });
  }
  if (options_.hangup == s.name) {
    after(kHangupAfterMs, [&s, generation, id = v.call_id] {
      auto now = s.owner.handle->snapshot_call_state();
      if (s.active_generation != generation || now.phase != static_cast<uint8_t>(CallPhase::Active)) return;
      s.owner.handle->post_action(CallOverlayAction::EndCurrent, id);
    });
  }
}

void Duet::deliver(DuetSide& from, const OutgoingSignal& sig) {
  // The signal is captured by value: the caller passes a reference into the service's sends
  // vector, which may reallocate before delivery.
  after(kDeliveryMs, [this, &from, sig] {
    DuetSide& to = peer(from);
    CallSignalEvent e;
    e.scope_key = to.key;
    e.scope = to.scope;
    e.peer_name = from.display_name;
    e.payload = sig.payload;
    e.call_id = sig.call_id;
    e.sequence = sig.sequence;
    e.media_epoch = sig.media_epoch;
    e.kind = sig.kind;
    e.received_at_ms = static_cast<uint64_t>(clock.wall_ms());
    // Judged on arrival, not at sending, so it depends on whether the receiver holds a claimed
    // call at that moment.
    e.glare = sig.kind == SignalKind::Offer && glare_for(to, from, sig.call_id);
    to.owner.handle->post_incoming_frame(std::move(e), nullptr);
  });
}

void Duet::after(int64_t ms, std::function<void()> f) {
  // The running number keeps steps due at the same time in the order they were queued, and keeps
  // keys unique so that emplace drops none.
  timed_.emplace(std::pair{clock.mono() + std::chrono::milliseconds(ms), ++order_}, std::move(f));
}

int64_t Duet::t_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - start_).count();
}

void Duet::emit(const std::string& line) {
  if (out_) out_(line);
}

bool Duet::quiet() const {
  return timed_.empty() && !a.owner.context->call() && !b.owner.context->call() &&
         a.owner.context->pending_delayed() == 0 && b.owner.context->pending_delayed() == 0;
}

void Duet::run(std::optional<int64_t> limit_ms) {
  for (;;) {
    bool progress = true;
    while (progress) {
      progress = false;
      // Both owners settle before the next scripted step, as each step is
      // a separate thread's post in the real program.
      for (bool busy = true; busy;) {
        // Both turns run before the results are combined; a direct || would skip B whenever A had
        // work.
        bool ran_a = a.owner.context->turn();
        bool ran_b = b.owner.context->turn();
        busy = ran_a || ran_b;
      }
      if (!timed_.empty() && timed_.begin()->first.first <= clock.mono()) {
        // Taken out of the map before it runs, so anything it queues through after() meets a queue
        // that no longer holds it.
        auto f = std::move(timed_.begin()->second);
        timed_.erase(timed_.begin());
        f();
        progress = true;
      }
    }
    if (quiet()) return;
    std::optional<MonoTime> next;
    auto consider = [&](std::optional<MonoTime> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (!timed_.empty()) consider(timed_.begin()->first.first);
    consider(a.owner.context->next_deadline());
    consider(b.owner.context->next_deadline());
    // A call may still be open here, but with no step or deadline left nothing could move it on.
    if (!next) return;
    // The limit counts from construction, not from this call to run(). The clock stays where it
    // is: with a limit of 5000 and the next deadline at 5200, it does not move to 5000.
    if (limit_ms && *next - start_ > std::chrono::milliseconds(*limit_ms)) return;
    if (*next > clock.mono())
      clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock.mono()));
  }
}

}  // namespace talvir::desktop::call::testing
