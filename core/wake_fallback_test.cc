// Without a working wake service the receiver fetches every inbox itself, at
// a bounded cadence, and stops once the service answers again.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/bridge.h"
#include "core/handlers.h"
#include "core/mailboxes.h"
#include "core/wake_loop.h"
#include "tests/servers/wake.h"

namespace talvir::core {
namespace {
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

// One core with a group, its wake loop on a thread of the test, on a fake
// clock; the relay serves the wake service or not. Receiver passes run on
// the test's thread.
struct Rig {
  std::unique_ptr<tests::RelayWithWake> with_wake;
  std::unique_ptr<tests::TestRelay> alone;
  tests::TestRelay* relay = nullptr;
  FakeClock clock;
  BridgeRef b;
  GroupId group;
  std::thread loop;

  explicit Rig(bool wake_service) {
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
  void start() {
    WakeLoopOptions o;
    o.clock = &clock;
    o.random = [] { return 0.0; };  // every back-off pause is 1 s
    o.recheck = 2ms;
    loop = std::thread([this, rx = b->wake.take_start(), o] { wake_loop(b, rx, o); });
  }
  ~Rig() {
    b->wake.send(WakeStop{});
    if (loop.joinable()) loop.join();
  }
  void advance(std::chrono::milliseconds d) {
    clock.advance(d);
    b->wake.nudge();
  }
  size_t tokens() const { return with_wake ? with_wake->wake.count(WakeEndpoint::Token) : 0; }
  // The inbox reads one receiver pass made.
  size_t pass_reads() {
    const size_t before = relay->count(RelayEndpoint::Inbox);
    (void)receiver_pass(*b);
    return relay->count(RelayEndpoint::Inbox) - before;
  }
  std::string mailbox() { return prove_contour_mailbox(*b, group)->mailbox; }
  void post_item() {
    httplib::Client c("127.0.0.1", relay->port());
    auto tok = c.Post("/auth/token", "", "application/json");
    ASSERT_TRUE(tok && tok->status == 200);
    httplib::Headers h{{"Authorization", "Bearer " + nlohmann::json::parse(tok->body)["token"].get<std::string>()},
                       {"X-TALVIR-Recipient", mailbox()}};
    auto posted = c.Post("/outbox", h, "\x02item", "application/octet-stream");
    ASSERT_TRUE(posted && posted->status == 202);
  }
};

TEST(WakeFallback, WithoutAWakeServiceEveryPassFetchesTheInboxesAtMostOnceASecond) {
  Rig r(false);
  // Before the loop has met the service, a pass fetches only what was woken.
  (void)r.b->wake.take_pending();
  EXPECT_EQ(r.pass_reads(), 0u);
  r.start();
  // The token request meets 404: from now on the receiver looks itself.
  ASSERT_TRUE(eventually([&] { return r.b->wake.service_down(); }));
  r.post_item();
  EXPECT_EQ(r.pass_reads(), 2u) << "the item, then the empty inbox";
  // A second pass within the second reads nothing; one after it reads again.
  EXPECT_EQ(r.pass_reads(), 0u);
  r.clock.advance(999ms);
  EXPECT_EQ(r.pass_reads(), 0u);
  r.clock.advance(1ms);
  EXPECT_EQ(r.pass_reads(), 1u);
}

TEST(WakeFallback, AWakeServiceThatFailsAndComesBackEndsTheFallback) {
  Rig r(true);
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
  // The catch-up fetch the new token asks for, then only what is woken.
  EXPECT_EQ(r.pass_reads(), 1u);
  for (int i = 0; i < 3; ++i) {
    r.clock.advance(2s);
    EXPECT_EQ(r.pass_reads(), 0u) << i;
  }
  // News still arrives, through the wake service.
  r.post_item();
  EXPECT_TRUE(eventually([&] { return r.pass_reads() == 2; }));
}

}  // namespace
}  // namespace talvir::core
