/*
 * Checks the call service client in two ways: real HTTP requests to a local test server, and
 * direct calls to the reply parsers and time rules. For a request the fixture scripts an answer,
 * the test posts to the server's base URL, and the outcome is read from the returned Result and
 * from the failure events in the installed sink. A failure is recorded on an open span, so the
 * request has to run between trace_begin and span_exit. The time rules take their clock or
 * readings as arguments, so their tests do not wait for real time.
 */
#include "core/bridge/call/service.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "core/bridge/call/testing/recording_sink.h"
#include "failure_event/trace.h"
#include "tests/servers/call_service.h"

namespace talvir::core::call {
namespace service_test {

namespace fe = failure_event;
using net::RelayErrorKind;
using tests::CallEndpoint;
using tests::RelayFault;

class CallServicePostTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so a server that did not start is
  // not mistaken for a failed request.
  void SetUp() override { ASSERT_TRUE(service_.start()); }

  // `retry` is text and not a number, so that a test can send a value that does not parse.
  void answer(CallEndpoint e, uint16_t status, std::string body, std::optional<std::string> retry = {}) {
    service_.inject(e, RelayFault::with_status(status, std::move(retry), std::move(body)));
  }

  tests::TestCallService service_;
  // Must stay above sink_: members are initialized in declaration order, and sink_ copies the
  // pointer installed_ has made. Its destructor puts the earlier reporter back.
  testing::InstalledSink installed_;
  std::shared_ptr<testing::RecordingSink> sink_ = installed_.sink;
};

// Each reply case through a real request: what the client makes of it and
// what it records on an open span.
TEST_F(CallServicePostTest, ReplyCases) {
  struct Case {
    const char* name;
    std::optional<uint16_t> status;  // none: nothing listens
    std::string body;
    std::optional<std::string> retry_after;
    std::optional<RelayErrorKind> error;  // none: success
    // Seconds to wait. "7" gives 7; "soon" is not a number, so the error is still Retry but
    // carries no delay.
    std::optional<uint64_t> delay;
    std::optional<fe::FailureReason> recorded;
  };
  const Case cases[] = {
      {"extra key", 200, R"({"accepted":true,"note":"x"})", {}, {}, {}, {}},
      {"empty object", 200, "{}", {}, RelayErrorKind::Protocol, {}, fe::FailureReason::rejected},
      {"repeated key",
       200,
       R"({"accepted":true,"accepted":false})",
       {},
       RelayErrorKind::Protocol,
       {},
       fe::FailureReason::rejected},
      {"wrong type", 200, R"({"accepted":"yes"})", {}, RelayErrorKind::Protocol, {}, fe::FailureReason::rejected},
      {"not an object", 200, R"([true])", {}, RelayErrorKind::Protocol, {}, fe::FailureReason::rejected},
      {"429 with 7", 429, "", "7", RelayErrorKind::Retry, 7, fe::FailureReason::retry_later},
      {"429 not a number", 429, "", "soon", RelayErrorKind::Retry, {}, fe::FailureReason::retry_later},
      {"403", 403, "", {}, RelayErrorKind::Rejected, {}, fe::FailureReason::rejected},
      {"401", 401, "", {}, RelayErrorKind::Unauthorized, {}, fe::FailureReason::rejected},
      {"410", 410, "", {}, RelayErrorKind::Gone, {}, fe::FailureReason::rejected},
      {"refused connection", {}, "", {}, RelayErrorKind::Transport, {}, fe::FailureReason::transport},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sink lives for the whole test; events left from an earlier row would break the exact
    // count below.
    sink_->events.clear();
    std::string base = service_.base_url();
    // A row without a status scripts nothing and aims at a local port with no listener, so the
    // connection itself fails and the error is Transport.
    if (c.status)
      answer(CallEndpoint::Capability, *c.status, c.body, c.retry_after);
    else
      base = "http://127.0.0.1:1";
    auto g = fe::trace_begin(fe::FailureStage::call_grant);
    auto r = call_service_post<CallCapabilityResponse>(base, "tok", kCapabilityPath, "{}", Millis(2000));
    fe::span_exit(g);
    if (!c.error) {
      ASSERT_TRUE(r.ok());
      EXPECT_TRUE(r->accepted);
      // Success leaves no event, although a span was opened and closed around the request.
      EXPECT_TRUE(sink_->events.empty());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, *c.error);
    EXPECT_EQ(r.error().delay_secs, c.delay);
    // Fatal on purpose: the next lines index the first event.
    ASSERT_EQ(sink_->events.size(), 1u);
    EXPECT_EQ(sink_->events[0].reason, *c.recorded);
    EXPECT_EQ(sink_->events[0].stage, fe::FailureStage::call_grant);
  }
}

TEST_F(CallServicePostTest, RequestCarriesBearerJsonAndBody) {
  answer(CallEndpoint::Grant, 200, R"({"grant":"g","expires_at":70,"server_now":10})");
  auto r =
      call_service_post<GrantResponse>(service_.base_url(), "secret-token", kGrantPath, R"({"a":1})", Millis(2000));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->grant, "g");
  EXPECT_EQ(r->expires_at, 70u);
  // Asking for the last request by endpoint also shows that kGrantPath reached the grant handler.
  auto last = service_.last(CallEndpoint::Grant);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->method, "POST");
  EXPECT_EQ(last->header("authorization"), "Bearer secret-token");
  EXPECT_EQ(last->header("content-type"), "application/json");
  EXPECT_EQ(last->body, R"({"a":1})");
}

// An outcome the caller already recorded is not overwritten.
TEST_F(CallServicePostTest, KeepsAnOutcomeAlreadyRecorded) {
  answer(CallEndpoint::Capability, 403, "");
  auto g = fe::trace_begin(fe::FailureStage::call_grant);
  // Recorded on the same open span before the request. The 403 alone would be recorded as
  // rejected, as in the table above, so finding transport at the end shows that the first outcome
  // stands.
  fe::report_failure(fe::FailureClass::network, fe::FailureReason::transport);
  auto r = call_service_post<CallCapabilityResponse>(service_.base_url(), "t", kCapabilityPath, "{}", Millis(2000));
  fe::span_exit(g);
  // The caller still gets the error; only its recording is held back.
  EXPECT_FALSE(r.ok());
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].reason, fe::FailureReason::transport);
}

TEST(CallReplies, CompatibilityPeers) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
    size_t peers;
  };
  // A missing peers key reads as an empty list, and null reads as an absent optional key. One bad
  // peer entry refuses the whole reply, not just that entry.
  const Case cases[] = {
      {"no peers", R"({"compatible":true})", true, 0},
      {"mailbox only", R"({"compatible":true,"peers":[{"mailbox":"p_a"}]})", true, 1},
      {"nulls", R"({"compatible":true,"peers":[{"mailbox":"p_a","hpke_pub":null,"hpke_expires_at":null}]})", true, 1},
      {"peer without mailbox", R"({"compatible":true,"peers":[{"hpke_pub":"x"}]})", false, 0},
      {"repeated peer key", R"({"compatible":true,"peers":[{"mailbox":"p_a","hpke_kid":"a","hpke_kid":"b"}]})", false,
       0},
      {"negative expiry", R"({"compatible":true,"peers":[{"mailbox":"p_a","hpke_expires_at":-1}]})", false, 0},
      {"peers not a list", R"({"compatible":true,"peers":{}})", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_compatibility_reply(c.text);
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_TRUE(r->compatible);
    ASSERT_EQ(r->peers.size(), c.peers);
    if (c.peers) {
      EXPECT_EQ(r->peers[0].mailbox, "p_a");
      // Holds for both one-peer rows, whether the keys were left out or given as null.
      EXPECT_FALSE(r->peers[0].hpke_pub || r->peers[0].hpke_kid || r->peers[0].hpke_sig || r->peers[0].hpke_expires_at);
    }
  }
}

TEST(CallReplies, TurnNeedsEveryField) {
  // The complete reply passes first, so each refusal below comes down to one change: the password
  // left out, then a number in the urls list.
  EXPECT_TRUE(
      parse_turn_reply(R"({"urls":["turn:a"],"username":"u","password":"p","expires_at":2,"server_now":1})").ok());
  EXPECT_FALSE(parse_turn_reply(R"({"urls":["turn:a"],"username":"u","expires_at":2,"server_now":1})").ok());
  EXPECT_FALSE(parse_turn_reply(R"({"urls":[1],"username":"u","password":"p","expires_at":2,"server_now":1})").ok());
}

TEST(CallTimeRules, GrantLifetime) {
  struct Case {
    uint64_t expires_at, server_now;
    int64_t elapsed_ms;
    std::optional<uint64_t> ttl;
  };
  // The lifetime is expires_at - server_now in seconds, less the elapsed milliseconds. 1060 - 1000
  // is 60 s, and 60,000 - 250 leaves 59,750. A lifetime of 61 s is refused, not cut to 60. With 1
  // s granted, 999 ms leaves 1, while 1000 ms leaves nothing, which is none and not 0.
  const Case cases[] = {
      {1060, 1000, 250, 59'750}, {1060, 1000, 0, 60'000}, {1061, 1000, 0, {}},    {1000, 1000, 0, {}},
      {999, 1000, 0, {}},        {1001, 1000, 999, 1},    {1001, 1000, 1000, {}},
  };
  for (const Case& c : cases) {
    // Only a label: the 999 row wraps round to the largest uint64_t here, while grant_ttl_ms gets
    // the two values unsubtracted.
    SCOPED_TRACE(c.expires_at - c.server_now + 0 * c.elapsed_ms);
    EXPECT_EQ(grant_ttl_ms(c.expires_at, c.server_now, Millis(c.elapsed_ms)), c.ttl);
  }
}

TEST(CallTimeRules, RequestTimeout) {
  FakeClock clock(1'800'000'000'000);
  const uint64_t now = 1'800'000'000'000;
  // 25 s left is cut to the 10 s cap, 4 ms is passed on as it is, and a deadline equal to now
  // already counts as reached.
  EXPECT_EQ(call_request_timeout(now + 25'000, clock).value(), Millis(10'000));
  EXPECT_EQ(call_request_timeout(now + 4, clock).value(), Millis(4));
  EXPECT_EQ(call_request_timeout(now, clock).error().kind, RelayErrorKind::Gone);
  EXPECT_EQ(call_request_timeout(now - 1, clock).error().kind, RelayErrorKind::Gone);
  // Five milliseconds before 1970 reads as the largest uint64_t, so no deadline can lie after it
  // and even the largest one is Gone.
  FakeClock before_1970(-5);
  EXPECT_EQ(now_unix_ms(before_1970), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(call_request_timeout(std::numeric_limits<uint64_t>::max(), before_1970).error().kind, RelayErrorKind::Gone);
}

TEST(CallTimeRules, ElapsedIsWholeMillisecondsOnTheMonotonicClock) {
  MonoTime t0{std::chrono::seconds(5)};
  // 250,999 microseconds are 250.999 ms, cut to 250 and not rounded up to 251.
  EXPECT_EQ(elapsed_since(t0, t0 + std::chrono::microseconds(250'999)), Millis(250));
  // Here the start lies 1 s after the end; the result stops at zero instead of going negative.
  EXPECT_EQ(elapsed_since(t0 + std::chrono::seconds(1), t0), Millis(0));
}

}  // namespace service_test
}  // namespace talvir::core::call
