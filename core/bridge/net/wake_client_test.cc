/*
 * Tests the wake token request and the wake poll at two levels. The plain tests hand values
 * straight to the builders and readers, so form and range rules are checked without a connection.
 * The WakeClientWire tests run whole calls against a scripted HTTP server, with a recording trace
 * to count failure reports and a fake clock to drive the time limit. Where a poll is held open, a
 * second thread changes the clock or a flag and then calls wakeup on the connection, so the
 * waiting call looks again.
 */
#include "core/bridge/net/wake_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/bridge/net/testing/net_fixtures.h"

namespace talvir::core::net {
namespace wake_client_test {

using http::KeptConnection;

// A reply already judged good; its fixed date 1234 lets the token test see that the reader passes
// the date through.
WakeReply value(std::string_view text) { return {nlohmann::json::parse(text), 1234}; }

// The bodies are compared as text, so key order counts: keys come out sorted, an absent token is
// written as null, and bytes are base64 (1, 2, 3 becomes AQID). Proofs and cells given twice stay
// twice, and the path builder applies no range check: 0 goes through.
TEST(WakeClient, TokenBodyAndPollPathForms) {
  EXPECT_EQ(wake_token_body(std::nullopt, {}), R"({"proofs":[],"token":null})");
  MailboxProof p{"p_ab", Bytes{1, 2, 3}, Bytes{4, 5}, 77};
  EXPECT_EQ(wake_token_body("old", {p, p}),
            R"({"proofs":[{"handle":"p_ab","issued_at":77,"public_key":"AQID","signature":"BAU="},)"
            R"({"handle":"p_ab","issued_at":77,"public_key":"AQID","signature":"BAU="}],"token":"old"})");
  EXPECT_EQ(wake_poll_path({}), "/wake");
  EXPECT_EQ(wake_poll_path({3, 1, 3}), "/wake?paused=3,1,3");
  EXPECT_EQ(wake_poll_path({0, 64}), "/wake?paused=0,64");
}

// Only the token or the outer shape can make a reply fail. A lifetime that is missing, negative,
// fractional, quoted or too large for 64 bits falls back to 43200 seconds, twelve hours, while 0
// and the largest 64-bit value are kept as sent.
TEST(WakeClient, TokenReplyShapes) {
  struct Case {
    std::string text;
    std::optional<uint64_t> lifetime;  // none: Protocol
  } cases[] = {
      {R"({"token":"t","expires_in":60})", 60},
      {R"({"token":"t","expires_in":0})", 0},
      {R"({"token":"t","expires_in":18446744073709551615})", 18446744073709551615u},
      {R"({"token":"t","expires_in":184467440737095516150})", 43200},
      {R"({"token":"t","expires_in":-5})", 43200},
      {R"({"token":"t","expires_in":1.5})", 43200},
      {R"({"token":"t","expires_in":"60"})", 43200},
      {R"({"token":"t"})", 43200},
      {R"({"token":7})", std::nullopt},
      {R"({"token":"t\r\nX-Evil: 1"})", std::nullopt},
      {R"({"token":"t\u007f"})", std::nullopt},
      {R"(["t"])", std::nullopt},
      {R"({"expires_in":60})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_wake_token_reply(value(c.text));
    if (!c.lifetime) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), RelayError::protocol()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->token, "t");
    EXPECT_EQ(r->expires_in_secs, *c.lifetime) << c.text;
    EXPECT_EQ(r->server_date, 1234u);
  }
}

// One bad cell fails the whole reply; it is not skipped. 4294967297 is 2^32 + 1 and would turn
// into 1, a valid cell, if it were narrowed to 32 bits before the range check.
TEST(WakeClient, PollReplyShapes) {
  struct Case {
    std::string text;
    std::optional<std::vector<uint32_t>> cells;  // none: Protocol
  } cases[] = {
      {R"({"cells":[]})", std::vector<uint32_t>{}},
      {R"({"cells":[1,64]})", std::vector<uint32_t>{1, 64}},
      {R"({"cells":[2,2,9]})", std::vector<uint32_t>{2, 2, 9}},
      {R"({"cells":[0]})", std::nullopt},
      {R"({"cells":[65]})", std::nullopt},
      {R"({"cells":[1.5]})", std::nullopt},
      {R"({"cells":[4294967297]})", std::nullopt},
      {R"({"cells":[1,"1"]})", std::nullopt},
      {R"({"cells":[-1]})", std::nullopt},
      {R"({"cells":1})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = read_wake_poll_reply(value(c.text));
    if (!c.cells) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error(), RelayError::protocol()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r->cells, *c.cells) << c.text;
  }
}

class WakeClientWire : public ::testing::Test {
 protected:
  void SetUp() override {
    trace = std::make_shared<RecordingTrace>();
    install_failure_trace(trace);
  }
  void TearDown() override { install_failure_trace(nullptr); }
  std::shared_ptr<RecordingTrace> trace;
  FakeClock clock;
  WakeCall call{&clock, {}, {}};
};

TEST_F(WakeClientWire, SendsTheFormsAndReportsEachFailureOnce) {
  Scripted srv;
  // Atomic because the handler reads it on a server thread while the test changes it between
  // requests.
  std::atomic<int> status{200};
  srv.wake = [&](const httplib::Request& req, httplib::Response& res) {
    res.status = status.load();
    if (res.status == 503) res.set_header("Retry-After", "9");
    if (req.path == "/wake/token")
      res.set_content(R"({"token":"w1","expires_in":3600})", "application/json");
    else
      res.set_content(R"({"cells":[2]})", "application/json");
  };
  KeptConnection conn;
  std::string base = srv.base();
  auto tok = request_wake_token(base, conn, std::nullopt, {}, call);
  ASSERT_TRUE(tok.ok()) << to_string(tok.error());
  EXPECT_EQ(tok->token, "w1");
  EXPECT_EQ(tok->expires_in_secs, 3600u);
  auto poll = poll_wake(base, conn, tok->token, {3, 1, 3}, call);
  ASSERT_TRUE(poll.ok()) << to_string(poll.error());
  EXPECT_EQ(poll->cells, std::vector<uint32_t>{2});
  EXPECT_TRUE(trace->reports.empty());
  EXPECT_EQ(conn.connections_opened(), 1u);
  {
    std::lock_guard<std::mutex> g(srv.seen_mu);
    ASSERT_EQ(srv.targets.size(), 2u);
    EXPECT_EQ(srv.targets[0], "/wake/token");
    EXPECT_EQ(srv.targets[1], "/wake?paused=3,1,3");
    EXPECT_EQ(srv.headers[1].find("authorization")->second, "Bearer w1");
  }
  // A span is entered for a request that succeeds too, although nothing was reported.
  EXPECT_EQ(trace->entered, (std::vector<std::string>{"auth_token", "relay_health_probe"}));

  struct Case {
    int status;
    RelayError want;
    FailureReason reason;
  } cases[] = {
      {503, RelayError::retry(9), FailureReason::RetryLater},
      {401, RelayError::unauthorized(), FailureReason::Rejected},
      {500, RelayError::retry(), FailureReason::RetryLater},
  };
  // Each round makes one request of either kind, so exactly two reports must arrive, in call
  // order; the clear keeps earlier rounds out of the count. Only 503 carries Retry-After, so 500
  // yields a retry without a delay.
  for (const auto& c : cases) {
    status = c.status;
    trace->reports.clear();
    auto t = request_wake_token(base, conn, "w1", {}, call);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), c.want) << c.status;
    auto p = poll_wake(base, conn, "w1", {}, call);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), c.want) << c.status;
    ASSERT_EQ(trace->reports.size(), 2u) << c.status;
    EXPECT_EQ(trace->reports[0].stage, "auth_token");
    EXPECT_EQ(trace->reports[1].stage, "relay_health_probe");
    for (const auto& r : trace->reports) {
      EXPECT_EQ(r.cls, FailureClass::Network);
      EXPECT_EQ(r.reason, c.reason) << c.status;
    }
  }
  // A reply of the wrong shape is the service's fault too.
  status = 200;
  srv.wake = [](const httplib::Request&, httplib::Response& res) { res.set_content("[]", "application/json"); };
  trace->reports.clear();
  EXPECT_EQ(poll_wake(base, conn, "w1", {}, call).error(), RelayError::protocol());
  ASSERT_EQ(trace->reports.size(), 1u);
  EXPECT_EQ(trace->reports[0].reason, FailureReason::Rejected);
}

// The server holds the poll until told; `release` ends the hold.
struct HeldPoll {
  Scripted srv;
  std::atomic<bool> arrived{false};
  HeldPoll() {
    srv.wake = [this](const httplib::Request&, httplib::Response& res) {
      // Set before the stall, so that a waiting thread knows the request has reached the handler.
      arrived = true;
      srv.s.stall(std::chrono::milliseconds(30000));
      res.set_content(R"({"cells":[]})", "application/json");
    };
  }
  void wait_arrived() const {
    while (!arrived) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST_F(WakeClientWire, APollStillWaitingAfter75SecondsIsTransport) {
  HeldPoll held;
  KeptConnection conn;
  std::atomic<bool> done{false};
  // The limit is tested from both sides: at 74 seconds the poll must still wait, one second later
  // it must end. A wakeup follows each advance so that the poll reads the moved clock promptly.
  // The 20 ms give a poll that ended too early time to set `done`.
  std::thread mover([&] {
    held.wait_arrived();
    clock.advance(std::chrono::seconds(74));
    conn.wakeup();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done) << "gave up before 75 s";
    clock.advance(std::chrono::seconds(1));
    conn.wakeup();
  });
  auto p = poll_wake(held.srv.base(), conn, "w1", {}, call);
  done = true;
  mover.join();
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error(), RelayError::transport());
  ASSERT_EQ(trace->reports.size(), 1u);
  EXPECT_EQ(trace->reports[0].reason, FailureReason::Transport);
}

TEST_F(WakeClientWire, APollGivenUpForACommandReportsNothing) {
  HeldPoll held;
  KeptConnection conn;
  std::atomic<bool> command{false};
  call.abandon = [&] { return command.load(); };
  std::thread commander([&] {
    held.wait_arrived();
    // Set before the wakeup: the other way round, the poll could look, find nothing and go back to
    // waiting.
    command = true;
    conn.wakeup();
  });
  auto p = poll_wake(held.srv.base(), conn, "w1", {}, call);
  commander.join();
  EXPECT_FALSE(p.ok());
  EXPECT_TRUE(trace->reports.empty());
}

// A caller whose reason to give up comes due within the second is asked
// then, not at the connection's once-a-second check: a cell paused for half
// a second would otherwise be polled for again up to a second late. Here the
// caller is due at once and gives up on its twentieth look, long before the
// service's five-second hold ends; asked once a second, the hold's answer
// would come first.
TEST_F(WakeClientWire, ACallerDueWithinTheSecondIsAskedOnTime) {
  Scripted srv;
  srv.wake = [&](const httplib::Request&, httplib::Response& res) {
    srv.s.stall(std::chrono::milliseconds(5000));
    res.set_content(R"({"cells":[]})", "application/json");
  };
  KeptConnection conn;
  int looks = 0;
  // Stops counting at 20, so the exact count below holds even if it is asked again after the yes.
  call.abandon = [&] { return looks >= 20 || ++looks >= 20; };
  // Due at once on every call; the test never advances the clock, so the 75-second limit plays no
  // part.
  call.due = [&] { return std::optional<MonoTime>(clock.mono()); };
  auto p = poll_wake(srv.base(), conn, "w1", {}, call);
  EXPECT_FALSE(p.ok()) << "the hold's answer came before the caller gave up";
  EXPECT_EQ(looks, 20);
  EXPECT_TRUE(trace->reports.empty());
}

}  // namespace wake_client_test
}  // namespace talvir::core::net
