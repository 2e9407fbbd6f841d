/*
 * Exercises the platform against a private D-Bus with a fake notification service, a scripted
 * audio host, and doubles that record what reaches the window, the page and the owner. The
 * fixture's tests present a call, click or close its notification, and then compare the records.
 * Clicks are handled on the bus thread, so settle_bus has to run before a test asserts what a
 * click did or did not do. The plain tests at the end build their objects directly and need no
 * bus.
 */
#include "call/platform/platform.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "base/diag.h"
#include "call/audio/testing/scripted.h"
#include "call/owner/owner.h"
#include "core/bridge/records/events.h"
#include "desktop/platform/testing/test_bus.h"

namespace talvir::desktop::call {
namespace platform_test {

using core::records::CallOverlayAction;
using desktop::testing::eventually;

// Stands in for the main window and keeps two records under one mutex, because calls can come from
// the bus thread while the test thread reads. It reports itself visible and not minimised.
class RecordingWindow final : public shell::Window {
 public:
  std::string label() const override { return "main"; }
  bool is_minimized() override { return false; }
  bool is_visible() override { return true; }
  bool is_focused() override { return false; }
  void unminimize() override {}
  void show() override {}
  void hide() override {}
  // Focus is what the tests count as a reveal: one reveal is expected to add exactly one.
  void set_focus() override {
    std::lock_guard lock(mu);
    ++reveals;
  }
  void set_content_protected(bool) override {}
  void set_zoom(double) override {}
  void request_user_attention(std::optional<shell::AttentionKind> kind) override {
    std::lock_guard lock(mu);
    // Only the presence of a kind is kept: true is a request, false a withdrawal. A call that is
    // presented and then closed therefore leaves {true, false}.
    attention.push_back(kind.has_value());
  }
  int reveal_count() {
    std::lock_guard lock(mu);
    return reveals;
  }
  std::vector<bool> attention_requests() {
    std::lock_guard lock(mu);
    return attention;
  }

 private:
  std::mutex mu;
  int reveals = 0;
  std::vector<bool> attention;
};

// Called from the owner's and the bus's threads.
class RecordingApp final : public shell::AppHandle {
 public:
  shell::StateRegistry& states() override { return states_; }
  bool emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), std::move(payload));
    return true;
  }
  // The window pointer is public so that a test can reset it; the lookup then gives null, as if
  // the shell had no window.
  std::shared_ptr<shell::Window> window(std::string_view label) override { return label == "main" ? main : nullptr; }
  // Runs inline on the calling thread, so no main loop is needed and the work is done on return.
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  void restart() override {}
  std::string app_data_dir() const override { return {}; }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::shared_ptr<RecordingWindow> main = std::make_shared<RecordingWindow>();

 private:
  shell::StateRegistry states_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Keeps posted actions in order. A missing id is stored as an empty string, so it would not match
// the hex text the tests expect.
class RecordingOwner final : public desktop::CallOwner {
 public:
  void post(CallOverlayAction a, std::optional<std::string> id) override {
    std::lock_guard lock(mu_);
    posted_.emplace_back(a, id.value_or(""));
  }
  core::records::CallStateView snapshot() override { return {}; }
  void process_lost() override {}
  std::vector<std::pair<CallOverlayAction, std::string>> posted() {
    std::lock_guard lock(mu_);
    return posted_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<CallOverlayAction, std::string>> posted_;
};

// The two ids differ only in their first and last bytes. kHexA is the first one as text, two
// lowercase digits for each of the 16 bytes: 0xa0 gives "a0" and 1 gives "01".
constexpr CallIdBytes kCallA{0xa0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xff};
constexpr CallIdBytes kCallB{0xb0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0xee};
constexpr const char* kHexA = "a00102030405060708090a0b0c0d0eff";

class CallPlatformBus : public ::testing::Test {
 protected:
  // One bus for the whole binary, made before any ring thread can read the
  // environment that it sets.
  static desktop::testing::PrivateBus& bus() {
    static desktop::testing::PrivateBus b;
    return b;
  }
  static void SetUpTestSuite() { (void)bus(); }

  void SetUp() override {
    // Skipping here returns before the platform is made, and the test body does not run.
    if (!bus().ok()) GTEST_SKIP() << "dbus-daemon is not available";
    service = std::make_unique<desktop::testing::FakeNotifications>(bus().address());
    client = std::make_unique<NotificationBus>(bus().address());
    make_platform();
  }
  void make_platform() {
    // Replacing the app also drops the old registry, which held a reference to the previous
    // platform.
    app = std::make_unique<RecordingApp>();
    platform =
        std::make_shared<CallPlatformState>(*app, std::make_shared<DesktopCallNotifier>(nullptr), host, client.get());
    // Needed for present_incoming, which finds the platform through this registry and otherwise
    // returns false.
    app->states().manage(platform);
    platform->set_owner(owner);
  }
  // Presents call `id` and gives the notification the service got.
  desktop::testing::FakeNotifications::Notify present(const CallIdBytes& id, std::string_view name = "Ann") {
    std::vector<bool> presented;
    EXPECT_TRUE(platform->present_incoming(id, name, [&](bool p) { presented.push_back(p); }));
    // Exactly one callback, already made by the time present_incoming returns.
    EXPECT_EQ(presented, std::vector<bool>{true});
    auto sent = service->notified();
    EXPECT_FALSE(sent.empty());
    // The default value keeps a failed expectation from calling back() on an empty vector.
    return sent.empty() ? desktop::testing::FakeNotifications::Notify{} : sent.back();
  }
  // Every bus signal sent before this one has been handled once it returns.
  void settle_bus() {
    // Works as a marker: a notification of its own is clicked last, and since signals are handled
    // in order, seeing that click means the earlier ones are done.
    std::atomic<bool> seen{false};
    DesktopNotification n;
    n.summary = "marker";
    auto id = client->notify(n, [&](std::string_view) { seen = true; });
    ASSERT_TRUE(id.ok());
    service->invoke(id.value(), "default");
    ASSERT_TRUE(eventually([&] { return seen.load(); }));
  }

  // Members are destroyed in reverse order, so the platform and the app go before the client,
  // whose raw pointer the platform holds.
  std::unique_ptr<desktop::testing::FakeNotifications> service;
  std::unique_ptr<NotificationBus> client;
  std::shared_ptr<audio::testing::ScriptedHost> host = std::make_shared<audio::testing::ScriptedHost>();
  std::shared_ptr<RecordingOwner> owner = std::make_shared<RecordingOwner>();
  std::unique_ptr<RecordingApp> app;
  std::shared_ptr<CallPlatformState> platform;
};

TEST_F(CallPlatformBus, PresentationShowsTheNotificationRingsAsksForAttentionAndTellsThePage) {
  auto n = present(kCallA);
  EXPECT_EQ(n.icon, "call-start");
  EXPECT_EQ(n.summary, "Incoming call");
  EXPECT_EQ(n.body, "Ann");
  // Actions alternate key and label, so six entries are three pairs. The comparison skips the
  // first pair and checks the answer and decline pairs.
  ASSERT_GE(n.actions.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(n.actions.begin() + 2, n.actions.end()),
            (std::vector<std::string>{"answer", "Answer", "decline", "Decline"}));
  EXPECT_TRUE(platform->ringing());
  // The stream is opened on the ring's own thread, so its start has to be awaited.
  ASSERT_TRUE(host->wait_started(0));
  EXPECT_EQ(app->main->attention_requests(), std::vector<bool>{true});
  EXPECT_EQ(app->events(),
            (std::vector<std::pair<std::string, std::string>>{{"call_presented", std::string("\"") + kHexA + "\""}}));
  auto entry = platform->notification_entry();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->shown);
  EXPECT_EQ(entry->id, n.id);
  EXPECT_EQ(entry->call_id, kCallA);

  // Accepting ends the ring and closes the notification.
  EXPECT_TRUE(platform->accept_incoming(kCallA));
  EXPECT_FALSE(platform->ringing());
  EXPECT_FALSE(platform->notification_entry());
  EXPECT_EQ(service->closed(), std::vector<uint32_t>{n.id});
  // Polled for the same reason: the stream closes on another thread.
  EXPECT_TRUE(eventually([&] { return host->streams()[0]->closed.load(); }));
}

TEST_F(CallPlatformBus, ABlankPeerNameShowsTheTitleAsBody) {
  for (const char* name : {"   ", "", "\t \n"}) {
    auto n = present(kCallA, name);
    EXPECT_EQ(n.body, "Incoming call") << "[" << name << "]";
    // Closes this round's entry and ring before the next name is presented.
    platform->dismiss_incoming(kCallA);
  }
  // A name with some text in it is shown untrimmed.
  EXPECT_EQ(present(kCallA, " Ann ").body, " Ann ");
}

TEST_F(CallPlatformBus, NotificationActionsReachTheOwner) {
  struct Case {
    const char* key;
    std::vector<std::pair<CallOverlayAction, std::string>> posted;
    int reveals;
  };
  // Only answer and decline post an action, each with the call's hex id. Decline is the one key
  // that must not reveal the window.
  const Case cases[] = {
      {"answer", {{CallOverlayAction::AnswerIncoming, kHexA}}, 1},
      {"decline", {{CallOverlayAction::DeclineIncoming, kHexA}}, 0},
      {"default", {}, 1},
  };
  for (const Case& c : cases) {
    // A new owner and app for each case start the records empty, so the counts are per case, not
    // running totals.
    owner = std::make_shared<RecordingOwner>();
    make_platform();
    auto n = present(kCallA);
    service->invoke(n.id, c.key);
    // Without this wait the empty expectations could pass simply because the click had not been
    // handled yet.
    settle_bus();
    EXPECT_EQ(owner->posted(), c.posted) << c.key;
    EXPECT_EQ(app->main->reveal_count(), c.reveals) << c.key;
    platform->close_call_ui(kCallA);
  }
}

TEST_F(CallPlatformBus, ALateClickAfterTheCallWasClosedChangesNothing) {
  // Covers the three ways of ending a call. The owner and the window are shared by all rounds, so
  // a stray click in one would also show in the next.
  for (int way = 0; way < 3; ++way) {
    auto n = present(kCallA);
    if (way == 0) platform->accept_incoming(kCallA);
    if (way == 1) platform->dismiss_incoming(kCallA);
    if (way == 2) platform->close_call_ui(kCallA);
    service->invoke(n.id, "answer");
    settle_bus();
    EXPECT_TRUE(owner->posted().empty()) << way;
    EXPECT_EQ(app->main->reveal_count(), 0) << way;
  }
}

TEST_F(CallPlatformBus, AClickAfterThePlatformIsGoneChangesNothing) {
  auto n = present(kCallA);
  platform.reset();
  // The registry in the app holds a reference too; with only the fixture's pointer gone, the
  // callback's weak pointer could still be locked.
  app.reset();
  service->invoke(n.id, "answer");
  settle_bus();
  EXPECT_TRUE(owner->posted().empty());
}

TEST_F(CallPlatformBus, ClosingAnotherCallsNotificationLeavesItAndASecondCloseOnlyWithdrawsAttention) {
  auto n = present(kCallA);
  // The id does not match the stored entry, so that entry stays and the bus gets no close.
  platform->close_call_notification_for(kCallB);
  ASSERT_TRUE(platform->notification_entry());
  EXPECT_TRUE(service->closed().empty());
  platform->dismiss_incoming(kCallA);
  // The entry was taken by the dismissal, so the bus sees a single close. Dismissing does not
  // touch attention; the false comes from this call alone.
  platform->close_call_ui(kCallA);
  EXPECT_EQ(service->closed(), std::vector<uint32_t>{n.id});
  EXPECT_EQ(app->main->attention_requests(), (std::vector<bool>{true, false}));
  // The click still does nothing.
  service->invoke(n.id, "decline");
  settle_bus();
  EXPECT_TRUE(owner->posted().empty());
}

TEST_F(CallPlatformBus, WithoutANotificationServiceTheWindowStillPresentsTheCall) {
  // The bus itself stays up; only the service that would take the notification is gone.
  service.reset();
  std::vector<std::string> logs;
  // The sink writes into the local vector, so the previous one must be put back before the test
  // ends.
  auto previous = diag::set_sink([&](std::string_view l) { logs.emplace_back(l); });
  std::vector<bool> presented;
  EXPECT_TRUE(platform->present_incoming(kCallA, "Ann", [&](bool p) { presented.push_back(p); }));
  EXPECT_EQ(presented, std::vector<bool>{true});
  EXPECT_TRUE(platform->ringing());
  EXPECT_EQ(app->main->attention_requests(), std::vector<bool>{true});
  EXPECT_EQ(app->events().size(), 1u);
  auto entry = platform->notification_entry();
  ASSERT_TRUE(entry);
  // An entry exists although nothing was shown, which is how the later close knows to leave the
  // bus alone.
  EXPECT_FALSE(entry->shown);
  // Nothing to close on the bus.
  platform->close_call_ui(kCallA);
  EXPECT_FALSE(platform->ringing());

  // Without the window either, the call was not presented.
  app->main.reset();
  presented.clear();
  EXPECT_TRUE(platform->present_incoming(kCallB, "Ann", [&](bool p) { presented.push_back(p); }));
  // The return value is still true; only the callback tells that neither a notification nor a
  // window was there.
  EXPECT_EQ(presented, std::vector<bool>{false});
  platform->close_call_ui(kCallB);
  diag::set_sink(previous);
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs[0].starts_with("[TALVIR_CALL] notification: ")) << logs[0];
}

TEST(CallPlatform, AnUnregisteredPlatformPresentsNothing) {
  RecordingApp app;
  // Never handed to the app's registry, so the lookup finds nothing and the call ends before the
  // callback, the ring and the page event.
  CallPlatformState platform(app, std::make_shared<DesktopCallNotifier>(nullptr), nullptr);
  bool called = false;
  EXPECT_FALSE(platform.present_incoming(kCallA, "Ann", [&](bool) { called = true; }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(platform.ringing());
  EXPECT_TRUE(app.events().empty());
}

TEST(CallPlatform, TheServiceAnswersFailuresWithoutAScopeAndNeverReachesTheCore) {
  DesktopCallService service(nullptr);  // any call into the core would crash
  // The first field is filled and only the scope pointer is null, so the pointer alone must
  // decide.
  ScopeHolder none{Bytes(48, 1), nullptr};
  const Bytes grant{'g'};
  EXPECT_FALSE(service.ensure_capability(none));
  EXPECT_FALSE(service.request_grant(none, kCallA));
  EXPECT_FALSE(service.validate_grant(none, kCallA, grant));
  EXPECT_FALSE(service.turn_credentials(none, kCallA, grant));
  EXPECT_FALSE(service.claim_call(none, kCallA));
  EXPECT_FALSE(service.release_call(none, kCallA));
  OutgoingSignal s{Bytes{1}, kCallA, 1, 0, SignalKind::Offer};
  EXPECT_EQ(service.send_signal(none, s, 1000).kind, SendOutcome::Kind::Failed);
}

TEST(CallPlatform, TheSinkSendsEachViewToThePage) {
  RecordingApp app;
  DesktopCallEventSink sink(app);
  core::records::CallStateView v{8, "Ann", std::string(kHexA), true, ""};
  sink.publish(v);
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_EQ(app.events()[0].first, "call_state");
  // Compared with the serializer's own output, so this checks that the view is passed on, not what
  // its text looks like.
  EXPECT_EQ(app.events()[0].second, core::records::serialize_call_state(v));
}

}  // namespace platform_test
}  // namespace talvir::desktop::call
