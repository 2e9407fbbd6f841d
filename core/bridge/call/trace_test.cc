/*
 * Checks what call events carry when they reach the reporter, and which inputs produce no event at
 * all. The fixture swaps a recording sink in for the process's reporter before a test and puts the
 * old one back afterwards, and the tests then read the sink's list in arrival order. Tests without
 * the fixture cover the trace id derivation and the end reason table, or run with no reporter
 * installed. Expected names and rows are written out here instead of being taken from the code, so
 * a shifted table entry shows up as a mismatch.
 */
#include "core/bridge/call/trace.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/fs.h"
#include "base/hex.h"
#include "failure_event/trace.h"

namespace talvir::core::call {
namespace trace_test {
namespace fe = failure_event;
using fe::FailureClass;
using fe::FailureReason;

// Both ways of handing over an event append to one list, so the counts in the tests cover either
// way.
class RecordingSink : public fe::EventSink {
 public:
  std::vector<fe::FailureEvent> events;
  bool submit(fe::FailureEvent e) override {
    events.push_back(std::move(e));
    return true;
  }
  void submit_direct(fe::FailureEvent e) override { events.push_back(std::move(e)); }
};

class CallTraceTest : public ::testing::Test {
 protected:
  // replace_installed returns the reporter it displaces. The reporter is process-wide, so old_
  // must hold it until TearDown or later tests would report into this sink.
  void SetUp() override { old_ = fe::testing::replace_installed(sink_); }
  void TearDown() override { fe::testing::replace_installed(old_); }
  // Made with the fixture, before SetUp installs it. GoogleTest builds a new fixture for each
  // test, so the list starts empty.
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<fe::EventSink> old_;
};

// Sixteen equal bytes are a valid id as long as the byte is not zero; a different byte stands for
// a different call.
Bytes call_id(uint8_t b = 0x5a) { return Bytes(16, b); }

TEST(CallTraceId, LengthZeroAndStability) {
  EXPECT_FALSE(derive_call_trace_id(Bytes(15, 1)));
  EXPECT_FALSE(derive_call_trace_id(Bytes(17, 1)));
  EXPECT_FALSE(derive_call_trace_id(Bytes(16, 0)));
  EXPECT_FALSE(derive_call_trace_id({}));
  Bytes one_bit(16, 0);
  // One set bit in the last byte is enough, which shows that the zero check reads to the end of
  // the id.
  one_bit[15] = 1;
  EXPECT_TRUE(derive_call_trace_id(one_bit));

  // Both devices of every version must derive this same value.
  auto t = derive_call_trace_id(call_id());
  ASSERT_TRUE(t);
  // A fixed text, not a recomputed one: a change to the label, the input order or the cut to 16
  // bytes fails here, where comparing two fresh results would still pass.
  EXPECT_EQ(hex_encode(*t), "d36a581b506c522ed047237b87e4b223");
  EXPECT_EQ(derive_call_trace_id(call_id()), t);
  EXPECT_NE(derive_call_trace_id(call_id(0x5b)), t);
}

TEST(CallEndReason, Table) {
  // The last four rows pin the exact comparison: another case, a trailing space, a leading space
  // and the event's own name "call_busy" are all unknown texts and give internal/internal.
  struct Row {
    const char* text;
    FailureClass cls;
    FailureReason reason;
  } rows[] = {
      {"", FailureClass::ok, FailureReason::none},
      {"none", FailureClass::ok, FailureReason::none},
      {"busy", FailureClass::ok, FailureReason::call_busy},
      {"ended", FailureClass::ok, FailureReason::call_ended},
      {"local_ended", FailureClass::ok, FailureReason::call_ended},
      {"remote_ended", FailureClass::ok, FailureReason::call_remote_ended},
      {"declined", FailureClass::ok, FailureReason::call_declined},
      {"cancelled", FailureClass::ok, FailureReason::call_cancelled},
      {"no_answer", FailureClass::ok, FailureReason::call_no_answer},
      {"superseded", FailureClass::ok, FailureReason::call_superseded},
      {"scope_destroyed", FailureClass::ok, FailureReason::call_scope_destroyed},
      {"expired", FailureClass::network, FailureReason::call_expired},
      {"transport_failed", FailureClass::network, FailureReason::call_transport_failed},
      {"storage_failed", FailureClass::storage, FailureReason::call_storage_failed},
      {"incompatible", FailureClass::protocol, FailureReason::call_incompatible},
      {"media_failed", FailureClass::internal, FailureReason::call_media_failed},
      {"process_lost", FailureClass::internal, FailureReason::call_process_lost},
      {"telecom_denied", FailureClass::internal, FailureReason::call_telecom_denied},
      {"permission_denied", FailureClass::internal, FailureReason::call_permission_denied},
      {"Busy", FailureClass::internal, FailureReason::internal},
      {"busy ", FailureClass::internal, FailureReason::internal},
      {" none", FailureClass::internal, FailureReason::internal},
      {"call_busy", FailureClass::internal, FailureReason::internal},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(map_call_end_reason(r.text), std::make_pair(r.cls, r.reason));
  }
}

TEST_F(CallTraceTest, StageEventsUnderTheCallsTrace) {
  // In the order of CallStage. Two swapped entries in the stage table would keep the count right
  // but show the wrong name at their index.
  const char* names[kCallStageCount] = {"call_outgoing_requested",
                                        "call_incoming_received",
                                        "call_incoming_presented",
                                        "call_answer_requested",
                                        "call_local_description_set",
                                        "call_remote_description_set",
                                        "call_ice_connected",
                                        "call_ice_disconnected",
                                        "call_audio_focus_granted",
                                        "call_audio_focus_lost",
                                        "call_active",
                                        "call_ended",
                                        "call_failed",
                                        "call_fgs_started",
                                        "call_fgs_stopped",
                                        "call_platform_failed",
                                        "call_process_started",
                                        "call_message_service_started",
                                        "call_message_service_stopped",
                                        "call_process_crash",
                                        "call_process_anr",
                                        "call_process_native_crash"};
  std::string trace = hex_encode(*derive_call_trace_id(call_id()));
  for (uint8_t i = 0; i < kCallStageCount; ++i)
    report_call_stage_event(call_id(), static_cast<CallStage>(i), std::nullopt, CallSide::none);
  // Fatal on purpose: the loop below indexes one event per stage, up to entry 21.
  ASSERT_EQ(sink_->events.size(), kCallStageCount);
  for (uint8_t i = 0; i < kCallStageCount; ++i) {
    const auto& e = sink_->events[i];
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(fe::name_of(e.stage), names[i]);
    EXPECT_EQ(e.trace_id, trace);
    // A stage event hangs under no other span; it is tied to the call by the trace id alone.
    EXPECT_FALSE(e.parent_span_id);
    EXPECT_FALSE(e.call_side);
    EXPECT_EQ(e.cls, FailureClass::ok);  // an absent reason is the empty text
    EXPECT_EQ(e.reason, FailureReason::none);
  }
  // The trace is shared, but the span id is drawn afresh for each report.
  EXPECT_NE(sink_->events[0].span_id, sink_->events[1].span_id);
}

TEST_F(CallTraceTest, StageEventSideReasonAndIds) {
  // Seven reports follow and four are kept. The first two belong to the call and the next two have
  // an empty id; the wrong length, the all-zero id and the unknown stage are dropped.
  report_call_stage_event(call_id(), CallStage::ended, "remote_ended", CallSide::incoming);
  report_call_stage_event(call_id(), CallStage::failed, "Busy", CallSide::outgoing);
  report_call_stage_event({}, CallStage::active, "", CallSide::none);
  report_call_stage_event({}, CallStage::active, "", CallSide::none);
  // No trace id can be made: nothing.
  report_call_stage_event(Bytes(15, 1), CallStage::active, "", CallSide::none);
  report_call_stage_event(Bytes(16, 0), CallStage::active, "", CallSide::none);
  // 22 is one past the last stage, whose value is 21.
  report_call_stage_event(call_id(), static_cast<CallStage>(kCallStageCount), "", CallSide::none);
  ASSERT_EQ(sink_->events.size(), 4u);
  auto& ev = sink_->events;
  EXPECT_EQ(ev[0].call_side, fe::FailureCallSide::incoming);
  EXPECT_EQ(ev[0].reason, FailureReason::call_remote_ended);
  EXPECT_EQ(ev[1].call_side, fe::FailureCallSide::outgoing);
  // "Busy" with a capital is not in the table, so it is kept as internal/internal and not as
  // call_busy.
  EXPECT_EQ(ev[1].cls, FailureClass::internal);
  EXPECT_EQ(ev[1].reason, FailureReason::internal);
  // An empty call id: a fresh random trace each time.
  EXPECT_TRUE(fe::trace_id_parse_hex(ev[2].trace_id));
  EXPECT_NE(ev[2].trace_id, ev[3].trace_id);
  // A random trace does not fall into that of a real call either.
  EXPECT_NE(ev[2].trace_id, ev[0].trace_id);
}

TEST_F(CallTraceTest, LinkEventOnlyForAnExactOperationId) {
  // Exactly 32 and 16 lower-case hex digits, the two halves of an operation id.
  const std::string a = "0123456789abcdef0123456789abcdef", b = "00112233445566ff";
  report_call_trace_event(call_id(), a + "-" + b);
  ASSERT_EQ(sink_->events.size(), 1u);
  const auto& e = sink_->events[0];
  EXPECT_EQ(e.stage, fe::FailureStage::call_action_linked);
  EXPECT_EQ(e.cls, FailureClass::ok);
  EXPECT_EQ(e.reason, FailureReason::none);
  EXPECT_EQ(e.trace_id, hex_encode(*derive_call_trace_id(call_id())));
  // The action's span is named only by the linked ids below. It belongs to another trace, so it is
  // not the parent.
  EXPECT_FALSE(e.parent_span_id);
  EXPECT_EQ(e.call_side, fe::FailureCallSide::outgoing);
  EXPECT_EQ(e.linked_trace_id, a);
  EXPECT_EQ(e.linked_span_id, b);

  std::string upper = a;
  // Index 10 holds 'a', so only its case changes; the digits still spell the same number, and the
  // text is refused all the same.
  upper[10] = 'A';
  // Covers an absent link, empty text, a missing or extra dash, parts one digit too long or too
  // short, upper case, and white space at either end. With two dashes in the middle the cut falls
  // at the first one, so the span part begins with a dash and is refused.
  const std::optional<std::string> refused[] = {std::nullopt,
                                                "",
                                                a,
                                                a + b,
                                                a + "-" + b + "-",
                                                a + "--" + b,
                                                a + "-" + b + "0",
                                                a.substr(1) + "-" + b,
                                                a + "-" + b.substr(1),
                                                upper + "-" + b,
                                                a + "-00112233445566FF",
                                                " " + a + "-" + b,
                                                a + "-" + b + "\n",
                                                "-" + b};
  for (const auto& text : refused) {
    SCOPED_TRACE(text.value_or("(absent)"));
    // The optional string converts to an optional view into `text`, which outlives the call.
    report_call_trace_event(call_id(), text);
  }
  // Here the link is good but the call id gives no trace. Unlike a stage event, an empty call id
  // gets no random trace.
  report_call_trace_event(Bytes(16, 0), a + "-" + b);
  report_call_trace_event({}, a + "-" + b);
  // Still the one event from the first report; nothing from the refused list was added.
  EXPECT_EQ(sink_->events.size(), 1u);
}

TEST_F(CallTraceTest, StoreFailureOnTheCallersTrace) {
  // No span is open on this thread yet, so the report makes a trace of its own. The next call
  // passes a string as the error: the type does not matter, because the value is dropped.
  report_call_store_failure(IoError{28, "write outbound record"});
  ASSERT_EQ(sink_->events.size(), 1u);
  EXPECT_EQ(sink_->events[0].stage, fe::FailureStage::feed_write);
  EXPECT_EQ(sink_->events[0].cls, FailureClass::storage);
  EXPECT_EQ(sink_->events[0].reason, FailureReason::io);
  EXPECT_FALSE(sink_->events[0].outcome);
  EXPECT_FALSE(fe::current_op_id());  // the trace it opened is closed again

  sink_->events.clear();
  auto outer = fe::trace_begin(fe::FailureStage::call_signal_send);
  // Taken while the outer span is the innermost one, to show below that the report returns the
  // thread to the same place.
  auto op = fe::current_op_id();
  report_call_store_failure(std::string("any error type"));
  EXPECT_EQ(fe::current_op_id(), op);  // only its own span was closed
  fe::span_exit(outer);
  // The count is read after the outer span has closed, as both spans give an event.
  ASSERT_EQ(sink_->events.size(), 2u);
  EXPECT_EQ(sink_->events[0].stage, fe::FailureStage::call_signal_send);
  // The outer span recorded no failure of its own, and its event carries chain, not the storage
  // class of its child.
  EXPECT_EQ(sink_->events[0].cls, FailureClass::chain);
  EXPECT_EQ(sink_->events[1].stage, fe::FailureStage::feed_write);
  // Parent and trace together show that the store failure joined the caller's trace and did not
  // start a new one.
  EXPECT_EQ(sink_->events[1].parent_span_id, sink_->events[0].span_id);
  EXPECT_EQ(sink_->events[1].trace_id, sink_->events[0].trace_id);
}

TEST(CallTraceNoReporter, NothingHappens) {
  // Done without the fixture, which would install a sink. With no reporter there are no events to
  // read, so the test shows that the three reports return normally and leave no span open.
  auto old = fe::testing::replace_installed(nullptr);
  report_call_stage_event(call_id(), CallStage::active, "busy", CallSide::incoming);
  report_call_trace_event(call_id(), "0123456789abcdef0123456789abcdef-00112233445566ff");
  // A plain int serves as the error here, a third type for the template.
  report_call_store_failure(0);
  EXPECT_FALSE(fe::current_op_id());
  // Puts the earlier reporter back, since the tests that follow in this process share it.
  fe::testing::replace_installed(old);
}

}  // namespace trace_test
}  // namespace talvir::core::call
