#include "desktop/platform/shade.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "base/diag.h"
#include "base/testing/stepped_clock.h"
#include "desktop/platform/testing/test_bus.h"

namespace talvir::desktop {
namespace shade_test {

using namespace std::chrono_literals;

// ---- the counter rules, against a recording notifier ----
struct RecordingNotifier final : ShadeNotifier {
  // One recorded show call. The texts are dropped, since the tests using this recorder look at
  // replacement and priority alone.
  struct Shown {
    std::optional<uint32_t> replaces;
    bool priority;
  };
  std::vector<Shown> shown;
  std::vector<uint32_t> closed;
  uint32_t next = 100;
  // Makes show() record the attempt but hand back no id, as a notification that could not be
  // displayed would.
  bool refuse = false;
  std::optional<uint32_t> show(std::optional<uint32_t> replaces, const std::string&, const std::string&,
                               bool priority) override {
    shown.push_back({replaces, priority});
    if (refuse) return std::nullopt;
    // A replacement keeps its id and uses up no new one: a first show gets 100, a show replacing
    // 100 gets 100 again, and the next fresh show gets 101. The tests compare against these
    // literal ids.
    return replaces ? *replaces : next++;
  }
  void close(uint32_t id) override { closed.push_back(id); }
};

// The updates come at 50 s, 51 s and 53 s. The second is 1 s after the shown one and is held back;
// the third is 3 s after it, so it is shown and takes over id 100.
TEST(ShadeCounter, ArrivalsWithinTwoSecondsShowOneNotificationALaterOneReplacesIt) {
  RecordingNotifier n;
  ShadeCounter c;
  const MonoTime t0{std::chrono::seconds(50)};
  update_shade_notification(n, c, 1, 1, "T", "B", t0);
  update_shade_notification(n, c, 2, 2, "T", "B", t0 + 1s);
  ASSERT_EQ(n.shown.size(), 1u);
  EXPECT_EQ(n.shown[0].replaces, std::nullopt);
  // The held-back arrival still counts as seen, although nothing was displayed for it.
  EXPECT_EQ(c.seen_total, 2u);
  update_shade_notification(n, c, 3, 3, "T", "B", t0 + 3s);
  ASSERT_EQ(n.shown.size(), 2u);
  EXPECT_EQ(n.shown[1].replaces, std::optional<uint32_t>(100));
  EXPECT_EQ(c.notification_id, std::optional<uint32_t>(100));
}

// A zero count on a fresh counter has no id to close, so it leaves the shown flag false and the
// closed list empty. The arrival right after it, at the same instant, is displayed, so an empty
// pass does not start the two-second wait.
TEST(ShadeCounter, ZeroCountClosesOnceAndTheFirstEmptyPassOnlyClearsTheFlag) {
  RecordingNotifier n;
  ShadeCounter c;
  const MonoTime t0{std::chrono::seconds(50)};
  update_shade_notification(n, c, 0, 0, "T", "B", t0);
  EXPECT_TRUE(n.closed.empty());
  EXPECT_FALSE(c.shown);
  update_shade_notification(n, c, 4, 2, "T", "B", t0);
  ASSERT_EQ(n.shown.size(), 1u);
  // The last unread one was read: the notification goes, and only once.
  update_shade_notification(n, c, 4, 0, "T", "B", t0 + 5s);
  update_shade_notification(n, c, 4, 0, "T", "B", t0 + 6s);
  EXPECT_EQ(n.closed, std::vector<uint32_t>{100});
  EXPECT_EQ(c.notification_id, std::nullopt);
}

// The second pass has a new arrival and comes 5 s after the first, well past the two-second limit.
// The cleared notify flag is therefore the one thing that can turn the show into a close, even
// with two messages unread.
TEST(ShadeCounter, NewArrivalWithNothingToSignalClosesInsteadOfShowing) {
  RecordingNotifier n;
  ShadeState s;
  const MonoTime t0{std::chrono::seconds(50)};
  refresh_shade(s, n,
                ShadeTotals{.received_regular_total = 1, .unread_regular_total = 1, .notify_global_regular = true}, t0);
  refresh_shade(s, n,
                ShadeTotals{.received_regular_total = 2, .unread_regular_total = 2, .notify_global_regular = false},
                t0 + 5s);
  EXPECT_EQ(n.shown.size(), 1u);
  EXPECT_EQ(n.closed, std::vector<uint32_t>{100});
}

// Regular and priority messages are counted apart: the regular notification takes id 100 and the
// priority one 101, and the two-second limit of one does not hold back the other.
TEST(ShadeCounter, PriorityKeepsItsOwnNotification) {
  RecordingNotifier n;
  ShadeState s;
  const MonoTime t0{std::chrono::seconds(50)};
  ShadeTotals t{.received_regular_total = 1, .unread_regular_total = 1, .notify_global_regular = true};
  refresh_shade(s, n, t, t0);
  t.received_priority_total = 1, t.unread_priority_total = 1, t.notify_global_priority = true;
  refresh_shade(s, n, t, t0 + 100ms);  // within 2 s of the regular one, still shown
  ASSERT_EQ(n.shown.size(), 2u);
  EXPECT_FALSE(n.shown[0].priority);
  EXPECT_TRUE(n.shown[1].priority);
  EXPECT_EQ(n.shown[1].replaces, std::nullopt);
  // The priority one read: only it closes.
  t.unread_priority_total = 0;
  refresh_shade(s, n, t, t0 + 200ms);
  EXPECT_EQ(n.closed, std::vector<uint32_t>{101});
  EXPECT_EQ(s.regular.notification_id, std::optional<uint32_t>(100));
}

// After a refused show the counter is marked as shown but holds no id. The later zero count then
// has nothing to close, so close() must not be called with a made-up id.
TEST(ShadeCounter, RefusedNotificationLeavesNoIdButCountsAsShown) {
  RecordingNotifier n;
  n.refuse = true;
  ShadeCounter c;
  update_shade_notification(n, c, 1, 1, "T", "B", MonoTime{std::chrono::seconds(9)});
  EXPECT_EQ(c.notification_id, std::nullopt);
  EXPECT_TRUE(c.shown);
  update_shade_notification(n, c, 1, 0, "T", "B", MonoTime{std::chrono::seconds(20)});
  EXPECT_TRUE(n.closed.empty());
}

// ---- the loop, against a source the test moves ----
struct FakeSource final : ShadeSource {
  // Guards the fields below, which the test changes while the loop thread reads them.
  std::mutex mu;
  std::condition_variable cv;
  ShadeTotals t;
  // Change number that wait_changes() compares with the caller's last one. It moves under the same
  // lock as the totals, so a waiter that sees a new number also finds the new totals.
  uint64_t counter = 0;
  bool run = true;
  bool running() override {
    std::lock_guard l(mu);
    return run;
  }
  ShadeTotals totals() override {
    std::lock_guard l(mu);
    return t;
  }
  // Blocks until the change number differs from the caller's or the timeout has passed on the
  // given clock. A result equal to `last` means a timeout. A change made before the call is not
  // lost, because the comparison comes before the first wait.
  uint64_t wait_changes(uint64_t last, uint64_t timeout_ms, const Clock& clock) override {
    std::unique_lock l(mu);
    // Fixed once before the loop, so an early or spurious wake-up does not lengthen the wait.
    const MonoTime deadline = clock.mono() + std::chrono::milliseconds(timeout_ms);
    while (counter == last && clock.mono() < deadline) clock.wait_until(cv, l, deadline);
    return counter;
  }
  void arrive(bool priority = false) {
    {
      std::lock_guard l(mu);
      if (priority) {
        ++t.received_priority_total, ++t.unread_priority_total, t.notify_global_priority = true;
      } else {
        ++t.received_regular_total, ++t.unread_regular_total, t.notify_global_regular = true;
      }
      ++counter;
    }
    // Notified after the lock is released, so the woken thread does not run straight into a held
    // mutex.
    cv.notify_all();
  }
};

// The loop thread calls show() and close() while the test thread reads the count, so the plain
// recorder is wrapped in a mutex.
struct LockedNotifier final : ShadeNotifier {
  std::mutex mu;
  RecordingNotifier inner;
  std::optional<uint32_t> show(std::optional<uint32_t> r, const std::string& s, const std::string& b, bool p) override {
    std::lock_guard l(mu);
    return inner.show(r, s, b, p);
  }
  void close(uint32_t id) override {
    std::lock_guard l(mu);
    inner.close(id);
  }
  size_t shown() {
    std::lock_guard l(mu);
    return inner.shown.size();
  }
};

// The loop on a clock the test moves: `period()` is one pass of it.
struct LoopRun {
  SteppedClock clock;
  ShadeState state;
  FakeSource source;
  LockedNotifier notifier;
  std::atomic<bool> focused{false};
  std::atomic<bool> stop{false};
  // Set after shade_loop() has returned. It lets the destructor tell a loop that still needs time
  // steps from one that is already done.
  std::atomic<bool> ended{false};
  std::thread thread;
  // Kept apart from construction so that a test can set the focus or the source's state before the
  // first pass.
  void start() {
    thread = std::thread([this] {
      shade_loop(state, source, notifier, focused, clock, &stop);
      ended = true;
    });
  }
  // One period on the clock; true once the loop waits again.
  bool period() {
    clock.advance(kShadePeriod);
    return clock.parked(1);
  }
  uint64_t seen(bool priority = false) {
    std::lock_guard l(state.mu);
    return priority ? state.priority.seen_total : state.regular.seen_total;
  }
  // The stop flag alone does not wake a thread that waits on the stepped clock, so time is moved
  // again and again until the loop has ended. One step might come before the loop has set its next
  // deadline and would then be lost on it. If start() was never called, the thread is not joinable
  // and both parts are skipped.
  ~LoopRun() {
    stop = true;
    while (thread.joinable() && !ended) {
      clock.advance(kShadePeriod);
      // Real time, to let the loop thread run between two steps.
      std::this_thread::sleep_for(1ms);
    }
    if (thread.joinable()) thread.join();
  }
};

TEST(ShadeLoop, FocusedWindowGetsNoNotificationNotEvenAfterLosingFocus) {
  LoopRun r;
  r.focused = true;
  r.start();
  r.source.arrive();
  // The arrival has to be recorded while the focus is still on; dropping the focus earlier could
  // let the same message be handled as an unfocused one.
  ASSERT_TRUE(testing::eventually([&] { return r.seen() == 1; }, 30s));
  ASSERT_TRUE(r.clock.parked(1));
  r.focused = false;
  ASSERT_TRUE(r.period());  // the focused wait ends; the next one is unfocused
  r.source.arrive();        // a new message after the focus went: this one shows
  ASSERT_TRUE(testing::eventually([&] { return r.notifier.shown() == 1; }, 30s));
  ASSERT_TRUE(r.clock.parked(1));
  // Two further passes give a late notification for the first message the chance to appear, so the
  // count of one below means something.
  ASSERT_TRUE(r.period());
  ASSERT_TRUE(r.period());
  EXPECT_EQ(r.notifier.shown(), 1u);
  EXPECT_EQ(r.seen(), 2u);
}

// With focus on, both kinds of message raise their seen totals and show nothing, and losing the
// focus afterwards does not bring them back.
TEST(ShadeLoop, FocusOnlyRecordsTotals) {
  LoopRun r;
  r.focused = true;
  r.start();
  r.source.arrive();
  r.source.arrive(true);
  ASSERT_TRUE(testing::eventually([&] { return r.seen() == 1 && r.seen(true) == 1; }, 30s));
  ASSERT_TRUE(r.clock.parked(1));
  r.focused = false;
  // The focused wait ends, and the unfocused pass after it finds nothing new.
  ASSERT_TRUE(r.period());
  ASSERT_TRUE(r.period());
  EXPECT_EQ(r.notifier.shown(), 0u);
}

TEST(ShadeLoop, WaitsForTheCoreAndStopsWithinOnePeriod) {
  LoopRun r;
  // Set without the lock because the loop thread does not exist yet; the change further down has
  // to take it.
  r.source.run = false;
  r.start();
  r.source.arrive();
  ASSERT_TRUE(r.clock.parked(1));
  ASSERT_TRUE(r.period());
  EXPECT_EQ(r.notifier.shown(), 0u);
  {
    std::lock_guard l(r.source.mu);
    r.source.run = true;
  }
  // The total already stood at 1 from the arrival before the source ran and is now 2, yet a single
  // notification is expected for both.
  r.source.arrive();
  ASSERT_TRUE(r.period());
  EXPECT_EQ(r.notifier.shown(), 1u);
  // A stop ends the loop at its next wake-up, one period on.
  r.stop = true;
  r.clock.advance(kShadePeriod);
  EXPECT_TRUE(testing::eventually([&] { return r.ended.load(); }, 30s));
}

// ---- on a private session bus with a stand-in notification service ----
class ShadeBus : public ::testing::Test {
 protected:
  // The service is built before the client: its constructor returns after the bus name has been
  // requested, so the client does not start ahead of it. Without a dbus-daemon the test is skipped
  // and both pointers stay null.
  void SetUp() override {
    if (!bus_.ok()) GTEST_SKIP() << "dbus-daemon is not available";
    service_ = std::make_unique<testing::FakeNotifications>(bus_.address());
    client_ = std::make_unique<NotificationBus>(bus_.address());
  }
  // An action on a notification of its own, waited for until handled: the
  // service's signals come in the order it sent them, so every one sent
  // before has been handled too.
  void settle() {
    std::atomic<bool> handled{false};
    auto id = show_call_notification(*client_, {"Marker", "Answer", "Decline"}, "marker",
                                     [&](std::string_view) { handled = true; });
    ASSERT_TRUE(id.has_value());
    service_->invoke(*id, "answer");
    ASSERT_TRUE(testing::eventually([&] { return handled.load(); }));
  }
  // Declared first and so destroyed last: the client and the service close their connections while
  // the daemon still runs.
  testing::PrivateBus bus_;
  std::unique_ptr<testing::FakeNotifications> service_;
  std::unique_ptr<NotificationBus> client_;
};

// Four refreshes lead to three notifications: the regular one at 50 s, none at 51 s because of the
// two-second limit, its replacement at 53 s, and a separate priority one at 53.5 s.
TEST_F(ShadeBus, ShadeShowsReplacesAndClosesWithItsFieldsAndAClickReveals) {
  std::atomic<int> reveals{0};
  BusShadeNotifier notifier(*client_, [&] { ++reveals; });
  ShadeState s;
  const MonoTime t0{std::chrono::seconds(50)};
  ShadeTotals t{.received_regular_total = 1, .unread_regular_total = 1, .notify_global_regular = true};
  refresh_shade(s, notifier, t, t0);
  t.received_regular_total = 2, t.unread_regular_total = 2;
  refresh_shade(s, notifier, t, t0 + 1s);
  t.received_regular_total = 3, t.unread_regular_total = 3;
  refresh_shade(s, notifier, t, t0 + 3s);
  t.received_priority_total = 1, t.unread_priority_total = 1, t.notify_global_priority = true;
  refresh_shade(s, notifier, t, t0 + 3500ms);

  auto sent = service_->notified();
  ASSERT_EQ(sent.size(), 3u);
  // On the wire a replaces id of 0 stands for a new notification, the counterpart of an absent id
  // in the notifier's interface.
  EXPECT_EQ(sent[0].replaces, 0u);
  EXPECT_EQ(sent[1].replaces, sent[0].id);
  const auto& r = sent[0];
  EXPECT_EQ(r.app, "TALVIR");
  EXPECT_EQ(r.icon, "mail-unread");
  EXPECT_EQ(r.summary, "TALVIR");
  EXPECT_EQ(r.body, "New message");
  EXPECT_EQ(r.actions, (std::vector<std::string>{"default", "TALVIR"}));
  EXPECT_EQ(r.urgency, std::optional<uint8_t>(1));
  EXPECT_EQ(r.category, "im.received");
  EXPECT_EQ(r.desktop_entry, "app.talvir.desktop");
  EXPECT_EQ(r.sound_name, "message-new-instant");
  // In the notification protocol -1 leaves the time on screen to the server, while 0, used for
  // calls below, means that it does not expire.
  EXPECT_EQ(r.expire, -1);
  const auto& p = sent[2];
  EXPECT_EQ(p.icon, "mail-mark-important");
  EXPECT_EQ(p.urgency, std::optional<uint8_t>(2));
  EXPECT_EQ(p.replaces, 0u);
  EXPECT_NE(p.id, sent[0].id);

  service_->invoke(sent[0].id, "default");
  service_->invoke(sent[0].id, "default");  // a notification's action counts once
  ASSERT_TRUE(testing::eventually([&] { return reveals == 1; }));

  // Reading the last unread regular message closes that one only.
  t.unread_regular_total = 0;
  refresh_shade(s, notifier, t, t0 + 4s);
  EXPECT_EQ(service_->closed(), std::vector<uint32_t>{sent[0].id});
  // Without this the check below could pass merely because the second click had not arrived yet.
  settle();
  EXPECT_EQ(reveals, 1);
}

// After a button press the "default" action is sent as well and must not reach the handler. A
// dismissal must not call the handler at all.
TEST_F(ShadeBus, CallNotificationButtonsReachTheHandlerOnce) {
  const CallNotificationTexts texts{"Incoming call", "Answer", "Decline"};
  struct Case {
    const char* key;
    bool dismiss;
    std::vector<std::string> expected;
  };
  // The dismissed case has a null key, which is never passed to invoke().
  const Case cases[] = {{"answer", false, {"answer"}}, {"decline", false, {"decline"}}, {nullptr, true, {}}};
  for (const Case& c : cases) {
    std::mutex mu;
    std::vector<std::string> got;
    auto id = show_call_notification(*client_, texts, "Anna", [&](std::string_view key) {
      std::lock_guard l(mu);
      got.emplace_back(key);
    });
    ASSERT_TRUE(id.has_value());
    if (c.dismiss) {
      service_->dismiss(*id);
    } else {
      service_->invoke(*id, c.key);
      service_->invoke(*id, "default");
    }
    // Waits until the client holds no more handlers for open notifications; settle() then makes
    // sure that the trailing "default" signal has gone through too.
    ASSERT_TRUE(testing::eventually([&] { return client_->waiting() == 0; }));
    settle();
    std::lock_guard l(mu);
    EXPECT_EQ(got, c.expected) << (c.key ? c.key : "dismissed");
  }
  const auto shown = service_->notified();
  // Searched from the back for the caller's name, because settle() adds a marker notification
  // after each case.
  const auto last = std::find_if(shown.rbegin(), shown.rend(), [](const auto& x) { return x.body == "Anna"; });
  ASSERT_NE(last, shown.rend());
  const auto n = *last;
  EXPECT_EQ(n.icon, "call-start");
  EXPECT_EQ(n.summary, "Incoming call");
  EXPECT_EQ(n.body, "Anna");
  EXPECT_EQ(n.actions,
            (std::vector<std::string>{"default", "Incoming call", "answer", "Answer", "decline", "Decline"}));
  EXPECT_EQ(n.category, "call.incoming");
  EXPECT_EQ(n.urgency, std::optional<uint8_t>(2));
  EXPECT_TRUE(n.resident);
  EXPECT_TRUE(n.suppress_sound);
  EXPECT_EQ(n.expire, 0);
  EXPECT_EQ(n.sound_name, "");

  close_call_notification(*client_, n.id);
  EXPECT_EQ(service_->closed(), std::vector<uint32_t>{n.id});
}

// A caller's nickname is the peer's own text: the server reads the body as
// markup, so it arrives escaped and is shown as it was typed.
TEST_F(ShadeBus, APeersTextInTheBodyReachesTheServerEscaped) {
  const CallNotificationTexts texts{"Incoming call", "Answer", "Decline"};
  // An ampersand is escaped even where it already starts an entity, so an entity typed by the peer
  // is displayed literally. Double quotes and Cyrillic letters pass unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"<b>Anna</b>", "&lt;b&gt;Anna&lt;/b&gt;"},
      {"<a href=\"https://x.test/\">pay</a> & <img src=x>",
       "&lt;a href=\"https://x.test/\"&gt;pay&lt;/a&gt; &amp; &lt;img src=x&gt;"},
      {"&amp;", "&amp;amp;"},
      {"Анна", "Анна"},
  };
  for (const auto& [name, sent] : cases) {
    auto id = show_call_notification(*client_, texts, name, nullptr);
    ASSERT_TRUE(id.has_value()) << name;
    const auto n = service_->notified().back();
    EXPECT_EQ(n.id, *id);
    EXPECT_EQ(n.body, sent) << name;
    EXPECT_EQ(n.summary, "Incoming call");
  }
}

TEST_F(ShadeBus, MissingServicePrintsAndShowsNothing) {
  service_.reset();
  std::vector<std::string> lines;
  auto old = diag::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  BusShadeNotifier notifier(*client_, nullptr);
  EXPECT_EQ(notifier.show(std::nullopt, "T", "B", false), std::nullopt);
  notifier.close(5);
  bool called = false;
  EXPECT_EQ(show_call_notification(*client_, {"a", "b", "c"}, "d", [&](std::string_view) { called = true; }),
            std::nullopt);
  // The sink holds a reference to the local `lines`, so the old one is put back before an
  // assertion can leave the test.
  diag::set_sink(old);
  ASSERT_EQ(lines.size(), 3u);
  // Searching backwards from position 0 can match nowhere but at the start, so this is a prefix
  // check; the error text after it may vary.
  EXPECT_EQ(lines[0].rfind("[TALVIR_SHADE] notification: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("[TALVIR_SHADE] close notification: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("[TALVIR_CALL] notification: ", 0), 0u) << lines[2];
  EXPECT_FALSE(called);
  // The service comes (back): the same connection works again.
  service_ = std::make_unique<testing::FakeNotifications>(bus_.address());
  EXPECT_TRUE(notifier.show(std::nullopt, "T", "B", false).has_value());
}

// Nothing listens at this address. Constructing the client must still work, and the failure
// appears at show() as an absent id and one printed line.
TEST(ShadeNoBus, UnreachableBusPrintsAndShowsNothing) {
  NotificationBus client("unix:path=/nonexistent/talvir-test-bus");
  std::vector<std::string> lines;
  auto old = diag::set_sink([&](std::string_view l) { lines.emplace_back(l); });
  BusShadeNotifier notifier(client, nullptr);
  EXPECT_EQ(notifier.show(std::nullopt, "T", "B", true), std::nullopt);
  diag::set_sink(old);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[TALVIR_SHADE] notification: ", 0), 0u);
}

}  // namespace shade_test
}  // namespace talvir::desktop
