#include "desktop/platform/loops.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/diag.h"
#include "base/ids.h"
#include "base/testing/stepped_clock.h"
#include "base/thread.h"
#include "core/routing/routing.h"
#include "data_erase/journal.h"
#include "desktop/local_key/keyring.h"
#include "desktop/local_key/testing/test_support.h"
#include "desktop/platform/testing/test_bus.h"
#include "tests/servers/relay.h"

namespace talvir::desktop {
namespace loops_test {

using namespace std::chrono_literals;
using local_key::RuntimeActivity;

// The loops run on a clock the test moves: a period is one advance, and
// `clock.parked(n)` says the loops have done their pass and wait again.
struct Loops {
  SteppedClock clock;
  core::BridgeRef bridge = core::new_bridge_state();
  std::shared_ptr<RuntimeActivity> activity = std::make_shared<RuntimeActivity>();
  std::atomic<int> emits{0};
  DialogChangeEmitter emitter() {
    return [this](core::TalvirBridge&) { ++emits; };
  }
  void start_pump() { ASSERT_TRUE(start_ui_pump(bridge, activity, emitter(), clock).ok()); }
  void start_both() {
    start_pump();
    ASSERT_TRUE(start_feed_loop(bridge, activity, emitter(), clock).ok());
  }
  void lock_gate(bool on) {
    bridge->reentry_gate.with([&](core::ReentryGate& g) { g.locked = on; });
  }
  // One period on the clock; true once `loops` of them have run their pass
  // and wait again.
  bool period(size_t loops) {
    clock.advance(kLoopPeriod);
    return clock.parked(loops);
  }
  bool all_stopped() const { return activity->stopped_workers.load() == activity->registered_workers.load(); }
  // Closes and moves the clock one period: true when every loop (and each
  // admission pass) has stopped then, without a further period.
  bool close() {
    activity->closed = true;
    clock.advance(kLoopPeriod);
    return testing::eventually([&] { return all_stopped(); }, 30s);
  }
  // The core's own threads may hold the last share for a moment and tear it
  // down after the test has returned; wait for them so that nothing is still
  // freeing when the process exits. Loops a failed test left running end
  // first: they wait on this clock.
  ~Loops() {
    activity->closed = true;
    for (int i = 0; i < 100 && !all_stopped(); ++i) {
      clock.advance(kLoopPeriod);
      std::this_thread::sleep_for(10ms);
    }
    bridge.reset();
    const auto t0 = std::chrono::steady_clock::now();
    while (core::receiver_threads_alive() > 0 && std::chrono::steady_clock::now() - t0 < 5s)
      std::this_thread::sleep_for(5ms);
  }
};

TEST(Loops, BothRunAtOnceThenEveryPeriodAndEndWithinOnePassOfTheClose) {
  Loops l;
  l.start_both();
  EXPECT_EQ(l.activity->registered_workers.load(), 2u);
  // The first passes need no wait.
  ASSERT_TRUE(l.clock.parked(2));
  EXPECT_EQ(l.emits.load(), 2);
  // Half a period wakes neither.
  l.clock.advance(kLoopPeriod / 2);
  ASSERT_TRUE(l.clock.parked(2));
  EXPECT_EQ(l.emits.load(), 2);
  l.clock.advance(kLoopPeriod / 2);
  ASSERT_TRUE(l.clock.parked(2));
  // Then one pass each a period (the feed's wait for chat changes times out:
  // none comes here).
  EXPECT_EQ(l.emits.load(), 4);
  ASSERT_TRUE(l.period(2));
  EXPECT_EQ(l.emits.load(), 6);
  EXPECT_TRUE(l.close());
  EXPECT_EQ(l.activity->stopped_workers.load(), 2u);
  EXPECT_EQ(l.emits.load(), 6) << "no pass after the close";
}

TEST(Loops, NothingRunsWhileLockedOrStoppedAndWorkResumesWhenTheGateOpens) {
  struct Case {
    bool locked;
    bool running;
  };
  for (const Case c : {Case{true, true}, Case{false, false}, Case{true, false}}) {
    Loops l;
    l.lock_gate(c.locked);
    l.bridge->running = c.running;
    // A live code would be polled by an open client.
    ASSERT_TRUE(l.bridge->invite_codes.create_invite_code(GroupId{}).has_value());
    l.start_both();
    ASSERT_TRUE(l.clock.parked(2));
    ASSERT_TRUE(l.period(2));
    EXPECT_EQ(l.emits.load(), 0) << c.locked << c.running;
    l.lock_gate(false);
    l.bridge->running = true;
    ASSERT_TRUE(l.period(2));
    // Both passed, and the pump's admission pass emits as well once its poll
    // is done.
    EXPECT_GE(l.emits.load(), 2);
    // A closed client stops the loops even while locked.
    l.lock_gate(true);
    EXPECT_TRUE(l.close());
    // Both loops, and each admission pass task the pump started, are done.
    EXPECT_EQ(l.activity->stopped_workers.load(), l.activity->registered_workers.load());
    EXPECT_GE(l.activity->stopped_workers.load(), 2u);
  }
}

TEST(Loops, BothStopAtOnceWhenTheCoreEndsItsWaits) {
  // Open, both wait on the clock and on chat changes; locked, both on the clock.
  for (const bool locked : {false, true}) {
    Loops l;
    l.lock_gate(locked);
    l.start_both();
    ASSERT_TRUE(l.clock.parked(2));
    core::end_waits(*l.bridge);
    // No period passes: the waits end on the stop itself.
    EXPECT_TRUE(testing::eventually([&] { return l.all_stopped(); }, 30s)) << locked;
    EXPECT_TRUE(testing::eventually(
        [] {
          for (const auto& name : other_threads_alive())
            if (name == "talvir-pump" || name == "talvir-lenta") return false;
          return true;
        },
        30s))
        << locked;
  }
}

TEST(Loops, PumpPollsInvitationsWhileACodeIsLive) {
  Loops l;
  ASSERT_TRUE(l.bridge->invite_codes.create_invite_code(GroupId{}).has_value());
  ASSERT_TRUE(core::has_live_invites(*l.bridge));
  l.start_pump();
  // Each pass starts an admission pass of its own, which emits again after
  // its poll: a second pass starts a second one once the first is done.
  ASSERT_TRUE(l.clock.parked(1));
  ASSERT_TRUE(testing::eventually([&] { return l.emits.load() == 2 && !l.bridge->join.admission_task.load(); }, 30s));
  ASSERT_TRUE(l.period(1));
  ASSERT_TRUE(testing::eventually([&] { return l.emits.load() == 4 && !l.bridge->join.admission_task.load(); }, 30s));
  EXPECT_EQ(l.activity->registered_workers.load(), 3u);
  EXPECT_TRUE(l.close());
}

TEST(Loops, ALongAdmissionPassRunsBesideThePumpOneAtATime) {
  // The rendezvous mailbox read is held for 3 s: the pass waits that long.
  tests::TestRelay::Options o;
  o.hold = 3s;
  tests::TestRelay relay(std::move(o));
  ASSERT_TRUE(relay.start());
  Loops l;
  core::set_relay_server_url(*l.bridge, relay.base_url());
  ASSERT_TRUE(l.bridge->invite_codes.create_invite_code(GroupId{}).has_value());
  l.start_pump();
  ASSERT_TRUE(l.clock.parked(1));
  ASSERT_TRUE(testing::eventually([&] { return l.bridge->join.admission_running.load(); }, 30s));
  ASSERT_TRUE(l.period(1));
  ASSERT_TRUE(l.period(1));
  // The pump went on every period, and one pass task is out (its mailbox
  // read is still held).
  EXPECT_TRUE(l.bridge->join.admission_running.load());
  EXPECT_EQ(l.emits.load(), 3);
  EXPECT_EQ(l.activity->registered_workers.load(), 2u);
  // Closing waits for the pass too.
  EXPECT_TRUE(l.close());
  EXPECT_EQ(l.activity->stopped_workers.load(), 2u);
}

TEST(Loops, PumpRingsTheWakeChannelEveryPassWhileOutgoingWorkWaits) {
  core::BridgeOptions options;
  options.start_threads = false;  // nobody drains the channel: every ring stays counted
  Loops l;
  l.bridge = core::new_bridge_state(options);
  core::state::queue_followup(l.bridge->pending, core::state::FollowUp{});
  ASSERT_TRUE(core::has_pending_outgoing(*l.bridge));
  l.start_pump();
  ASSERT_TRUE(l.clock.parked(1));
  ASSERT_TRUE(l.period(1));
  EXPECT_EQ(l.bridge->wake_channel->pending(), 2u);
  // Once the work is gone the pump stops ringing.
  (void)core::state::take_followups(l.bridge->pending);
  l.bridge->wake_channel->drain();
  ASSERT_TRUE(l.period(1));
  ASSERT_TRUE(l.period(1));
  EXPECT_EQ(l.bridge->wake_channel->pending(), 0u);
  EXPECT_TRUE(l.close());
}

TEST(Loops, PumpSweepsExpiredRestrictionsWithNoCodeLive) {
  core::BridgeOptions options;
  options.start_threads = false;  // no receiver pass sweeps instead
  Loops l;
  l.bridge = core::new_bridge_state(options);
  l.bridge->blocks.with([](core::state::BlockMap& m) {
    m[{GroupId{}, ParticipantId{}}] = core::state::BlockEntry{uint64_t{1}, true, false, true, false, std::nullopt};
  });
  ASSERT_FALSE(core::has_live_invites(*l.bridge));
  l.start_pump();
  ASSERT_TRUE(l.clock.parked(1));
  EXPECT_TRUE(l.bridge->blocks.lock()->empty());
  EXPECT_TRUE(l.close());
}

TEST(Loops, KeyDeletionFollowupPrintsTheCleanupOutcome) {
  namespace lk = local_key;
  lk::test::TempDir dir;
  auto keyring = std::make_shared<lk::MemoryKeyring>();
  auto start = [&] {
    auto h = lk::open_installation(dir.path() / "data", keyring, lk::test::sealed_file_reader());
    EXPECT_TRUE(h.ok());
    return std::make_shared<lk::LocalStore>(std::move(h).value(), std::make_shared<lk::RuntimeLease>());
  };
  {
    auto s = start();
    auto key = lk::load_or_create_data_key(*s, true);
    ASSERT_TRUE(key.ok());
    lk::test::seal_into(s->handle.core_folder, key->key);
    ASSERT_TRUE(lk::request_key_deletion(s.get()).ok());
  }
  std::vector<std::string> lines;
  auto old = diag::set_sink([&](std::string_view l) { lines.emplace_back(l); });

  // The next start has erased the key and moved the data aside.
  auto s = start();
  ASSERT_TRUE(lk::resume_key_deletion(*s).ok());
  key_deletion_followup(s);
  EXPECT_EQ(lines, std::vector<std::string>{"[TALVIR] очистка отсоединённого корпуса: completed"});

  // A journal that does not verify blocks the clean-up.
  lines.clear();
  data_erase::EraseRecord forged;
  forged.installation = s->handle.installation_id;
  forged.scope = s->handle.scope;
  forged.operation = std::string(32, 'a');
  forged.phase = data_erase::ErasePhase::CleanupPending;
  ASSERT_TRUE(
      data_erase::write_erase_record(dir.path() / "data" / ".u055" / "lifecycle.state", forged, Bytes(32, 0x99)).ok());
  key_deletion_followup(start());
  diag::set_sink(old);
  EXPECT_EQ(lines,
            std::vector<std::string>{"[TALVIR] очистка отсоединённого корпуса заблокирована: lifecycle_corrupt"});
}

TEST(Loops, LockedCallAdmissionResumesOnlyALockedStoppedCore) {
  struct Case {
    bool locked, running, resumed;
  };
  for (const Case c :
       {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}, Case{false, true, false}}) {
    auto b = core::new_bridge_state();
    b->reentry_gate.with([&](core::ReentryGate& g) { g.locked = c.locked; });
    b->running = c.running;
    int calls = 0;
    locked_call_admission(b, [&](const core::BridgeRef&) { ++calls; });
    EXPECT_EQ(calls, c.resumed ? 1 : 0) << c.locked << c.running;
  }
}

}  // namespace loops_test
}  // namespace talvir::desktop
