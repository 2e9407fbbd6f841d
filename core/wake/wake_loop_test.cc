#include "core/wake/wake_loop.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/test_ids.h"
#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/lifecycle/handlers.h"
#include "core/routing/routing.h"
#include "tests/servers/wake.h"

namespace talvir::core {
namespace wake_loop_test {
using namespace std::chrono_literals;
using tests::RelayEndpoint;
using tests::RelayFault;
using tests::WakeEndpoint;

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// Two of the loop's idle looks after everything the test did before: the
// first may have begun before it, the second saw it and found nothing to do.
// Nudged, so that a held exchange looks too.
void settle(const BridgeRef& b, const std::atomic<int>& looks) {
  const int from = looks.load();
  EXPECT_TRUE(eventually([&] {
    b->wake.nudge();
    return looks.load() >= from + 2;
  })) << "the wake loop never went back to waiting";
}

// A core without its own threads, the wake loop on a thread of the test, on
// a fake clock, against the relay with its wake service.
struct Rig {
  tests::RelayWithWake srv;
  FakeClock clock;
  BridgeRef b;
  std::atomic<double> u{0.99};
  std::atomic<int> draws{0};
  std::atomic<int> looks{0};
  std::thread loop;
  std::atomic<bool> ended{false};

  Rig() {
    EXPECT_TRUE(srv.relay.start());
    BridgeOptions o;
    o.clock = &clock;
    o.start_threads = false;
    b = new_bridge_state(o);
  }
  void start() {
    WakeLoopOptions o;
    o.clock = &clock;
    o.random = [this] {
      ++draws;
      return u.load();
    };
    o.recheck = 2ms;
    o.on_idle_look = [this] { ++looks; };
    loop = std::thread([this, rx = b->wake.take_start(), o] {
      wake_loop(b, rx, o);
      ended = true;
    });
  }
  ~Rig() {
    b->wake.send(WakeStop{});
    if (loop.joinable()) loop.join();
  }
  void connect() { set_relay_server_url(*b, srv.relay.base_url()); }
  GroupId group() {
    submit_create_group(*b);
    return **b->active_entity.lock();
  }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    b->wake.nudge();
  }
  size_t tokens() const { return srv.wake.count(WakeEndpoint::Token); }
  size_t polls() const { return srv.wake.count(WakeEndpoint::Poll); }
  bool held() const {
    return eventually([&] { return srv.wake.held() == 1; });
  }
  nlohmann::json token_body(size_t i) const {
    return nlohmann::json::parse(srv.wake.requests(WakeEndpoint::Token).at(i).body);
  }
  std::string poll_target(size_t i) const { return srv.wake.requests(WakeEndpoint::Poll).at(i).target; }
  std::vector<GroupId> woken() {
    std::vector<GroupId> out;
    eventually([&] {
      out = b->wake.take_pending().woken;
      return !out.empty();
    });
    return out;
  }
  // Nothing further reached the service once the loop had settled.
  bool quiet(size_t tokens_now, size_t polls_now) {
    settle(b, looks);
    return tokens() == tokens_now && polls() == polls_now;
  }
};

TEST(WakeLoop, IdleSendsNothingAndRefreshLooksAgain) {
  Rig r;
  r.connect();
  r.start();
  EXPECT_TRUE(r.quiet(0, 0));
  EXPECT_EQ(r.srv.relay.total_requests(), 0u);
  r.group();  // Refresh
  ASSERT_TRUE(eventually([&] { return r.tokens() == 1; }));
  auto body = r.token_body(0);
  EXPECT_TRUE(body["token"].is_null());
  EXPECT_EQ(body["proofs"].size(), 1u);
  ASSERT_TRUE(r.held());
  EXPECT_EQ(r.poll_target(0), "/wake");
  EXPECT_EQ(r.srv.wake.connections(), 1u);  // token and poll on one connection
}

TEST(WakeLoop, AUrlChangeMidPollBringsANewTokenWithoutThePreviousOne) {
  Rig r;
  r.connect();
  r.group();
  r.start();
  ASSERT_TRUE(r.held());
  set_relay_server_url(*r.b, r.srv.relay.base_url_for("localhost"));
  ASSERT_TRUE(eventually([&] { return r.tokens() == 2; }));
  auto body = r.token_body(1);
  EXPECT_TRUE(body["token"].is_null());
  EXPECT_EQ(body["proofs"].size(), 1u);
  ASSERT_TRUE(r.held());
  EXPECT_EQ(r.srv.wake.connections(), 2u);
}

TEST(WakeLoop, ATokenExpiringWithinAMinuteIsRenewedWithoutProofs) {
  Rig r;
  r.srv.wake.set_expires_in(59);
  r.connect();
  r.group();
  r.start();
  ASSERT_TRUE(eventually([&] { return r.tokens() >= 2; }));
  r.srv.wake.set_expires_in(3600);
  auto renewal = r.token_body(1);
  ASSERT_TRUE(renewal["token"].is_string());
  EXPECT_TRUE(renewal["proofs"].empty());
  ASSERT_TRUE(r.held());  // the renewed token still names the cell
}

TEST(WakeLoop, WakesRepeatedCellsOnceAndWaitsForANewerList) {
  Rig r;
  r.connect();
  r.group();
  r.group();
  r.group();
  auto cells = registry_cell_ids(*r.b);
  r.srv.wake.inject(WakeEndpoint::Poll, RelayFault::with_status(200, std::nullopt, R"({"cells":[2,2,9]})"));
  r.start();
  EXPECT_EQ(r.woken(), std::vector<GroupId>{cells[1]});
  size_t polls = r.polls();
  // A list as old as the push confirms nothing.
  r.b->wake.send(WakePaused{{PausedEntry{cells[1], std::nullopt}}, 0});
  EXPECT_TRUE(r.quiet(1, polls));
  // Unconfirmed for 60 s: paused for 5 s, named in the poll, then woken again.
  r.advance(60s);
  ASSERT_TRUE(r.held());
  EXPECT_EQ(r.poll_target(polls), "/wake?paused=2");
  r.advance(5s);
  EXPECT_EQ(r.woken(), std::vector<GroupId>{cells[1]});
  // A newer list that names it confirms it; the poll follows at once.
  ASSERT_TRUE(eventually([&] { return r.srv.wake.held() == 0; }));
  r.b->wake.update_paused({PausedEntry{cells[1], std::nullopt}});
  ASSERT_TRUE(r.held());
  EXPECT_EQ(r.poll_target(r.polls() - 1), "/wake");
}

// A held poll that left a paused cell out is asked again once the cell's
// pause is lifted, or the service would not tell of its news until the hold
// ended. A list that lifts none of them leaves the poll alone.
TEST(WakeLoop, APollIsAskedAgainWhenACellItLeftOutIsLifted) {
  Rig r;
  r.connect();
  r.group();
  r.group();
  auto cells = registry_cell_ids(*r.b);
  r.b->wake.update_paused({PausedEntry{cells[0], r.clock.mono() + 60s}});
  r.start();
  ASSERT_TRUE(eventually([&] { return r.polls() == 1; }));
  ASSERT_TRUE(r.held());
  EXPECT_EQ(r.poll_target(0), "/wake?paused=1");
  r.b->wake.update_paused({PausedEntry{cells[1], r.clock.mono() + 60s}});
  EXPECT_TRUE(r.quiet(1, 1)) << "a newly paused cell is no reason to ask again";
  r.b->wake.update_paused({PausedEntry{cells[0], std::nullopt}});
  ASSERT_TRUE(eventually([&] { return r.polls() == 2; }));
  EXPECT_EQ(r.poll_target(1), "/wake?paused=2");
}

TEST(WakeLoop, BacksOffAfterFailuresAndCapsTheServersDelay) {
  Rig r;
  r.connect();
  r.group();
  r.srv.wake.inject(WakeEndpoint::Token, RelayFault::with_status(500), 4);
  r.srv.wake.inject(WakeEndpoint::Token, RelayFault::with_status(503, "7200"));
  r.start();
  // With u = 0.99 the pauses are 1, 1.99, 3.97 and, after three failures, 7.93 s.
  // A pause starts when the loop draws its factor.
  auto paused = [&](int n) { return eventually([&] { return r.draws == n; }); };
  for (auto step : {std::pair{1000ms, 2u}, {2000ms, 3u}, {4000ms, 4u}}) {
    auto pause = step.first;
    auto n = step.second;
    ASSERT_TRUE(paused(static_cast<int>(n) - 1));
    r.advance(pause);
    ASSERT_TRUE(eventually([&] { return r.tokens() == n; })) << n;
  }
  ASSERT_TRUE(paused(4));
  r.advance(7900ms);
  EXPECT_TRUE(r.quiet(4, 0));
  r.advance(100ms);
  ASSERT_TRUE(eventually([&] { return r.tokens() == 5; }));
  // Retry-After 7,200 waits 3,600.
  ASSERT_TRUE(paused(5));
  r.advance(3599s);
  EXPECT_TRUE(r.quiet(5, 0));
  r.advance(1s);
  ASSERT_TRUE(eventually([&] { return r.tokens() == 6; }));
  ASSERT_TRUE(r.held());
}

TEST(WakeLoop, AnUnprovableCellCostsOneRequestPerChange) {
  Rig r;
  r.connect();
  state::EntityRecord rec;
  rec.kind = state::EntityKind::Group;
  state::registry_insert(r.b->registry, test_ids::tagged<GroupId>(0x71, 1), rec);  // no engine group
  r.start();
  wake_refresh(*r.b);
  for (int i = 0; i < 5; ++i) r.b->wake.update_paused({});
  EXPECT_TRUE(r.quiet(0, 0));  // nothing provable: no request at all
  r.group();
  ASSERT_TRUE(eventually([&] { return r.tokens() == 1; }));
  EXPECT_EQ(r.token_body(0)["proofs"].size(), 1u);
  ASSERT_TRUE(r.held());
  for (int i = 0; i < 5; ++i) r.b->wake.update_paused({});
  EXPECT_TRUE(r.quiet(1, 1));
  r.group();
  ASSERT_TRUE(eventually([&] { return r.tokens() == 2; }));
  EXPECT_EQ(r.token_body(1)["proofs"].size(), 2u);
}

TEST(WakeLoop, StopEndsAHeldPoll) {
  Rig r;
  r.connect();
  r.group();
  r.start();
  ASSERT_TRUE(r.held());
  r.b->wake.send(WakeStop{});
  EXPECT_TRUE(eventually([&] { return r.ended.load(); }));
}

TEST(WakeLoop, RetryPauses) {
  using net::RelayError;
  struct Case {
    RelayError e;
    uint32_t failures;
    double u;
    std::chrono::milliseconds want;
  } cases[] = {
      {RelayError::transport(), 0, 0.99, 1000ms},   {RelayError::retry(), 1, 0.0, 1000ms},
      {RelayError::retry(), 3, 0.0, 1000ms},        {RelayError::rejected(), 3, 0.999, 7993ms},
      {RelayError::retry(), 6, 0.5, 30500ms},       {RelayError::protocol(), 500, 0.999, 59941ms},
      {RelayError::retry(7200), 0, 0.5, 3600000ms}, {RelayError::retry(0), 9, 0.5, 1000ms},
      {RelayError::retry(30), 9, 0.5, 30000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(wake_retry_pause(c.e, c.failures, c.u), c.want) << to_string(c.e);
  MonoTime now(1s);
  EXPECT_EQ(mono_after(now, UINT64_MAX), MonoTime::max());
  EXPECT_EQ(mono_after(now, 5), now + 5s);
}

// One item in a mailbox, posted as another device would.
void post_item(const tests::TestRelay& relay, const std::string& mailbox) {
  httplib::Client c("127.0.0.1", relay.port());
  auto tok = c.Post("/auth/token", "", "application/json");
  ASSERT_TRUE(tok && tok->status == 200);
  httplib::Headers h{{"Authorization", "Bearer " + nlohmann::json::parse(tok->body)["token"].get<std::string>()},
                     {"X-TALVIR-Recipient", mailbox}};
  auto posted = c.Post("/outbox", h, "\x02item", "application/octet-stream");
  ASSERT_TRUE(posted && posted->status == 202);
}

// The whole road: an item posted to a group's mailbox, its cell in the poll
// reply, and the receiver's next pass taking it as woken.
TEST(WakeEndToEnd, APostedItemReachesTheReceiverAsWoken) {
  tests::RelayWithWake srv;
  ASSERT_TRUE(srv.relay.start());
  auto b = new_bridge_state();
  set_relay_server_url(*b, srv.relay.base_url());
  submit_create_group(*b);
  GroupId gid = **b->active_entity.lock();
  ASSERT_TRUE(eventually([&] { return srv.wake.held() == 1; }));
  post_item(srv.relay, prove_contour_mailbox(*b, gid)->mailbox);
  std::unique_lock<std::mutex> g(b->receiver_pulse.mu);
  EXPECT_TRUE(b->receiver_pulse.cv.wait_for(g, 5s, [&] { return b->receiver_pulse.last_woken == gid; }));
}

// Without a working wake service the receiver fetches every inbox itself, at
// a bounded cadence, and stops once the service answers again.
// One core with a group, its wake loop on a thread of the test, on a fake
// clock; the relay serves the wake service or not. Receiver passes run on
// the test's thread.
struct FallbackRig {
  std::unique_ptr<tests::RelayWithWake> with_wake;
  std::unique_ptr<tests::TestRelay> alone;
  tests::TestRelay* relay = nullptr;
  FakeClock clock;
  BridgeRef b;
  GroupId group;
  std::atomic<int> looks{0};
  std::thread loop;

  explicit FallbackRig(bool wake_service) {
    if (wake_service) {
      with_wake = std::make_unique<tests::RelayWithWake>();
      relay = &with_wake->relay;
    } else {
      alone = std::make_unique<tests::TestRelay>();
      relay = alone.get();
    }
    EXPECT_TRUE(relay->start());
    BridgeOptions o;
    o.clock = &clock;
    o.start_threads = false;
    b = new_bridge_state(o);
    set_relay_server_url(*b, relay->base_url());
    (void)b->conn.mark_online(clock.mono());
    submit_create_group(*b);
    group = **b->active_entity.lock();
  }
  // random 0: every back-off pause is 1 s; near 1: they double each time.
  void start(double random = 0.0) {
    WakeLoopOptions o;
    o.clock = &clock;
    o.random = [random] { return random; };
    o.recheck = 2ms;
    o.on_idle_look = [this] { ++looks; };
    loop = std::thread([this, rx = b->wake.take_start(), o] { wake_loop(b, rx, o); });
  }
  ~FallbackRig() {
    b->wake.send(WakeStop{});
    if (loop.joinable()) loop.join();
  }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    b->wake.nudge();
  }
  void settle() { wake_loop_test::settle(b, looks); }
  size_t tokens() const { return with_wake ? with_wake->wake.count(WakeEndpoint::Token) : 0; }
  // The inbox reads one receiver pass made.
  size_t pass_reads() {
    const size_t before = relay->count(RelayEndpoint::Inbox);
    (void)receiver_pass(*b);
    return relay->count(RelayEndpoint::Inbox) - before;
  }
  void post_news() { post_item(*relay, prove_contour_mailbox(*b, group)->mailbox); }
};

TEST(WakeFallback, WithoutAWakeServiceEveryPassFetchesTheInboxesAtMostOnceASecond) {
  FallbackRig r(false);
  // Before the loop has met the service, a pass fetches only what was woken.
  (void)r.b->wake.take_pending();
  EXPECT_EQ(r.pass_reads(), 0u);
  r.start();
  // The token request meets 404: from now on the receiver looks itself.
  ASSERT_TRUE(eventually([&] { return r.b->wake.service_down(); }));
  r.post_news();
  EXPECT_EQ(r.pass_reads(), 2u) << "the item, then the empty inbox";
  // A second pass within the second reads nothing; one after it reads again.
  EXPECT_EQ(r.pass_reads(), 0u);
  r.clock.advance(999ms);
  EXPECT_EQ(r.pass_reads(), 0u);
  r.clock.advance(1ms);
  EXPECT_EQ(r.pass_reads(), 1u);
}

TEST(WakeFallback, WhileTheServiceStaysDownTheReceiverIsRungEverySecondWhateverTheBackOff) {
  FallbackRig r(false);
  r.start(0.999);  // pauses of 1, 2, 4, 8, 16 s
  ASSERT_TRUE(eventually([&] { return r.b->wake.service_down(); }));
  (void)r.b->wake_channel->drain();
  for (int second = 1; second <= 20; ++second) {
    r.advance(1s);
    EXPECT_TRUE(eventually([&] { return r.b->wake_channel->drain(); })) << "no ring in second " << second;
  }
}

TEST(WakeFallback, AWakeServiceThatFailsAndComesBackEndsTheFallback) {
  FallbackRig r(true);
  r.with_wake->wake.inject(WakeEndpoint::Token, RelayFault::with_status(503), 1);
  r.start();
  ASSERT_TRUE(eventually([&] { return r.tokens() == 1; }));
  ASSERT_TRUE(eventually([&] { return r.b->wake.service_down(); }));
  EXPECT_EQ(r.pass_reads(), 1u) << "the service is down: the pass fetches the group's inbox";
  EXPECT_EQ(r.pass_reads(), 0u) << "not twice within a second";
  // The pause ends; the next token request succeeds and the poll is held.
  r.advance(1s);
  ASSERT_TRUE(eventually([&] { return r.tokens() == 2 && r.with_wake->wake.held() == 1; }));
  EXPECT_FALSE(r.b->wake.service_down());
  // The catch-up fetch the new token asks for, then only what is woken:
  // passes a second and more apart, inside the 5 s the visited cell stays
  // paused, read nothing.
  EXPECT_EQ(r.pass_reads(), 1u);
  for (int i = 0; i < 4; ++i) {
    r.clock.advance(1s);
    EXPECT_EQ(r.pass_reads(), 0u) << i;
  }
  // News still arrives, through the wake loop, once the pause is over.
  r.post_news();
  r.advance(1s);
  EXPECT_TRUE(eventually([&] { return r.pass_reads() == 2; }));
}

// A wake service that answers every poll at once, naming the cell even while
// the poll leaves it out, makes an idle client neither poll nor read as fast
// as it answers: polls are spaced by the floor, and a cell the receiver
// paused is read again only when its pause ends.
TEST(WakeLoop, AServiceThatAnswersAtOnceMakesNoIdleClientSpin) {
  FallbackRig r(true);
  tests::WakeService& wake = r.with_wake->wake;
  wake.inject(WakeEndpoint::Poll, RelayFault::with_status(200, std::nullopt, R"({"cells":[1]})"), 1000);
  auto polls = [&] { return wake.count(WakeEndpoint::Poll); };
  auto pushes = [&] { return r.b->wake.pushes(); };
  // Past the short pause of a group just made.
  r.clock.advance(10s);
  r.start();
  ASSERT_TRUE(eventually([&] { return pushes() == 1; }));
  EXPECT_EQ(r.pass_reads(), 1u) << "the new token's look at every inbox";
  r.settle();
  EXPECT_EQ(polls(), 1u) << "no second poll within the floor";
  // The next answer names the cell again; the pass finds it empty and pauses it for 5 s.
  r.advance(kWakePollFloor);
  ASSERT_TRUE(eventually([&] { return pushes() == 2; }));
  EXPECT_EQ(r.pass_reads(), 1u);
  // Each floor brings one poll, answered at once naming the paused cell,
  // which nothing reads until its pause ends.
  const auto step = kWakePollFloor;
  size_t reads = 0;
  for (auto waited = step; waited < 5s; waited += step) {
    r.advance(step);
    ASSERT_TRUE(eventually([&] { return polls() == 2 + static_cast<size_t>(waited / step); })) << waited.count();
    r.settle();
    reads += r.pass_reads();
  }
  r.settle();
  EXPECT_EQ(polls(), 2 + static_cast<size_t>(5s / step) - 1);
  EXPECT_EQ(pushes(), 2u);
  EXPECT_EQ(reads, 0u);
  r.advance(step);
  ASSERT_TRUE(eventually([&] { return pushes() == 3; })) << "the pause's end wakes the cell";
  EXPECT_EQ(r.pass_reads(), 1u);
}

// A broken connection is often back at once: the receiver, whose look at the
// break found the network away, is asked to look again a tenth of a second
// later, and the relay's answer to that look ends the loop's pause.
TEST(WakeFallback, AfterABrokenConnectionTheReceiverLooksAgainWithinASecond) {
  FallbackRig r(true);
  r.with_wake->wake.inject(WakeEndpoint::Token, RelayFault::drop(), 1);
  r.start();
  ASSERT_TRUE(eventually([&] { return r.b->wake.service_down(); }));
  // The network is still away when the receiver looks at the break.
  r.relay->stop();
  (void)r.pass_reads();
  ASSERT_FALSE(r.b->conn.reachable());
  ASSERT_TRUE(r.relay->restart());
  (void)r.b->wake_channel->drain();
  r.advance(100ms);
  ASSERT_TRUE(eventually([&] { return r.b->wake_channel->drain(); })) << "no ring 0.1 s after the break";
  EXPECT_EQ(r.pass_reads(), 1u) << "the look 0.1 s after the break reads the inbox";
  EXPECT_TRUE(r.b->conn.reachable());
  // That look's answer ended the pause: a token at once, not after 1 s.
  EXPECT_TRUE(eventually([&] { return r.tokens() == 2 && r.with_wake->wake.held() == 1; }));
}

// A poll the service holds is no answer: until one comes, the receiver goes
// on looking by itself, from the pass the end of the pause rings on, or news
// would wait for the poll's end.
TEST(WakeFallback, APollHeldBeforeTheServiceAnsweredAgainKeepsTheReceiverLooking) {
  FallbackRig r(true);
  r.with_wake->wake.inject(WakeEndpoint::Poll, RelayFault::drop(), 1);
  r.start();
  ASSERT_TRUE(eventually([&] { return r.b->wake.service_down(); }));
  (void)r.b->wake_channel->drain();
  EXPECT_EQ(r.pass_reads(), 1u) << "the look at the break";
  // Its probe's answer ended the pause; the next poll is held.
  ASSERT_TRUE(eventually([&] { return r.with_wake->wake.held() == 1; }));
  ASSERT_TRUE(r.b->wake.service_down());
  ASSERT_TRUE(eventually([&] { return r.b->wake_channel->drain(); }));
  EXPECT_EQ(r.pass_reads(), 1u) << "the pass the end of the pause rang looks again";
  r.advance(1s);
  ASSERT_TRUE(eventually([&] { return r.b->wake_channel->drain(); })) << "no ring a second into the held poll";
  EXPECT_EQ(r.pass_reads(), 1u);
}

}  // namespace wake_loop_test
}  // namespace talvir::core
