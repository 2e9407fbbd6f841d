/*
 * Runs call signals end to end between two devices in one process, joined by a test relay. A send
 * on one device stores the sealed signal and posts it; the tests then take the frame from the
 * relay, hand it to the other device's receiver and read the result from its event queue and its
 * durable records. Repeating a send with the same kind, call id and sequence continues the stored
 * signal instead of making a new one, and most of the retry checks rest on this. Relay faults are
 * injected before the send that is to meet them, and A's clock is moved by hand so that delays
 * come out exact.
 */
#include "core/signalling/call_signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "core/bridge/call/call_hpke.h"
#include "core/bridge/call/service.h"
#include "core/bridge/call/testing/recording_sink.h"
#include "core/bridge/inbox_step.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/queries.h"
#include "core/signalling/call_capability.h"
#include "core/signalling/handlers.h"
#include "core/signalling/testing/call_fixture.h"

namespace talvir::core {
namespace call_signals_test {

using namespace std::chrono_literals;
using call::CallFrameKind;
using call_testing::Device;
using tests::RelayEndpoint;
using tests::RelayFault;
namespace fe = failure_event;

// Ids differ in byte 15 alone, so the same n names the same call again and another n a different
// one.
call::CallIdBytes call_id(uint8_t n) {
  call::CallIdBytes c{};
  c.fill(0x40);
  c[15] = n;
  return c;
}

// Equal arguments give equal signals, payload included, which is what lets a test repeat a send.
// Kinds without a case below go out with an empty payload.
OutgoingCallSignal signal_of(CallFrameKind kind, const call::CallIdBytes& id, uint64_t sequence = 1) {
  OutgoingCallSignal s;
  s.call_id.assign(id.begin(), id.end());
  s.sequence = sequence;
  // Frame kinds count from 1 but the call media's kinds count from 0, so Offer goes in as 0.
  s.kind = static_cast<uint8_t>(static_cast<uint8_t>(kind) - 1);
  switch (kind) {
    case CallFrameKind::Offer: s.payload = *call::encode_offer_payload(to_bytes("grant"), "v=0\r\n", 0); break;
    case CallFrameKind::Answer: s.payload = *call::encode_answer_payload("v=0\r\n"); break;
    case CallFrameKind::Candidates: s.payload = *call::encode_candidates_payload({}, true); break;
    case CallFrameKind::Hangup: s.payload = call::encode_end_payload(0); break;
    default: break;
  }
  return s;
}

// Answers compare with their delay as well as their code, so a test that cares only about the
// outcome compares `.code` instead.
constexpr SignalAnswer kSent{kSignalSent, 0};
constexpr SignalAnswer kFailed{kSignalFailed, 0};
SignalAnswer retry_in(uint64_t ms) { return {kSignalRetry, ms}; }

class CallSignalTest : public call_testing::TwoDeviceTest {
 protected:
  void SetUp() override {
    TwoDeviceTest::SetUp();
    // A fatal assertion in the base only leaves the base's own SetUp; without this check the lines
    // below would use devices that were never made.
    if (HasFatalFailure()) return;
    // Signals are sealed for the peer's verified key, so both sides publish theirs before any test
    // sends.
    ASSERT_TRUE(publish_call_capability(*a_.b));
    ASSERT_TRUE(publish_call_capability(*b_.b));
    enable_calls(*a_.b);
    enable_calls(*b_.b);
    // A scope belongs to one device and names the other as its peer, so each direction needs its
    // own.
    a_scope_ = scope_of(a_, b_);
    b_scope_ = scope_of(b_, a_);
  }

  bool claim(Device& d, const call::CallScopeRef& scope, const call::CallIdBytes& id) {
    return claim_call_slot(*d.b, scope, id);
  }
  SignalAnswer send(Device& d, const call::CallScopeRef& scope, CallFrameKind kind, const call::CallIdBytes& id,
                    uint64_t ttl_ms = 30'000, uint64_t sequence = 1) {
    return send_call_signal_entry(*d.b, scope, signal_of(kind, id, sequence), ttl_ms);
  }

  // The kind-12 items the relay holds for the device that it has not been
  // handed yet. Until the inbox pass routes kind-12 items itself, the test
  // takes them from the relay and hands them to the receiver as the pass would.
  std::vector<Bytes> fresh_frames(const Device& d) {
    // `handed_` keeps, per mailbox, how many frames were seen: with 3 at the relay and 1 seen, the
    // last 2 are returned and the count becomes 3. The min keeps the start inside the list should
    // the relay hold fewer than before.
    auto all = relay_->frames(d.mailbox);
    size_t& seen = handed_[d.mailbox];
    std::vector<Bytes> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end());
    seen = all.size();
    return out;
  }
  size_t deliver(Device& d) {
    auto frames = fresh_frames(d);
    for (const Bytes& f : frames) hand(d, f);
    return frames.size();
  }
  InboxStep hand(Device& d, ByteView frame) {
    // An empty frame counts as kind 0, so it fails the check without being read. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    EXPECT_EQ(frame.empty() ? 0 : frame[0], 12);
    // Inside the pass's own span, as the receiver runs it.
    fe::ScopedSpan pass(fe::trace_begin(fe::FailureStage::background_tick));
    return receive_call_signal(*d.b, frame, state::InboxAck{});
  }

  // A failed read comes back as an empty list, just like an empty store.
  std::vector<mls::IncomingRecord> incoming(Device& d) {
    auto r = d.b->mls->with([](mls::MlsEngine& e) { return e.incoming_read(); });
    return r.ok() ? std::move(r).value() : std::vector<mls::IncomingRecord>{};
  }
  std::vector<mls::OutboundRecord> outbound(Device& d) {
    auto r = d.b->mls->with([](mls::MlsEngine& e) { return e.outbound_read(); });
    return r.ok() ? std::move(r).value() : std::vector<mls::OutboundRecord>{};
  }
  // Finds the first stored record whose packet decodes as a call frame of this kind. The call id
  // is not compared, so a test with several calls must not rely on it to tell their records apart.
  std::optional<mls::OutboundRecord> outbound_of(Device& d, CallFrameKind kind) {
    for (auto& r : outbound(d)) {
      auto p = messaging::decode_call_frame(r.ciphertext);
      if (p.ok() && p->kind == static_cast<uint8_t>(kind)) return r;
    }
    return std::nullopt;
  }
  // Drains the queue without waiting and acknowledges every event it takes, which also deletes the
  // durable records behind the frames. Use `queued()` or `incoming()` first when a test needs to
  // see them. Events of other types are acknowledged but not returned.
  std::vector<call::FrameEvent> take_frames(Device& d) {
    std::vector<call::FrameEvent> out;
    while (auto e = d.b->calls.wait_call_event_capped(0, d.b->calls_enabled.load())) {
      if (auto* f = std::get_if<call::FrameEvent>(&e->body)) out.push_back(*f);
      // This is the number of the queue's event, not the sequence of the signal inside it. A
      // refused acknowledgement ends the loop.
      if (!ack_call_event(*d.b, e->sequence)) break;
    }
    return out;
  }

  // Drops the core and opens it again over the same folder.
  void restart(Device& d, const Clock* clock) {
    // Both are copied first because the assignment below replaces the whole device.
    const ParticipantId pid = d.pid;
    const std::string mailbox = d.mailbox;
    // The old core must be gone before the new one opens the same folder. What was only in memory
    // goes with it: the caller has to enable calls, fetch a scope and claim the slot again where
    // it needs them.
    d.b.reset();
    d = make_device(d.dir.filename().string(), clock);
    d.pid = pid;
    d.mailbox = mailbox;
    register_group(d, group_, pid);
  }

  // Moves A's clock only; B runs on the system clock.
  void advance(std::chrono::milliseconds d) { a_clock_.advance(d); }

  call::CallScopeRef a_scope_, b_scope_;
  std::map<std::string, size_t> handed_;
};

TEST_F(CallSignalTest, OfferBecomesOneFrameEventAndTheAckDeletesItsRecord) {
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), kSent);
  auto frames = fresh_frames(b_);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<inbox_step::Item>(hand(b_, frames[0])));
  // The same item handed over twice is answered alike both times but leaves one record and one
  // event.
  EXPECT_TRUE(std::holds_alternative<inbox_step::Item>(hand(b_, frames[0])));
  EXPECT_EQ(b_.b->calls.queued(), 1u);
  EXPECT_EQ(incoming(b_).size(), 1u);

  auto waited = b_.b->calls.wait_call_event_capped(0, true);
  ASSERT_TRUE(waited);
  auto* ev = std::get_if<call::FrameEvent>(&waited->body);
  ASSERT_TRUE(ev);
  const OutgoingCallSignal sent = signal_of(CallFrameKind::Offer, call_id(1));
  EXPECT_EQ(ev->signal.payload, sent.payload);
  EXPECT_EQ(ev->signal.kind, 0);
  EXPECT_EQ(ev->signal.peer_id, b_.pid.to_vec());
  EXPECT_EQ(ev->peer_name, group_feed_temp_label(state::EntityKind::Group, 1));
  // B has no Offer of its own under way, so nothing crosses.
  EXPECT_FALSE(ev->glare);
  EXPECT_TRUE(ev->scope->same_ids(*b_scope_));

  EXPECT_TRUE(ack_call_event(*b_.b, waited->sequence));
  EXPECT_TRUE(incoming(b_).empty());
  // The item comes again after the ack: it is known no more, so it is queued.
  hand(b_, frames[0]);
  EXPECT_EQ(b_.b->calls.queued(), 1u);
}

TEST_F(CallSignalTest, StoredFrameIsQueuedOnceAtEnableCallsAfterARestart) {
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  ASSERT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), kSent);
  ASSERT_EQ(deliver(b_), 1u);
  ASSERT_EQ(b_.b->calls.queued(), 1u);
  // B goes before the ack, and the new core has not started its calls.
  restart(b_, &SystemClock::instance());
  // The record outlived the restart but the queue did not, and nothing is queued from the store
  // until calls are enabled.
  EXPECT_EQ(b_.b->calls.queued(), 0u);
  ASSERT_EQ(incoming(b_).size(), 1u);
  // Read straight from the relay, since `fresh_frames` already counts this frame as handed over.
  hand(b_, relay_->frames(b_.mailbox)[0]);
  EXPECT_EQ(b_.b->calls.queued(), 0u);
  EXPECT_EQ(incoming(b_).size(), 1u);
  // A frame that arrives before the call media start is kept, not queued.
  ASSERT_EQ(send(a_, a_scope_, CallFrameKind::Candidates, call_id(1), 30'000, 2), kSent);
  ASSERT_EQ(deliver(b_), 1u);
  EXPECT_EQ(b_.b->calls.queued(), 0u);
  EXPECT_EQ(incoming(b_).size(), 2u);
  enable_calls(*b_.b);
  // The second call must add nothing: two stored frames give two events, not four.
  enable_calls(*b_.b);
  auto events = take_frames(b_);
  ASSERT_EQ(events.size(), 2u);
  // Collected in a set because the order in which stored frames are queued is not part of this
  // check.
  std::set<uint64_t> sequences;
  for (const auto& e : events) sequences.insert(e.signal.sequence);
  EXPECT_EQ(sequences, (std::set<uint64_t>{1, 2}));
  EXPECT_TRUE(incoming(b_).empty());
}

TEST_F(CallSignalTest, RelayAdviceAndTheCoreOwnDelays) {
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  relay_->inject(RelayEndpoint::Outbox, RelayFault::with_status(503, "2"));
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), retry_in(2000));
  const size_t posts = relay_->count(RelayEndpoint::Outbox);
  advance(500ms);
  // Asking early does not post. It answers with what is left of the relay's advice: 2000 - 500 =
  // 1500 ms.
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), retry_in(1500));
  EXPECT_EQ(relay_->count(RelayEndpoint::Outbox), posts);
  advance(1500ms);
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), kSent);
  // Once accepted, a repeat is answered from the record, so the two sends here add one post in
  // all.
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), kSent);
  EXPECT_EQ(relay_->count(RelayEndpoint::Outbox), posts + 1);
  EXPECT_EQ(relay_->frames(b_.mailbox).size(), 1u);

  // Advice that reaches past the signal's lifetime ends it.
  relay_->inject(RelayEndpoint::Outbox, RelayFault::with_status(503, "2"));
  // The advised 2000 ms lies beyond the 1500 ms lifetime, so the signal fails at once instead of
  // promising a retry that could not happen.
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Candidates, call_id(1), 1'500), kFailed);
}

// The three posts fall at 0, 120 and 480 ms. A send that comes between them only reports the wait,
// which is why five sends make three posts.
TEST_F(CallSignalTest, TransportFailuresGiveThreeAttempts120And360MsApart) {
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  relay_->inject(RelayEndpoint::Outbox, RelayFault::drop(), 3);
  // A dropped connection is answered with delay 0, but the record still holds the next attempt
  // back by 120 ms, as the following send shows.
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), retry_in(0));
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)).code, kSignalRetry);
  advance(120ms);
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), retry_in(0));
  advance(300ms);
  // 300 ms of the 360 ms gap have passed, so 60 ms remain.
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), retry_in(60));
  advance(60ms);
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), kFailed);
  EXPECT_EQ(relay_->count(RelayEndpoint::Outbox), 3u);
  auto stored = outbound_of(a_, CallFrameKind::Offer);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->retry.attempts, 3);
  EXPECT_TRUE(stored->retry.rejected);
  // The stored rejection is final: later sends fail without another post.
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), kFailed);
  EXPECT_EQ(relay_->count(RelayEndpoint::Outbox), 3u);
}

TEST_F(CallSignalTest, LifetimeIsTheTtlCappedAtSixtySeconds) {
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  // A zero lifetime fails before anything is stored.
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1), 0), kFailed);
  EXPECT_TRUE(outbound(a_).empty());
  const uint64_t now = call::now_unix_ms(a_clock_);
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1), 90'000), kSent);
  auto stored = outbound_of(a_, CallFrameKind::Offer);
  ASSERT_TRUE(stored);
  // The 90 s asked for are cut to 60 s, and the expiry is kept in whole seconds, rounded down:
  // with now = 1,000,400 ms it is 1,060,400 / 1000 = 1060.
  EXPECT_EQ(stored->expires_at, (now + 60'000) / 1000);
  EXPECT_EQ(stored->recipients, mls::recipient_pairs({b_.mailbox}));
  EXPECT_EQ(stored->grant, to_bytes("grant"));
  EXPECT_TRUE(stored->retry.accepted);
  EXPECT_TRUE(stored->retry.require_current_attempt);
}

TEST_F(CallSignalTest, OneTokenRefreshPerSignalAlsoAcrossARestart) {
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  // Both faults are met within one send: the first post gets the 401, the token is refreshed, and
  // the one repeat gets the 503. Hence two posts for a single answer.
  relay_->inject(RelayEndpoint::Outbox, RelayFault::with_status(401));
  relay_->inject(RelayEndpoint::Outbox, RelayFault::with_status(503, "1"));
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), retry_in(1000));
  EXPECT_EQ(relay_->count(RelayEndpoint::Outbox), 2u);
  auto stored = outbound_of(a_, CallFrameKind::Offer);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->retry.refresh_used);

  restart(a_, &a_clock_);
  enable_calls(*a_.b);
  a_scope_ = scope_of(a_, b_);
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  advance(1000ms);
  relay_->inject(RelayEndpoint::Outbox, RelayFault::with_status(401));
  // The spent refresh was stored with the record, so after the restart a second 401 ends the
  // signal with one more post and no repeat.
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), kFailed);
  EXPECT_EQ(relay_->count(RelayEndpoint::Outbox), 3u);
}

TEST_F(CallSignalTest, RepeatPostsTheStoredPacketAndAChangedPeerKeyIsGone) {
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  relay_->inject(RelayEndpoint::Outbox, RelayFault::with_status(503));
  ASSERT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)).code, kSignalRetry);
  auto stored = outbound_of(a_, CallFrameKind::Offer);
  ASSERT_TRUE(stored);
  advance(120ms);
  ASSERT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), kSent);
  ASSERT_EQ(relay_->frames(b_.mailbox).size(), 1u);
  // A repeat posts the stored bytes as they are; the signal is not sealed again.
  EXPECT_EQ(relay_->frames(b_.mailbox)[0], stored->ciphertext);

  relay_->inject(RelayEndpoint::Outbox, RelayFault::with_status(503));
  ASSERT_EQ(send(a_, a_scope_, CallFrameKind::Candidates, call_id(1)).code, kSignalRetry);
  // B changes its key between two attempts. The stored packet was sealed for the old key, so the
  // retry fails instead of posting it, and the relay still holds only the Offer.
  auto fresh = call::generate_call_hpke_key_pair();
  ASSERT_TRUE(b_.b->mls->with(
      [&](mls::MlsEngine& e) { return e.call_hpke_save(group_, fresh.secret_key, fresh.public_key).ok(); }));
  ASSERT_TRUE(publish_call_capability(*b_.b));
  advance(120ms);
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Candidates, call_id(1)), kFailed);
  EXPECT_EQ(relay_->frames(b_.mailbox).size(), 1u);
}

TEST_F(CallSignalTest, SignalsOfACallThatIsNotActiveFail) {
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  struct Case {
    CallFrameKind kind;
    call::CallIdBytes id;
    SignalAnswer want;
  };
  // Call 1 holds the slot. Signals of call 2 are refused, except the Hangup: it ends a call and so
  // may go out without the slot.
  const Case cases[] = {
      {CallFrameKind::Offer, call_id(2), kFailed},  {CallFrameKind::Candidates, call_id(2), kFailed},
      {CallFrameKind::Answer, call_id(2), kFailed}, {CallFrameKind::Hangup, call_id(2), kSent},
      {CallFrameKind::Offer, call_id(1), kSent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    EXPECT_EQ(send(a_, a_scope_, c.kind, c.id), c.want);
  }
  // The Hangup of call 2 and the Offer of call 1; the refused signals left no record.
  EXPECT_EQ(outbound(a_).size(), 2u);

  // Sequence 9 is new, so neither answer below can come from the Offer already sent.
  OutgoingCallSignal short_id = signal_of(CallFrameKind::Offer, call_id(1), 9);
  short_id.call_id.pop_back();
  EXPECT_EQ(send_call_signal_entry(*a_.b, a_scope_, short_id, 30'000), kFailed);
  EXPECT_EQ(send_call_signal_entry(*a_.b, nullptr, signal_of(CallFrameKind::Offer, call_id(1), 9), 30'000), kFailed);
  EXPECT_EQ(outbound(a_).size(), 2u);
}

TEST_F(CallSignalTest, NothingIsSentBeforeCallsAreEnabledOrWhileCallMutexIsHeld) {
  // SetUp has enabled calls on A already; only a new core brings back the state before that.
  restart(a_, &a_clock_);
  a_scope_ = scope_of(a_, b_);
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), kFailed);
  enable_calls(*a_.b);
  {
    std::lock_guard<std::mutex> held(a_.b->call_mutex);
    std::optional<SignalAnswer> answer;
    // The send needs its own thread because trying a std::mutex that the same thread holds is
    // undefined. Joining inside the block keeps the mutex held for the whole send.
    std::thread t([&] { answer = send(a_, a_scope_, CallFrameKind::Offer, call_id(1)); });
    t.join();
    EXPECT_EQ(answer, retry_in(120));
  }
  EXPECT_TRUE(outbound(a_).empty());
  EXPECT_EQ(relay_->count(RelayEndpoint::Outbox), 0u);
}

TEST_F(CallSignalTest, AfterReleaseTheTickDeliversTheHangupButNotTheAnswer) {
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  relay_->inject(RelayEndpoint::Outbox, RelayFault::drop(), 2);
  ASSERT_EQ(send(a_, a_scope_, CallFrameKind::Answer, call_id(1)), retry_in(0));
  ASSERT_EQ(send(a_, a_scope_, CallFrameKind::Hangup, call_id(1)), retry_in(0));
  // Naming another call reports false and leaves the slot with call 1, as the next line shows.
  EXPECT_FALSE(release_call_slot(*a_.b, a_scope_, call_id(2)));
  EXPECT_TRUE(release_call_slot(*a_.b, a_scope_, call_id(1)));
  EXPECT_FALSE(release_call_slot(*a_.b, a_scope_, call_id(1)));
  EXPECT_FALSE(outbound_of(a_, CallFrameKind::Answer));
  // Makes the Hangup's second attempt due, so the tick below may post it.
  advance(120ms);
  // The Answer's in-memory state is stopped as well.
  EXPECT_EQ(send(a_, a_scope_, CallFrameKind::Answer, call_id(1)), kFailed);
  run_call_tick(*a_.b);
  ASSERT_EQ(deliver(b_), 1u);
  auto events = take_frames(b_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].signal.kind, static_cast<uint8_t>(CallFrameKind::Hangup) - 1);
  auto hangup = outbound_of(a_, CallFrameKind::Hangup);
  ASSERT_TRUE(hangup);
  EXPECT_TRUE(hangup->retry.accepted);
  // Accepted: never posted again; gone at the first tick after its expiry.
  run_call_tick(*a_.b);
  EXPECT_EQ(deliver(b_), 0u);
  // Past the 30 s lifetime of the Hangup.
  advance(31s);
  run_call_tick(*a_.b);
  EXPECT_TRUE(outbound(a_).empty());
}

TEST_F(CallSignalTest, TickRetiresWhatCanNoLongerMatter) {
  // Each change makes the waiting Answer pointless in another way. PeerDeparted stays last because
  // B's removal from the group is not undone, while the erased group is registered again at the
  // end of its round.
  enum class Change { SlotCleared, GroupRemoved, PeerDeparted };
  for (Change change : {Change::SlotCleared, Change::GroupRemoved, Change::PeerDeparted}) {
    SCOPED_TRACE(static_cast<int>(change));
    // Each round is a call of its own, as the call media would make it.
    const call::CallIdBytes id = call_id(static_cast<uint8_t>(10 + static_cast<int>(change)));
    // Fetched anew in each round, because a slot cannot be claimed with a scope that an earlier
    // change has ended.
    a_scope_ = scope_of(a_, b_);
    ASSERT_TRUE(claim(a_, a_scope_, id));
    relay_->inject(RelayEndpoint::Outbox, RelayFault::drop());
    ASSERT_EQ(send(a_, a_scope_, CallFrameKind::Answer, id), retry_in(0));
    ASSERT_TRUE(outbound_of(a_, CallFrameKind::Answer));
    // The retry is now due, so an empty relay below means that the tick dropped the Answer, not
    // that it was still waiting.
    advance(120ms);
    switch (change) {
      case Change::SlotCleared: a_.b->calls.queue_scope_destroyed(group_, b_.pid); break;
      case Change::GroupRemoved: a_.b->registry.entities.with([&](state::EntityMap& m) { m.erase(group_); }); break;
      case Change::PeerDeparted: {
        auto commit = a_.b->mls->with([&](mls::MlsEngine& e) { return e.remove_member_commit(group_, b_.pid); });
        ASSERT_TRUE(commit.ok());
        ASSERT_TRUE(a_.b->mls->with([&](mls::MlsEngine& e) { return e.apply_pending_commit(group_).ok(); }));
        break;
      }
    }
    run_call_tick(*a_.b);
    EXPECT_TRUE(outbound(a_).empty());
    EXPECT_EQ(deliver(b_), 0u);
    release_call_slot(*a_.b, a_scope_, id);
    if (change == Change::GroupRemoved) register_group(a_, group_, a_.pid);
  }
}

TEST_F(CallSignalTest, TickLeavesRecordsItMustNotSend) {
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  relay_->inject(RelayEndpoint::Outbox, RelayFault::drop());
  ASSERT_EQ(send(a_, a_scope_, CallFrameKind::Hangup, call_id(1)), retry_in(0));
  auto hangup = outbound_of(a_, CallFrameKind::Hangup);
  ASSERT_TRUE(hangup);
  const size_t posts = relay_->count(RelayEndpoint::Outbox);
  // The same packet under a second key, for two recipients; and the first
  // with its three attempts used.
  mls::OutboundDelivery twice{std::string(64, 'b'), group_, hangup->sequence,
                              hangup->expires_at,   {},     {b_.mailbox, a_.mailbox}};
  mls::OutboundRetry used = hangup->retry;
  used.attempts = 3;
  // With the rejection flag clear, only the attempt count can keep this record from being sent.
  used.rejected = false;
  ASSERT_TRUE(a_.b->mls->with([&](mls::MlsEngine& e) {
    return e.opaque_outbound(twice, hangup->ciphertext).ok() && e.outbound_progress(hangup->delivery_key, used).ok();
  }));
  // Not a call frame at all: never touched.
  mls::OutboundDelivery other{std::string(64, 'c'), group_, 1, 1, {}, {b_.mailbox}};
  ASSERT_TRUE(a_.b->mls->with([&](mls::MlsEngine& e) { return e.opaque_outbound(other, Bytes{2, 1, 2, 3}).ok(); }));
  // Longer than either retry gap, so no record is held back by its delay.
  advance(1s);

  // Unreachable: nothing sent, nothing retired, also once expired.
  const int64_t t0 = a_clock_.wall_ms();
  a_.b->conn.mark_offline(a_clock_.mono(), 0.0);
  // 41 s after the send, beyond the 30 s lifetime. While offline the tick must leave even expired
  // records alone.
  a_clock_.set_wall_ms(t0 + 40'000);
  run_call_tick(*a_.b);
  EXPECT_EQ(outbound(a_).size(), 3u);
  EXPECT_EQ(relay_->count(RelayEndpoint::Outbox), posts);
  a_.b->conn.mark_online(a_clock_.mono());

  // Back before the expiry and online again: the records are alive and due, yet the one has two
  // recipients and the other no attempts left.
  a_clock_.set_wall_ms(t0);
  run_call_tick(*a_.b);
  EXPECT_EQ(outbound(a_).size(), 3u);
  EXPECT_EQ(relay_->count(RelayEndpoint::Outbox), posts);
  a_clock_.set_wall_ms(t0 + 40'000);
  run_call_tick(*a_.b);
  // Online and expired, both call records go. The foreign one stays although its own expiry, 1, is
  // long past.
  ASSERT_EQ(outbound(a_).size(), 1u);
  EXPECT_EQ(outbound(a_)[0].delivery_key, other.delivery_key);
}

TEST_F(CallSignalTest, CrossingOffersGiveGlareToTheHigherId) {
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  ASSERT_TRUE(claim(b_, b_scope_, call_id(2)));
  ASSERT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), kSent);
  ASSERT_EQ(send(b_, b_scope_, CallFrameKind::Offer, call_id(2)), kSent);
  // Both Offers are posted before either is delivered, so each side receives the other's while its
  // own is out.
  ASSERT_EQ(deliver(a_), 1u);
  ASSERT_EQ(deliver(b_), 1u);
  auto at_a = take_frames(a_);
  auto at_b = take_frames(b_);
  ASSERT_EQ(at_a.size(), 1u);
  ASSERT_EQ(at_b.size(), 1u);
  // Which id is higher is worked out here, not assumed. Exactly one side may see glare: with A
  // higher, B's Offer arrives at A marked and A's Offer arrives at B unmarked.
  const bool a_higher = b_.pid < a_.pid;
  EXPECT_EQ(at_a[0].glare, a_higher);
  EXPECT_EQ(at_b[0].glare, !a_higher);
  EXPECT_TRUE(glare_wins(b_.pid, a_.pid) == a_higher);
}

// B sends on the system clock; A receives on its own clock, set around the
// packet's expiry second.
TEST_F(CallSignalTest, ExpirySecondIsStillAcceptedTheNextIsNot) {
  call::testing::InstalledSink installed;
  ASSERT_TRUE(claim(b_, b_scope_, call_id(3)));
  ASSERT_EQ(send(b_, b_scope_, CallFrameKind::Offer, call_id(3), 30'000, 1), kSent);
  ASSERT_EQ(send(b_, b_scope_, CallFrameKind::Candidates, call_id(3), 30'000, 2), kSent);
  auto frames = fresh_frames(a_);
  ASSERT_EQ(frames.size(), 2u);
  struct Case {
    int64_t after_expiry_ms;
    size_t events;
  };
  // The expiry is a whole second and holds to its end: for expiry 1000 a clock of 1,000,999 ms
  // still accepts and 1,001,000 ms does not. Each case uses its own frame, so the second is not
  // refused as a repeat.
  const Case cases[] = {{999, 1}, {1000, 0}};
  for (size_t i = 0; i < 2; ++i) {
    auto p = messaging::decode_call_frame(frames[i]);
    ASSERT_TRUE(p.ok());
    a_clock_.set_wall_ms(static_cast<int64_t>(p->expires_at) * 1000 + cases[i].after_expiry_ms);
    installed.sink->events.clear();
    hand(a_, frames[i]);
    EXPECT_EQ(take_frames(a_).size(), cases[i].events);
    // Empty in both cases, for different reasons: the accepted frame's record went with its
    // acknowledgement, the expired frame was never kept.
    EXPECT_TRUE(incoming(a_).empty());
    const bool expired = std::any_of(installed.sink->events.begin(), installed.sink->events.end(), [](const auto& e) {
      return e.reason == fe::FailureReason::call_expired && e.cls == fe::FailureClass::network;
    });
    EXPECT_EQ(expired, cases[i].events == 0);
  }
}

TEST_F(CallSignalTest, ForgedOrMisaddressedPacketsOpenNothingAndKeepNothing) {
  call::testing::InstalledSink installed;
  ASSERT_TRUE(claim(a_, a_scope_, call_id(1)));
  ASSERT_EQ(send(a_, a_scope_, CallFrameKind::Offer, call_id(1)), kSent);
  const Bytes good = relay_->frames(b_.mailbox)[0];
  auto packet = messaging::decode_call_frame(good);
  ASSERT_TRUE(packet.ok());
  // Changes one field of a good packet and encodes it again, so the frame still parses and the
  // refusal must come from the checks on its contents. Only the last case, cut by one byte, is
  // broken as a frame.
  auto reframed = [&](auto change) {
    call::CallPacket p = packet.value();
    change(p);
    return messaging::encode_call_frame(p).value();
  };
  const Bytes cases[] = {
      reframed([](call::CallPacket& p) { p.signature[3] ^= 1; }),
      reframed([](call::CallPacket& p) { p.sealed[40] ^= 1; }),
      reframed([](call::CallPacket& p) { p.key_id[0] ^= 1; }),
      reframed([](call::CallPacket& p) { p.sequence += 1; }),
      reframed([&](call::CallPacket& p) { p.recipient = a_.pid; }),
      reframed([&](call::CallPacket& p) { p.sender = b_.pid; }),
      Bytes(good.begin(), good.end() - 1),
  };
  for (const Bytes& frame : cases) {
    // Cleared per case, so that the rejection found below belongs to this frame.
    installed.sink->events.clear();
    // A refused packet gives the same step as a good one; the difference shows only in the store,
    // the queue and the reported failure.
    EXPECT_TRUE(std::holds_alternative<inbox_step::Item>(hand(b_, frame)));
    EXPECT_TRUE(incoming(b_).empty());
    EXPECT_EQ(b_.b->calls.queued(), 0u);
    const bool rejected = std::any_of(installed.sink->events.begin(), installed.sink->events.end(), [](const auto& e) {
      return e.reason == fe::FailureReason::rejected && e.cls == fe::FailureClass::protocol;
    });
    EXPECT_TRUE(rejected);
  }
  // A's own packet handed back to A: addressed to another participant.
  hand(a_, good);
  EXPECT_TRUE(incoming(a_).empty());
  EXPECT_EQ(a_.b->calls.queued(), 0u);
}

TEST_F(CallSignalTest, AcceptCallFrameAnswers) {
  call::CallFrame f;
  f.kind = CallFrameKind::Ringing;
  f.call_id = call_id(1);
  f.sequence = 1;
  f.recipient = b_.pid;
  const Bytes to_b = call::frame_call_signal(f).value();
  f.recipient = a_.pid;
  const Bytes to_a = call::frame_call_signal(f).value();
  const std::string key(64, 'd');
  struct Case {
    ParticipantId sender;
    Bytes bytes;
    uint8_t want;
  };
  // 0 means the bytes are not a call frame, 1 a call frame that is refused, 2 one that is taken.
  // The first 20 bytes of a frame already count as a call frame, hence 1 and not 0.
  const Case cases[] = {
      {a_.pid, to_bytes("plain chat text"), 0},
      {a_.pid, Bytes(to_b.begin(), to_b.begin() + 20), 1},
      {b_.pid, to_b, 1},  // from oneself
      {a_.pid, to_a, 1},  // to another participant
      {test_ids::tagged<ParticipantId>(0x70, 9), to_b, 1},
      {a_.pid, to_b, 2},
      {a_.pid, to_b, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(accept_call_frame(*b_.b, group_, c.sender, c.bytes, key), c.want);
  // The last two cases are the same frame under the same key: both are answered 2, but it is
  // queued once.
  EXPECT_EQ(b_.b->calls.queued(), 1u);
  // The frame just taken in `group_` is refused under another group id.
  EXPECT_EQ(accept_call_frame(*b_.b, call_testing::gid(9), a_.pid, to_b, key), 1);
}

}  // namespace call_signals_test
}  // namespace talvir::core
