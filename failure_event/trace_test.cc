/*
 * Checks the span stack, the events it yields and the text form of events and ids. The fixture
 * swaps a recording sink into the process-wide slot and puts the old one back, so tests read the
 * submitted events straight from its vectors. Open spans live in thread-local state that the
 * fixture does not reset, so each test closes its root before it ends. The last test runs without
 * a sink to compare the flags alone.
 */
#include "failure_event/trace.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "base/hex.h"

namespace talvir::failure_event {
namespace failure_event_trace_test {

// accept = false imitates a reporter that refuses an event; the direct path ignores it. The two
// vectors show which path an event took.
class RecordingSink : public EventSink {
 public:
  bool accept = true;
  std::vector<FailureEvent> events, direct;
  bool submit(FailureEvent e) override {
    if (!accept) return false;
    events.push_back(std::move(e));
    return true;
  }
  void submit_direct(FailureEvent e) override { direct.push_back(std::move(e)); }
};

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override { old_ = testing::replace_installed(sink_); }
  void TearDown() override { testing::replace_installed(old_); }
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<EventSink> old_;
};

TEST_F(TraceTest, NothingWithoutATrace) {
  record_outcome(FailureClass::network, FailureReason::transport, std::nullopt, std::nullopt);
  EXPECT_TRUE(sink_->events.empty());
  EXPECT_FALSE(current_op_id());
  EXPECT_FALSE(span_failed());
  EXPECT_FALSE(user_result_reported());
}

// The innermost span reports on each recording, so two calls give two events with the same span
// id. As a root it has no parent.
TEST_F(TraceTest, OneSpanTwoRecordings) {
  auto g = trace_begin(FailureStage::relay_outbox_send);
  report_failure(FailureClass::network, FailureReason::transport);
  report_failure(FailureClass::network, FailureReason::transport);
  span_exit(g);
  ASSERT_EQ(sink_->events.size(), 2u);
  EXPECT_FALSE(sink_->events[0].parent_span_id);
  EXPECT_EQ(sink_->events[0].span_id, sink_->events[1].span_id);
  EXPECT_FALSE(current_op_id());
}

TEST_F(TraceTest, ChainEventsOncePerEnclosingSpan) {
  auto a = trace_begin(FailureStage::background_tick);
  auto b = span_enter(FailureStage::pending_flush);
  auto c = span_enter(FailureStage::relay_outbox_send);
  record_outcome(FailureClass::network, FailureReason::transport, FailureOutcome::failed, 12);
  // Events come root first: index 0 is background_tick, 1 pending_flush, 2 relay_outbox_send. Just
  // the last carries the given class, outcome and duration.
  ASSERT_EQ(sink_->events.size(), 3u);
  auto& ev = sink_->events;
  EXPECT_EQ(ev[0].cls, FailureClass::chain);
  EXPECT_EQ(ev[1].reason, FailureReason::enclosing_stage);
  EXPECT_EQ(ev[1].parent_span_id, ev[0].span_id);
  EXPECT_EQ(ev[2].parent_span_id, ev[1].span_id);
  EXPECT_EQ(ev[2].outcome, FailureOutcome::failed);
  EXPECT_EQ(ev[2].duration_ms, 12u);
  EXPECT_FALSE(ev[0].outcome);
  record_outcome(FailureClass::network, FailureReason::transport, std::nullopt, std::nullopt);
  // Both enclosing spans have had their chain event, so the second recording adds one event: 3 + 1
  // = 4.
  EXPECT_EQ(sink_->events.size(), 4u);
  span_exit(c);
  span_exit(b);
  span_exit(a);
}

TEST_F(TraceTest, ActionAndUserResult) {
  auto root = trace_begin(FailureStage::bridge_dispatch);
  report_action(54);
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].action, 54);
  auto inner = span_enter(FailureStage::relay_outbox_send);
  report_failure(FailureClass::network, FailureReason::transport);
  EXPECT_EQ(sink_->events.size(), 2u);  // root already reported
  span_exit(inner);
  // The failure was recorded in a relay_outbox_send span, which does not count as a user result.
  EXPECT_FALSE(user_result_reported());
  auto u = span_enter(FailureStage::user_action_result);
  record_outcome(FailureClass::ok, FailureReason::none, std::nullopt, 3);
  span_exit(u);
  // Still true after the inner span closed, because the flag sits on the root; it goes when the
  // root exits.
  EXPECT_TRUE(user_result_reported());
  auto op = current_op_id();
  ASSERT_TRUE(op);
  // 32 hex digits of trace id, a dash and 16 digits of span id make 49 characters.
  EXPECT_EQ(op->size(), 49u);
  EXPECT_EQ((*op)[32], '-');
  span_exit(root);
  EXPECT_FALSE(user_result_reported());
}

TEST_F(TraceTest, RefusedActionLeavesRootUnreported) {
  sink_->accept = false;
  auto root = trace_begin(FailureStage::bridge_dispatch);
  report_action(1);
  // With the root as the innermost span, span_failed reads the root's own flag, which a refused
  // action must leave unset.
  EXPECT_FALSE(span_failed());
  span_exit(root);
}

TEST_F(TraceTest, DepthLimitAndRootExit) {
  std::vector<SpanGuard> guards;
  // The first span_enter finds no trace and opens one, so guard 0 is the root and the other 15
  // nest up to the limit of 16.
  for (size_t i = 0; i < kMaxSpans; ++i) guards.push_back(span_enter(FailureStage::state_transition));
  EXPECT_TRUE(guards[0].root);
  auto extra = span_enter(FailureStage::state_transition);
  EXPECT_FALSE(extra.entered);
  // Closing the refused guard must pop nothing: the next report still finds 16 open spans and
  // gives 16 events.
  span_exit(extra);
  report_failure(FailureClass::internal, FailureReason::internal);
  EXPECT_EQ(sink_->events.size(), kMaxSpans);
  span_exit(guards[0]);  // the root closes the whole trace
  EXPECT_FALSE(current_op_id());
  // This guard was entered, but its trace is already gone. It has to run before the fresh span
  // opens, as span_exit pops whatever is innermost.
  span_exit(guards[5]);  // does nothing
  auto fresh = span_enter(FailureStage::state_transition);
  EXPECT_TRUE(fresh.root);
  EXPECT_NE(sink_->events[0].trace_id, hex_encode(TraceId{}));
  span_exit(fresh);
}

// One event in all shows that the outer span was set aside and got no chain event. The ok event
// comes from linked_span_end, because nothing was recorded inside.
TEST_F(TraceTest, LinkedSpanReportsOkAndRestores) {
  auto outer = trace_begin(FailureStage::bridge_dispatch);
  auto outer_op = current_op_id();
  TraceId linked{};
  linked[15] = 7;
  auto lg = linked_span_begin(linked, FailureStage::call_signal_send);
  EXPECT_NE(current_op_id(), outer_op);
  linked_span_end(lg);
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].trace_id, hex_encode(linked));
  EXPECT_EQ(sink_->events[0].cls, FailureClass::ok);
  EXPECT_EQ(current_op_id(), outer_op);
  span_exit(outer);
}

// The event must reach submit_direct and leave the rate-limited path untouched.
TEST_F(TraceTest, RecordNowGoesDirect) {
  auto g = trace_begin(FailureStage::background_tick);
  record_outcome_now(FailureClass::internal, FailureReason::internal);
  EXPECT_TRUE(sink_->events.empty());
  EXPECT_EQ(sink_->direct.size(), 1u);
  span_exit(g);
}

TEST(FailureEvent, WriterOrderAndOptionalMembers) {
  TraceId t{};
  t[0] = 0xab;
  SpanId s{};
  s[7] = 0x0f;
  auto e =
      build_failure_event(t, s, std::nullopt, FailureStage::snapshot_write, FailureClass::storage, FailureReason::io);
  // Version and time are fixed here so that the whole text can be compared; the expected os is
  // linux, so the comparison holds on that platform.
  e.os_version = "6.1.0-test";
  e.unix_ms = 5;
  EXPECT_EQ(write_failure_event(e),
            "{\"schema\":\"talvir.failure.event.v1\",\"trace_id\":\"ab000000000000000000000000000000\","
            "\"span_id\":\"000000000000000f\",\"stage\":\"snapshot_write\",\"class\":\"storage\","
            "\"reason\":\"io\",\"app_version\":\"" +
                std::string(kAppVersion) + "\",\"os\":\"linux\",\"os_version\":\"6.1.0-test\",\"unix_ms\":5}");
  e.call_side = FailureCallSide::incoming;
  // Zero is still written, since being set and not the value decides; action 70 has no name and is
  // written as unknown.
  e.discarded = 0;
  e.action = 70;
  std::string w = write_failure_event(e);
  EXPECT_NE(w.find("\"span_id\":\"000000000000000f\",\"call_side\":\"incoming\",\"stage\""), std::string::npos);
  EXPECT_NE(w.find("\"discarded\":0,\"action\":\"unknown\"}"), std::string::npos);
}

// Ids need the exact length, lower-case hex and a nonzero value. Short texts hold 1 to 32
// characters; cleaning drops the plus sign, cuts 40 characters to 32 and turns blanks into
// unknown.
TEST(FailureEvent, IdsAndShortTexts) {
  EXPECT_FALSE(trace_id_parse_hex(std::string(32, '0')));
  EXPECT_TRUE(trace_id_parse_hex(std::string(31, '0') + "1"));
  EXPECT_FALSE(trace_id_parse_hex(std::string(31, '0') + "A"));
  EXPECT_FALSE(trace_id_parse_hex(std::string(33, '1')));
  EXPECT_TRUE(span_id_parse_hex(std::string(15, '0') + "a"));
  EXPECT_FALSE(span_id_parse_hex(std::string(16, '0') + "a"));
  EXPECT_FALSE(trace_id_from_bytes(TraceId{}));
  EXPECT_EQ(sanitize_short_text("6.1.0+deb12"), "6.1.0deb12");
  EXPECT_EQ(sanitize_short_text(std::string(40, 'x')), std::string(32, 'x'));
  EXPECT_EQ(sanitize_short_text("   "), "unknown");
  EXPECT_FALSE(is_short_text(""));
  EXPECT_FALSE(is_short_text(std::string(33, 'a')));
  EXPECT_TRUE(is_short_text("0.3.28"));
  EXPECT_TRUE(is_short_text(os_version()));
}

}  // namespace failure_event_trace_test
}  // namespace talvir::failure_event

namespace talvir::failure_event {
namespace failure_event_trace_test {

// Uses no fixture, as that would install a sink. The action is dropped and leaves the root
// unreported, while record_outcome still sets the flags though it builds no events.
TEST(TraceWithoutReporter, FlagsBehaveAsWithOne) {
  auto old = testing::replace_installed(nullptr);
  auto root = trace_begin(FailureStage::bridge_dispatch);
  report_action(3);
  EXPECT_FALSE(span_failed());  // refused: the root stays unreported
  auto u = span_enter(FailureStage::user_action_result);
  record_outcome(FailureClass::ok, FailureReason::none, std::nullopt, 1);
  EXPECT_TRUE(span_failed());
  span_exit(u);
  EXPECT_TRUE(user_result_reported());
  span_exit(root);
  testing::replace_installed(old);
}

}  // namespace failure_event_trace_test
}  // namespace talvir::failure_event
