/*
 * Tests grants and TURN credentials between two devices and a loopback call service. One device
 * requests a grant, the other validates it, and either may fetch TURN credentials with it. Replies
 * are injected where exact server times or texts matter, and the service's reply hook moves a_'s
 * clock to imitate a slow request. A recording sink collects failure events, so tests can also see
 * what was traced, or that nothing was.
 */
#include "core/signalling/call_grants.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "core/bridge/call/service.h"
#include "core/bridge/call/testing/recording_sink.h"
#include "core/bridge/call/trace.h"
#include "core/signalling/call_capability.h"
#include "core/signalling/testing/call_fixture.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace call_grants_test {

namespace fe = failure_event;
using tests::CallEndpoint;
using tests::RelayFault;

class CallGrantTest : public call_testing::TwoDeviceTest {
 protected:
  // Builds the reply by plain joining without escaping, so the grant must hold no quotes or
  // backslashes.
  static std::string grant_reply(uint64_t expires_at, uint64_t server_now, const std::string& grant = "g") {
    return R"({"grant":")" + grant + R"(","expires_at":)" + std::to_string(expires_at) + R"(,"server_now":)" +
           std::to_string(server_now) + "}";
  }
  Bytes call_id_ = Bytes(16, 0x42);
  call::testing::InstalledSink installed_;
  // Initialised from installed_, which must therefore stay declared above it.
  std::shared_ptr<call::testing::RecordingSink> sink_ = installed_.sink;
};

TEST_F(CallGrantTest, RequestedByAValidatedByB) {
  auto grant = request_realtime_grant(*a_.b, scope_of(a_, b_), call_id_);
  ASSERT_TRUE(grant);
  EXPECT_GT(grant->ttl_ms, 0u);
  EXPECT_LE(grant->ttl_ms, 60'000u);
  auto sent = service_.last(CallEndpoint::Grant).value();
  // The exact text is compared, so the order of the fields counts as well as their values.
  EXPECT_EQ(sent.body, R"({"call_id":"42424242424242424242424242424242","membership_generation":")" +
                           *derive_membership_generation(*a_.b, group_) + R"(","target_mailbox":")" + b_.mailbox +
                           R"("})");
  auto valid = validate_realtime_grant(*b_.b, scope_of(b_, a_), call_id_, to_bytes(grant->grant));
  ASSERT_TRUE(valid);
  EXPECT_EQ(valid->grant, grant->grant);
  EXPECT_GT(valid->ttl_ms, 0u);
  // Only for the target, and only from the requester.
  EXPECT_FALSE(validate_realtime_grant(*a_.b, scope_of(a_, b_), call_id_, to_bytes(grant->grant)));
  // A grant is bound to its call: another call id with the same text is refused.
  EXPECT_FALSE(validate_realtime_grant(*b_.b, scope_of(b_, a_), Bytes(16, 0x43), to_bytes(grant->grant)));
}

TEST_F(CallGrantTest, LifetimeCountsTheRequestsOwnTime) {
  // The clock moves just before each reply, so every request appears to take exactly 250 ms.
  service_.set_before_reply([this](CallEndpoint) { a_clock_.advance(std::chrono::milliseconds(250)); });
  struct Case {
    int64_t seconds;  // expires_at - server_now; unset: the service's own grant
    std::optional<uint64_t> ttl;
  };
  // 60 s less 250 ms leaves 59,750 and 1 s leaves 750. A span of 61 s is over the limit, and 0 or
  // -1 has already lapsed, so those give none.
  const Case cases[] = {{60, 59'750}, {61, {}}, {0, {}}, {-1, {}}, {1, 750}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    service_.inject(CallEndpoint::Grant, RelayFault::with_status(200, {}, grant_reply(1000 + c.seconds, 1000)));
    auto g = request_realtime_grant(*a_.b, scope_of(a_, b_), call_id_);
    ASSERT_EQ(g.has_value(), c.ttl.has_value());
    if (g) {
      EXPECT_EQ(g->ttl_ms, *c.ttl);
    }
  }
  // The service's own 60 s grant, 250 ms later.
  auto own = request_realtime_grant(*a_.b, scope_of(a_, b_), call_id_);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->ttl_ms, 59'750u);
}

TEST_F(CallGrantTest, ValidationAnswersThePresentedGrant) {
  // The reply names another grant with a valid 30 s lifetime, so only the handling of the text is
  // in question.
  service_.inject(CallEndpoint::Validate, RelayFault::with_status(200, {}, grant_reply(1030, 1000, "other")));
  auto v = validate_realtime_grant(*b_.b, scope_of(b_, a_), call_id_, to_bytes("presented"));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->grant, "presented");
  // b_ validates, so the source must be the mailbox of a_, the requester.
  EXPECT_NE(service_.last(CallEndpoint::Validate)->body.find(R"("source_mailbox":")" + a_.mailbox), std::string::npos);
}

TEST_F(CallGrantTest, RefusedBeforeAnySpanOrRequest) {
  const Bytes bad_utf8 = {0x67, 0xff, 0x67};
  size_t before = service_.total_requests();
  // One byte short, one byte long, and empty.
  for (size_t n : {15u, 17u, 0u}) {
    EXPECT_FALSE(request_realtime_grant(*a_.b, scope_of(a_, b_), Bytes(n, 1)));
    EXPECT_FALSE(validate_realtime_grant(*b_.b, scope_of(b_, a_), Bytes(n, 1), to_bytes("g")));
    EXPECT_FALSE(fetch_turn_credentials(*a_.b, scope_of(a_, b_), Bytes(n, 1), to_bytes("g")));
  }
  EXPECT_FALSE(validate_realtime_grant(*b_.b, scope_of(b_, a_), call_id_, bad_utf8));
  EXPECT_FALSE(fetch_turn_credentials(*a_.b, scope_of(a_, b_), call_id_, bad_utf8));
  // Unchanged counts show the refusals were local; the empty sink shows no failure was recorded
  // either.
  EXPECT_EQ(service_.total_requests(), before);
  EXPECT_TRUE(sink_->events.empty());
}

TEST_F(CallGrantTest, TurnCredentialsOnBothSides) {
  auto grant = request_realtime_grant(*a_.b, scope_of(a_, b_), call_id_);
  ASSERT_TRUE(grant);
  // No TURN server set: none.
  EXPECT_FALSE(fetch_turn_credentials(*a_.b, scope_of(a_, b_), call_id_, to_bytes(grant->grant)));
  service_.set_turn(tests::TurnSettings{{"turn:127.0.0.1:3478"}, "user", "pass-word", std::chrono::seconds(600)});
  // The same grant serves both ends of the call, each under its own scope.
  for (auto [self, peer] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    auto t = fetch_turn_credentials(*self->b, scope_of(*self, *peer), call_id_, to_bytes(grant->grant));
    ASSERT_TRUE(t);
    EXPECT_EQ(t->urls, std::vector<std::string>{"turn:127.0.0.1:3478"});
    EXPECT_EQ(t->username, "user");
    EXPECT_EQ(t->password, "pass-word");
  }
  // Lapsed by the server's own clock, or without URLs: none.
  service_.set_turn(tests::TurnSettings{{"turn:127.0.0.1:3478"}, "user", "pass-word", std::chrono::seconds(0)});
  // A lifetime of 0 s makes expires_at equal to the server's present time, which already counts as
  // lapsed.
  EXPECT_FALSE(fetch_turn_credentials(*a_.b, scope_of(a_, b_), call_id_, to_bytes(grant->grant)));
  service_.set_turn(tests::TurnSettings{{}, "user", "pass-word", std::chrono::seconds(600)});
  EXPECT_FALSE(fetch_turn_credentials(*a_.b, scope_of(a_, b_), call_id_, to_bytes(grant->grant)));
}

// A refused request is recorded on the call's own trace under its stage.
TEST_F(CallGrantTest, FailureLandsOnTheCallsSpan) {
  service_.inject(CallEndpoint::Turn, RelayFault::with_status(403));
  EXPECT_FALSE(fetch_turn_credentials(*a_.b, scope_of(a_, b_), call_id_, to_bytes("grant-secret")));
  // Exactly one event: the refusal must not be reported a second time further up.
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].stage, fe::FailureStage::call_turn);
  EXPECT_EQ(sink_->events[0].reason, fe::FailureReason::rejected);
  // The trace id is derived from the call id alone, so anyone who knows the call id can find the
  // event.
  EXPECT_EQ(sink_->events[0].trace_id, hex_encode(*call::derive_call_trace_id(call_id_)));
}

}  // namespace call_grants_test
}  // namespace talvir::core
