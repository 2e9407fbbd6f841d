// The owner's queue, its published view and the overlay actions' id rules.
#include <future>
#include <stdexcept>

#include "call/owner/testing/owner_fixture.h"

namespace talvir::desktop::call {
namespace queue_test {

using std::chrono::milliseconds;

// Checks how the owner orders, delays and cancels jobs, and which overlay actions it accepts for
// which call id. Most cases post through the handle, drain the queue by hand and advance a fake
// clock, so deadlines are exact to the millisecond; two cases run a real owner thread on the
// system clock instead. Jobs made by the fixture append their names to a shared list, which then
// shows the order of execution.
class QueueTest : public OwnerFixture {
 protected:
  // The name is copied into the job, but the list is reached through this, so the job may run only
  // while the fixture is alive.
  OwnerJob record(std::string name) {
    return [this, name](OwnerContext&) { order.push_back(name); };
  }
  std::vector<std::string> order;
};

TEST_F(QueueTest, DelayedJobsRunByDeadlineThenSequenceAndCancelsHoldOnlyForPendingJobs) {
  h().post_after(milliseconds(50), record("late"));
  h().post_after(milliseconds(10), record("first-of-two"));
  h().post_after(milliseconds(10), record("second-of-two"));
  uint64_t cancelled = h().post_after(milliseconds(10), record("cancelled"));
  h().cancel_job(cancelled);
  h().cancel_job(999);  // never issued
  run();
  EXPECT_TRUE(order.empty());
  // Four jobs were posted and one was cancelled; cancelling the unknown number 999 took nothing
  // else away.
  EXPECT_EQ(ctx().pending_delayed(), 3u);

  clock.advance(milliseconds(10));
  h().post_job(record("immediate"));  // due delayed jobs of the pass run first
  run();
  EXPECT_EQ(order, (std::vector<std::string>{"first-of-two", "second-of-two", "immediate"}));

  // Numbers follow the order of posting, not the deadlines: "late" got 1, so "first-of-two" holds
  // 2.
  uint64_t ran = 2;  // "first-of-two": cancelling a job that already ran changes nothing
  h().cancel_job(ran);
  // 10 ms have already passed, so 40 more reach the 50 ms deadline of "late" exactly.
  advance(40);
  EXPECT_EQ(order.back(), "late");
  EXPECT_EQ(ctx().pending_delayed(), 0u);
  EXPECT_FALSE(ctx().next_deadline());
}

TEST_F(QueueTest, SequenceNumbersStartAtOneAndAreNeverReused) {
  EXPECT_EQ(h().post_after(milliseconds(1), record("a")), 1u);
  EXPECT_EQ(h().post_after(milliseconds(1), record("b")), 2u);
  auto other = *owner.handle;  // a copy shares the counter
  EXPECT_EQ(other.post_after(milliseconds(1), record("c")), 3u);
}

TEST_F(QueueTest, ADelayedJobWhoseDeadlineHasPassedRunsBeforeTheNextMessage) {
  // A delay of zero is due at once, yet the job still goes through the delayed queue.
  h().post_after(milliseconds(0), record("overdue"));
  h().post_job(record("next"));
  run();
  EXPECT_EQ(order, (std::vector<std::string>{"overdue", "next"}));
}

TEST_F(QueueTest, AJobThatThrowsEndsOnlyTheOpenCall) {
  // With no call open there is nothing to end, and the published view stays at its default.
  h().post_job([](OwnerContext&) { throw std::runtime_error("boom"); });
  run();
  EXPECT_FALSE(ctx().call());
  EXPECT_EQ(view(), CallStateView{});

  place_call();
  // Posted before the throw and due after it, this job shows that ending the call leaves unrelated
  // delayed jobs in place.
  h().post_after(milliseconds(100), record("survives"));
  h().post_job([](OwnerContext&) { throw std::logic_error("assertion"); });
  run();
  EXPECT_FALSE(ctx().call());
  EXPECT_EQ(view().message, "media_failed");
  EXPECT_EQ(last_sent().kind, SignalKind::Cancel);  // OUTGOING: the local end kind
  EXPECT_EQ(logs.front(), "[TALVIR_CALL] fail reason=media_failed stage=Hidden");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "[TALVIR_CALL] fail reason=media_failed stage=Outgoing"), logs.end());
  advance(100);
  EXPECT_EQ(order, std::vector<std::string>{"survives"});
}

TEST_F(QueueTest, TheOwnerThreadRunsImmediateAndDelayedJobs) {
  auto handle = new_call_owner(OwnerDeps{service, media, platform, sink, &SystemClock::instance(), &rng});
  std::promise<std::string> done;
  // Posted first but due 20 ms later, so the owner thread has to wake for a deadline as well as
  // for a new message.
  handle->post_after(milliseconds(20), [&done](OwnerContext&) { done.set_value("delayed"); });
  std::promise<void> first;
  handle->post_job([&first](OwnerContext&) { first.set_value(); });
  EXPECT_EQ(first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get(), "delayed");
  EXPECT_EQ(handle->snapshot(), CallStateView{});
}

TEST_F(QueueTest, ProcessLostAndWaitReturnsOnlyOnceTheOwnerHasRunTheJob) {
  auto handle = new_call_owner(OwnerDeps{service, media, platform, sink, &SystemClock::instance(), &rng});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Blocks the owner thread until the promise is set, which makes the 100 ms wait below run out.
  handle->post_job([released](OwnerContext&) { released.wait(); });
  // A busy owner keeps the exit waiting no longer than its bound.
  EXPECT_FALSE(handle->process_lost_and_wait(milliseconds(100)));
  release.set_value();
  EXPECT_TRUE(handle->process_lost_and_wait(std::chrono::seconds(10)));
}

// ---- ids of overlay actions ----

struct IdCase {
  const char* name;
  // Derives the id to post from the published one.
  std::string (*make)(const std::string& id);
  // True if the derived id must still end the call, as the upper-case form does.
  bool ends;
};

TEST_F(QueueTest, EndRequestAndActionOnlyForTheExactPublishedId) {
  const IdCase cases[] = {
      {"same", [](const std::string& id) { return id; }, true},
      {"upper case",
       [](const std::string& id) {
         std::string s = id;
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       },
       true},
      {"31 characters", [](const std::string& id) { return id.substr(1); }, false},
      {"33 characters", [](const std::string& id) { return id + "0"; }, false},
      {"outside hex", [](const std::string& id) { return "g" + id.substr(1); }, false},
      {"another call", [](const std::string&) { return std::string(32, '0'); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    place_call();
    std::string id = id_text();
    ASSERT_EQ(id.size(), 32u);
    h().post_action(CallOverlayAction::CancelOutgoing, c.make(id));
    // Checked before the queue runs: the request is visible as soon as the action is posted, not
    // when the owner handles it.
    EXPECT_EQ(h().end_request().has_value(), c.ends);
    run();
    EXPECT_EQ(ctx().call().has_value(), !c.ends);
    // After a refused id the call is still open. It is ended here with the exact id, because an
    // outgoing request is ignored while a call exists and the next round could not place its own.
    if (!c.ends) {
      h().post_action(CallOverlayAction::CancelOutgoing, id);
      run();
    }
    EXPECT_FALSE(h().end_request());  // cleared when the call ended
    EXPECT_EQ(view().message, "cancelled");
  }
}

TEST_F(QueueTest, MalformedIdsPostNothing) {
  for (std::string bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(31, 'a') + "z", std::string()}) {
    h().post_action(CallOverlayAction::DismissTerminal, bad);
    // No turn to run means that the id was turned down at posting and no job reached the queue.
    EXPECT_FALSE(ctx().turn()) << bad;
  }
  h().post_action(CallOverlayAction::ConfirmOutgoing, std::nullopt);
  EXPECT_FALSE(ctx().turn());
}

// ---- END_CURRENT by side and phase ----

TEST_F(QueueTest, EndCurrentSendsTheLocalEndKindOfSideAndPhase) {
  struct Case {
    const char* name;
    // Fixture step that brings a call to the side and phase under test.
    void (QueueTest::*setup)();
    SignalKind frame;
  };
  const Case cases[] = {
      {"caller confirming", &QueueTest::tap, SignalKind::Cancel},
      {"caller outgoing", &QueueTest::place_call, SignalKind::Cancel},
      {"caller active", &QueueTest::make_active_caller, SignalKind::Hangup},
      {"callee incoming", &QueueTest::incoming_offer_default, SignalKind::Decline},
      {"callee active", &QueueTest::make_active_callee, SignalKind::Hangup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (this->*c.setup)();
    ASSERT_TRUE(ctx().call());
    h().post_action(CallOverlayAction::EndCurrent, id_text());
    run();
    EXPECT_FALSE(ctx().call());
    EXPECT_EQ(last_sent().kind, c.frame);
    EXPECT_EQ(core::call::decode_end_payload(last_sent().payload), 1);  // "ended"
    EXPECT_EQ(view().message, "ended");
    h().post_action(CallOverlayAction::EndCurrent, id_text());  // pressed twice: nothing
    // Counted after the second press is posted but before it runs, so any frame it sent would show
    // up in the comparison.
    size_t sent = service->sends.size();
    run();
    EXPECT_EQ(service->sends.size(), sent);
    // Gives the next callee round a new call id; on_incoming_offer drops an offer whose call the
    // ledger already knows as ended.
    offer_id[0]++;
  }
}

TEST_F(QueueTest, TerminalViewIsDismissedAfterFourSecondsOrOnItsOwnId) {
  place_call();
  std::string first = id_text();
  h().post_action(CallOverlayAction::CancelOutgoing, first);
  run();
  EXPECT_EQ(phase(), CallPhase::Failed);
  // Well formed but not the id on display, so the terminal view stays.
  h().post_action(CallOverlayAction::DismissTerminal, std::string(32, 'b'));
  run();
  EXPECT_EQ(phase(), CallPhase::Failed);
  // 3999 ms is one short of the limit; the next millisecond clears the view.
  advance(3999);
  EXPECT_EQ(phase(), CallPhase::Failed);
  advance(1);
  EXPECT_EQ(view(), CallStateView{});

  place_call();
  h().post_action(CallOverlayAction::CancelOutgoing, id_text());
  run();
  std::string second = id_text();
  tap();  // a new call is open: dismissing the old one changes nothing
  h().post_action(CallOverlayAction::DismissTerminal, second);
  // The four seconds of the old terminal view run out here too, and must not clear the view of the
  // new call.
  advance(4000);
  EXPECT_EQ(phase(), CallPhase::ConfirmOutgoing);
}

TEST_F(QueueTest, ToggleMuteOnlyInActiveAndTwiceReturnsToUnmuted) {
  place_call();
  h().post_action(CallOverlayAction::ToggleMute, id_text());
  run();
  EXPECT_FALSE(view().muted);
  // The press is dropped before it reaches the session, not merely hidden from the view.
  EXPECT_TRUE(std::find(session().commands.begin(), session().commands.end(), "mute") == session().commands.end());
  answer_from_peer();
  // Activation needs the connection as well as both descriptions, so the answer alone would not
  // make the call active.
  session().connect();
  run();
  ASSERT_EQ(phase(), CallPhase::Active);
  h().post_action(CallOverlayAction::ToggleMute, id_text());
  run();
  EXPECT_TRUE(view().muted);
  EXPECT_TRUE(session().muted);
  h().post_action(CallOverlayAction::ToggleMute, id_text());
  run();
  EXPECT_FALSE(view().muted);
  // When the session refuses the change, the view must keep showing the state that really holds.
  session().mute_ok = false;
  h().post_action(CallOverlayAction::ToggleMute, id_text());
  run();
  EXPECT_FALSE(view().muted);
}

}  // namespace queue_test
}  // namespace talvir::desktop::call
