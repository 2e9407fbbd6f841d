/*
 * Tests the start sequence, the event thread and the capability thread, mostly on fake clocks
 * whose sleeps cost no real time. The start tests use a scripted core and owner and log the order
 * of the steps. The event tests queue events in a real bridge created without its threads and run
 * passes by hand, so its queue length shows what was acknowledged. One of them runs the loop on a
 * thread of its own with a stepped clock, to hold the owner's answer back past the deadline. The
 * capability tests compare the exact times of publishing.
 */
#include "call/runtime/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "base/rng.h"
#include "base/testing/stepped_clock.h"
#include "call/owner/testing/scripted.h"
#include "core/bridge/call/frames.h"
#include "core/routing/routing.h"
#include "core/signalling/call_signals.h"
#include "desktop/commands/cmd_services.h"
#include "desktop/platform/testing/test_bus.h"
#include "desktop/testing/test_fixture.h"

namespace talvir::desktop::call {
namespace runtime_test {

using namespace std::chrono_literals;
using desktop::testing::eventually;

// The core as the watcher and the capability thread see it, every answer a
// function of the fake clock.
class FakeCore final : public RuntimeCore {
 public:
  // Holds the clock by reference, so the clock must outlive this core. Times are recorded relative
  // to the moment of construction.
  explicit FakeCore(const FakeClock& c) : clock(c), start(c.mono()) {}
  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.mono() - start);
  }

  bool running() override { return is_running; }
  View view() override {
    ++views;
    // Runs before the answer is made, so a test can inspect the state at each attempt or request a
    // stop from inside a pass.
    if (on_view) on_view();
    // Consent turns true by itself once `consent_after` has elapsed; with no `memberships`
    // function the count is 0.
    return View{since_start() >= consent_after, persistence, memberships ? memberships(since_start()) : 0};
  }
  void enable_calls() override {
    enabled_at.push_back(since_start());
    if (on_enable) on_enable();
  }
  std::optional<core::call::WaitedEvent> wait_event(uint64_t) override { return std::nullopt; }
  bool ack(uint64_t) override { return false; }
  bool publish_capability() override {
    published_at.push_back(since_start());
    // Without a script each publish succeeds.
    return publish_ok ? publish_ok(since_start()) : true;
  }

  const FakeClock& clock;
  MonoTime start;
  bool is_running = true;
  bool persistence = true;
  std::chrono::milliseconds consent_after{0};
  std::function<size_t(std::chrono::milliseconds)> memberships;
  std::function<bool(std::chrono::milliseconds)> publish_ok;
  std::function<void()> on_view;
  std::function<void()> on_enable;
  int views = 0;
  std::vector<std::chrono::milliseconds> enabled_at;
  std::vector<std::chrono::milliseconds> published_at;
};

// An owner with scripted handles and no thread; the test turns it.
struct ScriptedOwner {
  // Members are initialised in the order they are declared, not as listed here. `owner` has to
  // stay the last member, because its initialiser passes on the generator and the handles declared
  // above it.
  explicit ScriptedOwner(FakeClock& clock)
      : service(std::make_shared<testing::ScriptedCallService>(clock)),
        owner(new_manual_call_owner(OwnerDeps{service, media, platform, sink, &clock, &rng})) {}
  FakeRng rng{5};
  std::shared_ptr<testing::ScriptedCallService> service;
  std::shared_ptr<testing::ScriptedMediaFactory> media = std::make_shared<testing::ScriptedMediaFactory>();
  std::shared_ptr<testing::RecordingPlatform> platform = std::make_shared<testing::RecordingPlatform>();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  ManualCallOwner owner;
};

// A start whose build, enable and thread steps only write to `log`, so a test can compare their
// order and see that a refused attempt did none of them.
class CallRuntimeStart : public ::testing::Test {
 protected:
  CallRuntimeStart() {
    app.states().manage(slot);
    parts.core = core;
    parts.build = [this] {
      log.push_back("build");
      owners.push_back(std::make_unique<ScriptedOwner>(clock));
      // With no platform, start_call_threads skips the step that hands it the owner.
      return CallRuntimeBuilt{owners.back()->owner.handle, nullptr};
    };
    parts.start_threads = [this](std::shared_ptr<CallOwnerHandle> o) {
      log.push_back("threads");
      // The threads must get the same handle that the build returned.
      EXPECT_EQ(o, owners.back()->owner.handle);
    };
    core->on_enable = [this] {
      log.push_back("enable");
      EXPECT_TRUE(slot->owner()) << "the owner is in the slot before calls are enabled";
    };
  }

  // Declared before `core`, whose initialiser takes it.
  FakeClock clock;
  test::FakeApp app;
  std::shared_ptr<CallSlot> slot = std::make_shared<CallSlot>();
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>(clock);
  CallRuntimeParts parts;
  std::vector<std::string> log;
  std::vector<std::unique_ptr<ScriptedOwner>> owners;
};

// Attempts fall at 0, 2, 4 and 6 s. Consent comes at 5 s, so the first three fail and the one at 6
// s starts the runtime, inside the 5 to 7 s window checked below.
TEST_F(CallRuntimeStart, NothingRunsBeforeConsentAndTheRuntimeStartsWithinTwoSecondsAfter) {
  core->consent_after = 5s;
  const std::string id(32, 'a');
  int checked = 0;
  core->on_view = [&] {
    // The attempt that finds consent also calls this hook, but the slot checks hold only for those
    // before it.
    if (core->since_start() >= core->consent_after) return;
    ++checked;
    EXPECT_FALSE(slot->owner());
    // An empty slot refuses actions and shows a default call state.
    EXPECT_FALSE(post_call_action(*slot, "END_CURRENT", id));
    EXPECT_EQ(snapshot_call_state(*slot), core::records::CallStateView{});
  };
  run_call_runtime_watcher([&] { return start_call_threads(app, parts); }, clock);
  EXPECT_EQ(checked, 3);  // at 0, 2 and 4 s
  ASSERT_EQ(core->enabled_at.size(), 1u);
  EXPECT_GE(core->enabled_at[0], 5s);
  EXPECT_LE(core->enabled_at[0], 7s);
  EXPECT_EQ(log, (std::vector<std::string>{"build", "enable", "threads"}));
  ASSERT_TRUE(slot->owner());
  EXPECT_TRUE(slot->started);
  // The same action that was refused before the start is now accepted.
  EXPECT_TRUE(post_call_action(*slot, "END_CURRENT", id));

  // Once running, an attempt answers at once and builds nothing.
  const int views = core->views;
  EXPECT_TRUE(start_call_threads(app, parts));
  // An unchanged count shows that the attempt returned before it asked the core for its view.
  EXPECT_EQ(core->views, views);
  EXPECT_EQ(owners.size(), 1u);
}

// Each case takes away one condition and leaves the others met, so a refusal can be put down to
// that one.
TEST_F(CallRuntimeStart, AnAttemptFailsWhileAnyConditionIsMissing) {
  struct Case {
    const char* what;
    bool slot, running, consent, persistence;
  };
  const Case cases[] = {
      {"no call slot", false, true, true, true},
      {"core not running", true, false, true, true},
      {"no consent", true, true, false, true},
      {"no persistence", true, true, true, false},
  };
  for (const Case& c : cases) {
    // A fresh app and slot for each case, so that nothing left by one decides the next.
    test::FakeApp other;
    if (c.slot) other.states().manage(std::make_shared<CallSlot>());
    core->is_running = c.running;
    // The clock stands still in this test, so an hour's delay means no consent.
    core->consent_after = c.consent ? 0ms : 1h;
    core->persistence = c.persistence;
    EXPECT_FALSE(start_call_threads(other, parts)) << c.what;
    if (auto s = other.states().try_get<CallSlot>()) {
      EXPECT_FALSE(s->owner()) << c.what;
      EXPECT_FALSE(s->started) << c.what;
    }
  }
  // No case got as far as the build, nor to enabling calls.
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(core->enabled_at.empty());
}

TEST_F(CallRuntimeStart, AStartedRuntimeWithoutOwnerIsNotStartedAgain) {
  // The state left by a start that was begun but never filled the slot.
  slot->started = true;
  EXPECT_FALSE(start_call_threads(app, parts));
  EXPECT_TRUE(log.empty());
}

// ---- the call event thread, over the core's own call registry ----

class RecordingJobs final : public CallJobSink {
 public:
  // Replies to the frames in turn: true, false, or none (the job is dropped).
  std::vector<std::optional<bool>> replies;
  std::vector<std::string> jobs;
  std::vector<CallSignalEvent> frames;
  std::vector<MonoTime> frame_times;
  const Clock* clock = nullptr;

  void outgoing_requested(Bytes key, core::call::CallScopeRef, std::string name,
                          std::optional<std::string> link) override {
    // The key is recorded by its length alone; the fixture's scope gives 48 bytes.
    jobs.push_back("tap " + name + " " + link.value_or("-") + " " + std::to_string(key.size()));
  }
  void scope_destroyed(Bytes key) override { jobs.push_back("destroyed " + std::to_string(key.size())); }
  void core_action(CallOverlayAction a) override { jobs.push_back("action " + std::to_string(int(a))); }
  void incoming_frame(CallSignalEvent e, std::function<void(bool)> reply) override {
    jobs.push_back("frame");
    frame_times.push_back(clock->mono());
    // The number of frames seen so far picks the reply, so this must come before the push below.
    // Frames past the end of the script are accepted.
    std::optional<bool> r = frames.size() < replies.size() ? replies[frames.size()] : std::optional<bool>(true);
    frames.push_back(std::move(e));
    // With no scripted reply, `reply` is destroyed uncalled when this returns. That closes the
    // cell, so the pass goes on without waiting ten seconds.
    if (r) reply(*r);
  }
};

class CallEventThread : public ::testing::Test {
 protected:
  CallEventThread() {
    core::BridgeOptions o;
    // With no threads of the bridge's own, the test's passes are what takes events from the queue.
    o.start_threads = false;
    bridge = core::new_bridge_state(o);
    core::enable_calls(*bridge);
    // The real core adapter, so an acknowledgement really removes the event from the bridge's
    // queue.
    rc = std::make_unique<BridgeRuntimeCore>(bridge);
    GroupId g = GroupId::from_bytes(Bytes(16, 0x61)).value();
    ParticipantId me = ParticipantId::from_bytes(Bytes(16, 0x0a)).value();
    ParticipantId peer = ParticipantId::from_bytes(Bytes(16, 0x0b)).value();
    scope = core::call::new_call_scope(g, me, peer);
    jobs.clock = &clock;
  }
  // `kind` counts from 0 as in the core, one less than on the wire.
  core::call::FrameEvent frame(Bytes call_id, uint64_t seq, Bytes payload, uint8_t kind = 0) {
    core::call::FrameEvent f;
    f.signal = core::call::CallSignal{std::move(call_id), Bytes(16, 0x0b), std::move(payload), seq, 0, kind};
    f.peer_name = "Bob";
    f.scope = scope;
    return f;
  }
  static Bytes offer_payload() {
    const std::string grant = "grant-from-offer";
    return core::call::encode_offer_payload(ByteView(reinterpret_cast<const uint8_t*>(grant.data()), grant.size()),
                                            "v=0 peer offer", 0)
        .value();
  }
  void pass() { call_event_pass(*rc, jobs, clock); }

  FakeClock clock;
  core::BridgeRef bridge;
  std::unique_ptr<BridgeRuntimeCore> rc;
  core::call::CallScopeRef scope;
  RecordingJobs jobs;
};

TEST_F(CallEventThread, OtherEventsArePostedInOrderAndAcknowledgedRightAfter) {
  bridge->calls.queue_call_event(core::call::TapRequest{"Ann", std::string("link-1"), scope});
  bridge->calls.queue_call_event(core::call::TapRequest{"Bea", std::nullopt, scope});
  bridge->calls.queue_call_event(core::call::OverlayAction{4});
  bridge->calls.queue_call_event(core::call::ScopeDestroyed{scope});
  // A frame whose call id is not 16 bytes is taken without a job.
  bridge->calls.queue_call_event(frame(Bytes(15, 1), 1, offer_payload()));
  // Five events are queued, so after pass `i` there must be 4 - i left: 4 after the first and 0
  // after the last.
  for (size_t i = 0; i < 5; ++i) {
    pass();
    EXPECT_EQ(bridge->calls.queued(), 4 - i) << "each event is taken right after its post";
  }
  // Four jobs for five events: the malformed frame was acknowledged but never reached the owner.
  EXPECT_EQ(jobs.jobs, (std::vector<std::string>{"tap Ann link-1 48", "tap Bea - 48", "action 4", "destroyed 48"}));
  EXPECT_EQ(bridge->calls.queued(), 0u);
}

TEST_F(CallEventThread, ARefusedFrameComesBackAfterAPauseAndHoldsBackTheEventsBehindIt) {
  // A refusal, then a dropped job, then an acceptance, so the same frame is posted three times.
  jobs.replies = {false, std::nullopt, true};
  clock.set_wall_ms(1'700'000'123'456);
  auto f = frame(Bytes(16, 0x11), 7, offer_payload(), 2);
  f.glare = true;
  bridge->calls.queue_call_event(f);
  bridge->calls.queue_call_event(core::call::TapRequest{"Ann", std::nullopt, scope});
  pass();
  pass();
  EXPECT_EQ(jobs.jobs, (std::vector<std::string>{"frame", "frame"}));
  // Both events are still queued after two passes: the unaccepted frame stays at the head and the
  // tap behind it has not been looked at.
  EXPECT_EQ(bridge->calls.queued(), 2u);
  // The third pass gets the frame accepted and the fourth reaches the tap.
  pass();
  pass();
  EXPECT_EQ(jobs.jobs, (std::vector<std::string>{"frame", "frame", "frame", "tap Ann - 48"}));
  EXPECT_EQ(bridge->calls.queued(), 0u);
  ASSERT_EQ(jobs.frames.size(), 3u);
  // The gap between posts is the pause after a refusal, measured on the fake clock.
  for (size_t i = 1; i < 3; ++i) EXPECT_GE(jobs.frame_times[i] - jobs.frame_times[i - 1], 100ms) << i;
  const CallSignalEvent& e = jobs.frames[0];
  // Kind 2 in the core is wire kind 3, the answer.
  EXPECT_EQ(e.kind, SignalKind::Answer);
  EXPECT_EQ(e.sequence, 7u);
  CallIdBytes expected_id;
  expected_id.fill(0x11);
  EXPECT_EQ(e.call_id, expected_id);
  EXPECT_TRUE(e.glare);
  EXPECT_EQ(e.peer_name, "Bob");
  EXPECT_EQ(e.scope_key, core::call::call_scope_key(*scope));
  // Stamped on the first pass, before any pause, so it lies at most 543 ms after the wall time set
  // above.
  EXPECT_GE(e.received_at_ms, 1'700'000'123'456u);
  EXPECT_LT(e.received_at_ms, 1'700'000'124'000u);
}

// The owner here runs jobs only when the test turns it, so a posted frame stays unanswered until
// then. That makes the event thread time out and post a second copy, which the owner must
// recognise.
TEST_F(CallEventThread, AStalledOwnerGetsTheFrameAgainAndDropsTheDuplicate) {
  ScriptedOwner so(clock);
  struct Counting final : CallJobSink {
    explicit Counting(std::shared_ptr<CallOwnerHandle> o) : inner(std::move(o)) {}
    void outgoing_requested(Bytes k, core::call::CallScopeRef s, std::string n, std::optional<std::string> l) override {
      inner.outgoing_requested(std::move(k), std::move(s), std::move(n), std::move(l));
    }
    void scope_destroyed(Bytes k) override { inner.scope_destroyed(std::move(k)); }
    void core_action(CallOverlayAction a) override { inner.core_action(a); }
    void incoming_frame(CallSignalEvent e, std::function<void(bool)> r) override {
      inner.incoming_frame(std::move(e), std::move(r));
      // Counted after the post, so a count of 2 means that both copies have been handed to the
      // owner.
      ++posted;
    }
    OwnerJobSink inner;
    std::atomic<int> posted{0};
  } sink(so.owner.handle);

  // The event thread and its core keep their time on a clock of their own
  // that moves only when the test says; the owner keeps the fixture's.
  SteppedClock events_clock;
  core::BridgeOptions o;
  o.start_threads = false;
  // The bridge waits for events on this clock as well, so the thread can be seen parked there and
  // released by the test.
  o.clock = &events_clock;
  core::BridgeRef events_bridge = core::new_bridge_state(o);
  core::enable_calls(*events_bridge);
  BridgeRuntimeCore events_core(events_bridge);

  events_bridge->calls.queue_call_event(frame(Bytes(16, 0x22), 1, offer_payload()));
  StopSignal stop;
  std::atomic<bool> ended{false};
  std::thread events([&] {
    run_call_event_loop(events_core, sink, events_clock, &stop);
    ended = true;
  });
  // A failed assertion still ends the thread before the clock goes.
  struct Ender {
    StopSignal& stop;
    std::atomic<bool>& ended;
    SteppedClock& clock;
    std::thread& thread;
    // A stop request does not wake a thread parked on the stepped clock, so time is pushed on
    // until the loop has ended. This has to run before `events` is destroyed, since destroying a
    // joinable std::thread terminates the program; being declared later, `ender` goes first.
    ~Ender() {
      stop.request();
      while (!ended) {
        clock.advance(1h);
        std::this_thread::yield();
      }
      thread.join();
    }
  } ender{stop, ended, events_clock, events};
  ASSERT_TRUE(events_clock.parked(1));  // waiting for the owner's reply
  EXPECT_EQ(sink.posted.load(), 1);
  // Short of ten seconds the frame is not posted again.
  events_clock.advance(9'999ms);
  // One millisecond short of the reply deadline, so the thread must still be in the same wait.
  ASSERT_TRUE(events_clock.parked(1));
  EXPECT_EQ(sink.posted.load(), 1);
  // The owner has not answered in ten seconds: a pause, then the frame again.
  events_clock.advance(kFrameRepostPause);
  // The clock now stands at 10,099 ms, past the 10,000 ms deadline. The pause starts from there
  // and ends at 10,199 ms, just where the next advance puts the clock.
  ASSERT_TRUE(events_clock.parked(1));  // in the pause
  EXPECT_EQ(sink.posted.load(), 1);
  events_clock.advance(kFrameRepostPause);
  ASSERT_TRUE(events_clock.parked(1));  // waiting for the reply again
  EXPECT_EQ(sink.posted.load(), 2);
  // Posted twice but queued once: a repost sends the same unacknowledged event and does not add
  // another.
  EXPECT_EQ(events_bridge->calls.queued(), 1u);

  // Runs both copies. The first answer goes to a cell that is no longer waited on; the second
  // completes the current wait and lets the frame be acknowledged.
  so.owner.context->run_until_idle();
  ASSERT_TRUE(eventually([&] { return events_bridge->calls.queued() == 0; }));
  ASSERT_TRUE(events_clock.parked(1));  // waiting for the next event
  stop.request();
  // Lets the current event wait run out, after which the loop sees the stop.
  events_clock.advance(std::chrono::milliseconds(kEventWaitMs));
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(sink.posted.load(), 2);
  // One presentation and one ringing signal for two copies: the duplicate was accepted without
  // acting on it again.
  EXPECT_EQ(std::count(so.platform->calls.begin(), so.platform->calls.end(), "present_incoming"), 1);
  auto kinds = so.service->sent_kinds();
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), SignalKind::Ringing), 1);
  EXPECT_EQ(static_cast<CallPhase>(so.owner.handle->snapshot_call_state().phase), CallPhase::Incoming);
}

// ---- the capability thread ----

TEST(CallCapabilityThread, PublishesAtStartRetriesEveryMinuteRenewsEverySixHoursAndFollowsMemberships) {
  FakeClock clock;
  FakeCore core(clock);
  // Publishing fails before 180 s, so the attempts at 0, 60 and 120 s are each followed by a retry
  // a minute later.
  core.publish_ok = [](std::chrono::milliseconds t) { return t >= 180s; };
  core.memberships = [](std::chrono::milliseconds t) -> size_t {
    // Passes fall on multiples of 5 s, so those at 7200 and 7205 s both see a count of 1 and this
    // change goes unnoticed.
    if (t >= 7201s && t < 7205s) return 2;  // joined and left between two passes
    return t >= 3600s ? 1 : 0;
  };
  StopSignal stop;
  const auto limit = 26'000s;
  std::function<void()> check = [&] {
    // The stop is requested from inside a pass; that pass still finishes and the loop then ends.
    if (core.since_start() >= limit) stop.request();
  };
  core.on_view = check;
  capability_refresh_loop(core, clock, &stop);
  // The success at 180 s would be renewed at 21,780 s, but the membership change at 3600 s
  // publishes first and moves the renewal to 3600 + 21,600 = 25,200 s.
  EXPECT_EQ(core.published_at, (std::vector<std::chrono::milliseconds>{0s, 60s, 120s, 180s, 3600s, 25'200s}));
}

TEST(CallCapabilityThread, AChangedMembershipCountPublishesWithinOnePass) {
  FakeClock clock;
  FakeCore core(clock);
  size_t count = 3;
  core.memberships = [&](std::chrono::milliseconds) { return count; };
  CapabilityRefresh refresh(clock.mono());
  // Publishes because it is due from the start, not because 3 differs from the initial 0.
  EXPECT_TRUE(refresh.pass(core, clock));
  clock.advance(5s);
  EXPECT_FALSE(refresh.pass(core, clock));
  // A falling count matters as much as a rising one; the comparison is for any difference.
  count = 2;
  clock.advance(5s);
  EXPECT_TRUE(refresh.pass(core, clock));
  clock.advance(5s);
  // The new count was remembered at 10 s, so the pass at 15 s has nothing to publish.
  EXPECT_FALSE(refresh.pass(core, clock));
  EXPECT_EQ(core.published_at, (std::vector<std::chrono::milliseconds>{0s, 10s}));
}

}  // namespace runtime_test
}  // namespace talvir::desktop::call
