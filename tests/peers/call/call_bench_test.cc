// One call between two cores over the loopback relay, its call service and
// coturn: on each side the desktop's call service, media factory, platform
// and event thread around a call owner, as the call runtime builds them, with
// scripted audio devices driven at the real pace. A calls B, B answers from
// its notification, both become ACTIVE, a tone passes each way, A mutes and
// then hangs up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

#include "call/audio/call_audio.h"
#include "call/audio/testing/scripted.h"
#include "call/media/session.h"
#include "call/owner/testing/scripted.h"
#include "call/platform/platform.h"
#include "call/runtime/runtime.h"
#include "core/signalling/call_capability.h"
#include "core/signalling/call_signals.h"
#include "core/signalling/testing/call_fixture.h"
#include "desktop/platform/testing/test_bus.h"
#include "tests/peers/call_inbox.h"
#include "tests/servers/coturn_suite.h"

namespace talvir::desktop::call {
namespace call_bench_test {

using namespace std::chrono_literals;
using core::records::CallOverlayAction;
using desktop::testing::eventually;

class App final : public shell::AppHandle {
 public:
  shell::StateRegistry& states() override { return states_; }
  bool emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(std::string(event), std::move(payload));
    return true;
  }
  std::shared_ptr<shell::Window> window(std::string_view) override { return nullptr; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  void restart() override {}
  std::string app_data_dir() const override { return {}; }
  bool emitted(std::string_view event) {
    std::lock_guard lock(mu_);
    for (const auto& e : events_)
      if (e.first == event) return true;
    return false;
  }

 private:
  shell::StateRegistry states_;
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Peaks of the played blocks, newest last.
struct Playback {
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, int>> peaks;
  // The highest peak of the blocks played during the last `span`.
  int recent_peak(std::chrono::milliseconds span) {
    std::lock_guard lock(mu);
    const auto since = std::chrono::steady_clock::now() - span;
    int peak = 0;
    for (auto it = peaks.rbegin(); it != peaks.rend() && it->first >= since; ++it) peak = std::max(peak, it->second);
    return peak;
  }
};

struct Side {
  core::BridgeRef bridge;
  GroupId group{};
  App app;
  std::shared_ptr<audio::testing::ScriptedHost> call_audio = std::make_shared<audio::testing::ScriptedHost>();
  std::shared_ptr<audio::testing::ScriptedHost> ring_audio = std::make_shared<audio::testing::ScriptedHost>();
  std::shared_ptr<testing::RecordingSink> sink = std::make_shared<testing::RecordingSink>();
  std::shared_ptr<CallPlatformState> platform;
  std::shared_ptr<CallOwnerHandle> owner;
  Playback played;
  double tone_hz = 0;
  StopSignal stop;
  std::vector<std::thread> threads;

  void start(NotificationBus* bus) {
    platform = std::make_shared<CallPlatformState>(app, std::make_shared<DesktopCallNotifier>(bridge), ring_audio, bus);
    app.states().manage(platform);
    media::MediaDeps deps;
    deps.open_audio = [h = call_audio] { return audio::open_call_audio(*h); };
    owner = new_call_owner(OwnerDeps{std::make_shared<DesktopCallService>(bridge),
                                     std::make_shared<media::DesktopMediaFactory>(deps), platform, sink});
    platform->set_owner(owner);
    core::enable_calls(*bridge);
    // The call event thread, and the inbox passes the core's own threads
    // would make.
    threads.emplace_back([this] {
      BridgeRuntimeCore rc(bridge);
      OwnerJobSink jobs(owner);
      run_call_event_loop(rc, jobs, SystemClock::instance(), &stop);
    });
    threads.emplace_back([this] {
      while (!stop.requested()) {
        (void)tests::hand_call_items(*bridge, group);
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  // The devices at their real pace: 10 ms of tone captured, 10 ms played.
  void start_audio() {
    threads.emplace_back([this] {
      size_t phase = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop.requested()) {
        auto streams = call_audio->streams();
        if (streams.size() >= 2 && streams[0]->started && streams[1]->started && !streams[0]->closed) {
          std::vector<int16_t> in(480);
          for (int16_t& s : in) s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * tone_hz * double(phase++) / 48000));
          streams[0]->data(audio::SampleBlock{audio::SampleFormat::I16, in.data(), in.size()});
          std::vector<int16_t> out(480 * streams[1]->config.channels);
          streams[1]->data(audio::SampleBlock{audio::SampleFormat::I16, out.data(), out.size()});
          int peak = 0;
          for (int16_t s : out) peak = std::max(peak, std::abs(int(s)));
          std::lock_guard lock(played.mu);
          played.peaks.emplace_back(std::chrono::steady_clock::now(), peak);
        }
        next += 10ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop_all() {
    stop.request();
    for (auto& t : threads) t.join();
    threads.clear();
  }
  CallStateView view() { return owner->snapshot_call_state(); }
  CallPhase phase() { return static_cast<CallPhase>(view().phase); }
  bool saw(CallPhase p) {
    for (uint8_t x : sink->phases())
      if (x == static_cast<uint8_t>(p)) return true;
    return false;
  }
};

class CallBench : public tests::CoturnSuite<CallBench>, public core::call_testing::CallPair {
 protected:
  static desktop::testing::PrivateBus& bus() {
    static desktop::testing::PrivateBus b;
    return b;
  }
  static void SetUpTestSuite() {
    (void)bus();  // before any thread of the suite
    CoturnSuite::SetUpTestSuite();
  }
  void SetUp() override {
    CoturnSuite::SetUp();
    if (HasFatalFailure()) return;
    if (!bus().ok()) GTEST_SKIP() << "dbus-daemon is not available";
    service_.set_turn(tests::TurnSettings{
        {"turn:127.0.0.1:" + std::to_string(server_->port())}, server_->user(), server_->password()});
    // The call event threads wait on their core's clock, and the media run
    // in real time.
    a_keeps_the_system_clock();
    std::string failed = set_up(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_TRUE(failed.empty()) << failed;
    notifications_ = std::make_unique<desktop::testing::FakeNotifications>(bus().address());
    client_ = std::make_unique<NotificationBus>(bus().address());
    a.bridge = a_.b, a.group = group_, a.tone_hz = 1000;
    b.bridge = b_.b, b.group = group_, b.tone_hz = 600;
    a.start(client_.get());
    b.start(client_.get());
    ASSERT_TRUE(core::publish_call_capability(*a_.b));
    ASSERT_TRUE(core::publish_call_capability(*b_.b));
  }
  void TearDown() override {
    a.stop_all();
    b.stop_all();
    tear_down();
  }

  std::unique_ptr<desktop::testing::FakeNotifications> notifications_;
  std::unique_ptr<NotificationBus> client_;
  Side a, b;
};

TEST_F(CallBench, ACallsBAnswersFromTheNotificationToneBothWaysMuteAndHangUp) {
  a.start_audio();
  b.start_audio();
  // The user's tap in the dialog with B, as the core queues it.
  a_.b->calls.queue_call_event(core::call::TapRequest{"Bob", std::nullopt, scope_of(a_, b_)});
  ASSERT_TRUE(eventually([&] { return a.phase() == CallPhase::ConfirmOutgoing; }));
  const std::string id = a.view().call_id.value_or("");
  ASSERT_EQ(id.size(), 32u);
  a.owner->post_action(CallOverlayAction::ConfirmOutgoing, id);

  // B rings: the page hears of it and the notification offers its buttons.
  ASSERT_TRUE(eventually([&] { return b.phase() == CallPhase::Incoming; }, 30s)) << int(a.phase());
  EXPECT_EQ(b.view().call_id, id);
  // The notification is shown before the page hears of the call.
  ASSERT_TRUE(eventually([&] { return !notifications_->notified().empty(); }));
  EXPECT_TRUE(eventually([&] { return b.app.emitted("call_presented"); }));
  const auto shown = notifications_->notified().back();
  EXPECT_NE(std::find(shown.actions.begin(), shown.actions.end(), "answer"), shown.actions.end());
  notifications_->invoke(shown.id, "answer");

  ASSERT_TRUE(eventually([&] { return a.phase() == CallPhase::Active && b.phase() == CallPhase::Active; }, 30s))
      << int(a.phase()) << " " << int(b.phase()) << "\n"
      << server_->log();
  EXPECT_EQ(notifications_->closed(), std::vector<uint32_t>{shown.id});

  // A tone each way.
  EXPECT_TRUE(eventually([&] { return b.played.recent_peak(200ms) > 1000; }, 10s)) << b.played.recent_peak(2s);
  EXPECT_TRUE(eventually([&] { return a.played.recent_peak(200ms) > 1000; }, 10s)) << a.played.recent_peak(2s);

  // A mutes: B hears nothing more of A, A still hears B.
  a.owner->post_action(CallOverlayAction::ToggleMute, id);
  ASSERT_TRUE(eventually([&] { return a.view().muted; }));
  EXPECT_TRUE(eventually([&] { return b.played.recent_peak(500ms) < 100; }, 10s)) << b.played.recent_peak(500ms);
  EXPECT_TRUE(eventually([&] { return a.played.recent_peak(200ms) > 1000; }, 5s)) << a.played.recent_peak(2s);

  // A hangs up: both end, then hide.
  a.owner->post_action(CallOverlayAction::EndCurrent, id);
  EXPECT_TRUE(eventually([&] { return a.saw(CallPhase::Failed) && b.saw(CallPhase::Failed); }, 15s));
  EXPECT_TRUE(eventually([&] { return a.phase() == CallPhase::Hidden && b.phase() == CallPhase::Hidden; }, 15s))
      << int(a.phase()) << " " << int(b.phase());
}

}  // namespace call_bench_test
}  // namespace talvir::desktop::call
