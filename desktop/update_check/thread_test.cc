#include "desktop/update_check/thread.h"
#include "core/routing/routing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/stepped_clock.h"
#include "core/bridge/bridge.h"
#include "desktop/update_check/testing/test_app.h"
#include "tests/servers/test_pki.h"
#include "tests/servers/update_feed.h"
#include "updater/bundle.h"
#include "updater/config.h"

namespace talvir::desktop {
namespace thread_test {

using testing::TestApp;
using tests::FeedReply;

updater::Version v(std::string_view s) { return *updater::parse_version(s); }

// Seconds since the start of the schedule at every check, with the state
// dropped after `checks` so that the thread ends.
struct ScheduleRun {
  std::vector<int64_t> at;
  std::vector<uint64_t> last_before;
};

ScheduleRun run_schedule(uint64_t last_check, int checks, bool records, Rng& rng, int64_t start_ms) {
  TestApp app;
  FakeClock clock(start_ms);
  auto state = load_update_state(std::nullopt, v("1.0.0"), clock);
  state->last_check = last_check;
  app.states().manage(state);
  ScheduleRun run;
  UpdateSchedule schedule;
  schedule.clock = &clock;
  schedule.rng = &rng;
  schedule.check = [&](shell::AppLink&) -> std::optional<updater::Update> {
    run.at.push_back((clock.wall_ms() - start_ms) / 1000);
    run.last_before.push_back(read_last_check(*state));
    if (records) record_check_time(*state);
    if (static_cast<int>(run.at.size()) == checks) app.drop_states();
    return std::nullopt;
  };
  update_thread_main(*app.link(), schedule);
  return run;
}

TEST(UpdateThread, FirstCheckAfter30SecondsThenDaily) {
  const int64_t start = 1'800'000'000'000;
  for (uint64_t last : {uint64_t{0}, uint64_t{1'800'000'000 - 7'200}}) {
    FakeRng rng(7);
    ScheduleRun r = run_schedule(last, 4, true, rng, start);
    ASSERT_EQ(r.at.size(), 4u);
    EXPECT_EQ(r.at[0], 30) << last;
    for (size_t i = 1; i < r.at.size(); ++i) {
      int64_t gap = r.at[i] - r.at[i - 1];
      EXPECT_GE(gap, 86'400) << i;
      EXPECT_LE(gap, 89'999) << i;
    }
  }
}

// A generator that always yields zero: checks are exactly a day apart.
class ZeroRng final : public Rng {
 public:
  void fill(std::span<uint8_t> out) override { std::fill(out.begin(), out.end(), 0); }
};

TEST(UpdateThread, ZeroJitterAndAClockBefore1970) {
  ZeroRng zero;
  ScheduleRun r = run_schedule(0, 3, true, zero, 1'800'000'000'000);
  ASSERT_EQ(r.at.size(), 3u);
  EXPECT_EQ(r.at[1] - r.at[0], 86'400);
  EXPECT_EQ(r.at[2] - r.at[1], 86'400);

  // Before 1970 now counts as 0: after the first check (and its hour, as it
  // recorded nothing) the thread sleeps last_check + a day, 86,500 s, wakes
  // at 80,130 s past the epoch, sleeps the remaining 6,370 s and checks.
  ScheduleRun early = run_schedule(100, 2, false, zero, -10'000'000);
  ASSERT_EQ(early.at.size(), 2u);
  EXPECT_EQ(early.at[0], 30);
  EXPECT_EQ(early.at[1], 30 + 3'600 + 86'500 + 6'370);
}

TEST(UpdateThread, ACheckThatRecordsNothingWaitsAnHour) {
  ZeroRng zero;
  ScheduleRun r = run_schedule(1, 3, false, zero, 1'800'000'000'000);
  ASSERT_EQ(r.at.size(), 3u);
  EXPECT_EQ(r.at[1] - r.at[0], 3'600);
  EXPECT_EQ(r.at[2] - r.at[1], 3'600);
}

// The thread outlives the application: once its link refuses, the thread
// ends, whether the application went before the first check or during one.
TEST(UpdateThread, EndsOnceTheApplicationHasGone) {
  FakeClock clock(1'800'000'000'000);
  FakeRng rng(3);
  for (bool gone_while_asking : {false, true}) {
    SCOPED_TRACE(gone_while_asking);
    auto app = std::make_unique<TestApp>();
    app->states().manage(load_update_state(std::nullopt, v("1.0.0"), clock));
    std::shared_ptr<shell::AppLink> link = app->link();
    if (!gone_while_asking) app.reset();
    UpdateSchedule schedule;
    schedule.clock = &clock;
    schedule.rng = &rng;
    int asked = 0;
    schedule.check = [&](shell::AppLink& l) {
      ++asked;
      app.reset();
      return run_update_check(l);
    };
    update_thread_main(*link, schedule);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(link->closed());
  }
}

// The program's stop ends the thread from either wait, the first delay and
// the day until the next check, without that time passing.
TEST(UpdateThread, AStopEndsEitherWaitAtOnce) {
  for (const int checks_before : {0, 1}) {
    SCOPED_TRACE(checks_before);
    TestApp app;
    SteppedClock clock(1'800'000'000'000);
    FakeRng rng(5);
    auto state = load_update_state(std::nullopt, v("1.0.0"), clock);
    app.states().manage(state);
    auto stop = std::make_shared<StopSignal>();
    UpdateSchedule schedule;
    schedule.clock = &clock;
    schedule.rng = &rng;
    schedule.stop = stop;
    if (checks_before > 0) schedule.first_delay = std::chrono::milliseconds(0);
    std::atomic<int> asked{0};
    schedule.check = [&](shell::AppLink&) -> std::optional<updater::Update> {
      ++asked;
      record_check_time(*state);
      return std::nullopt;
    };
    std::atomic<bool> ended{false};
    std::promise<void> end;
    std::thread t([&] {
      update_thread_main(*app.link(), schedule);
      ended = true;
      end.set_value();
    });
    ASSERT_TRUE(clock.parked(1));
    const MonoTime parked_at = clock.mono();
    stop->request();
    // A guard against a hang only: the stop ends the wait at once.
    EXPECT_EQ(end.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "the thread still waits";
    EXPECT_EQ(asked.load(), checks_before);
    EXPECT_EQ(clock.mono(), parked_at) << "no time passed for the thread to end";
    // A thread that failed to end is let go for the test's end.
    while (!ended.load()) clock.advance(std::chrono::hours(24));
    t.join();
  }
}

TEST(FeedAddress, LanguageAndVersion) {
  EXPECT_EQ(feed_language("ja"), "ja");
  EXPECT_EQ(feed_language("de"), "en");
  EXPECT_EQ(feed_language("EN"), "en");
  EXPECT_EQ(feed_url("https://x.example/update/", "pl", v("1.2.3")), "https://x.example/update/pl.json?v=1.2.3");
}

// The feed check against a loopback feed, with the registered states setup
// would make.
class FeedCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ca = tests::TestCa::create();
    ASSERT_TRUE(ca);
    auto id = ca->issue({"localhost"}, {"127.0.0.1"});
    ASSERT_TRUE(id);
    ca_file_ = std::filesystem::temp_directory_path() / ("talvir-feed-ca-" + std::to_string(::getpid()) + ".pem");
    std::ofstream(ca_file_) << ca->cert_pem();
    ::setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
    // The feed announces Debian packages, as a packaged program looks for.
    updater::set_bundle_type_override(updater::BundleType::Deb);
    feed_ = std::make_unique<tests::TestUpdateFeed>(tests::TlsIdentity{id->cert_pem, id->key_pem});
    ASSERT_TRUE(feed_->start());

    core::BridgeOptions o;
    o.start_threads = false;
    app_.states().manage(core::new_bridge_state(o));
    auto plugin = updater::build_updater_plugin({});
    ASSERT_TRUE(plugin.initialize(*parse_json(R"({"pubkey":"k"})")).ok());
    plugin.setup([&](std::shared_ptr<const updater::UpdaterState> s) { return app_.states().manage(std::move(s)); });
    auto settings = std::make_shared<UpdateSettings>();
    settings->feed_base = feed_->base_url() + "/update/";
    app_.states().manage(settings);
    state_ = load_update_state(std::nullopt, v("1.2.0"), clock_);
    app_.states().manage(state_);
  }
  void TearDown() override {
    feed_->stop();
    ::unsetenv("SSL_CERT_FILE");
    updater::set_bundle_type_override(updater::BundleType::Unknown);
    std::filesystem::remove(ca_file_);
  }
  void serve_version(const std::string& version) {
    feed_->serve(
        "/update/en.json",
        FeedReply::json(R"({"version":")" + version +
                        R"(","notes":"new",)"
                        R"("platforms":{"linux-x86_64-deb":{"url":"https://dl.example/t.deb","signature":"c2ln"}}})"));
  }

  std::filesystem::path ca_file_;
  std::unique_ptr<tests::TestUpdateFeed> feed_;
  TestApp app_;
  FakeClock clock_{1'800'000'000'000};
  std::shared_ptr<UpdateCheckState> state_;
};

TEST_F(FeedCheck, ANewerReleaseIsRecordedThenAnnounced) {
  serve_version("1.3.0");
  auto found = run_update_check(app_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->version, "1.3.0");
  EXPECT_EQ(update_state(*state_), (ReadyUpdate{"1.3.0", "new"}));
  ASSERT_TRUE(state_->pending);
  EXPECT_EQ(app_.emitted(), (std::vector<std::pair<std::string, std::string>>{{"update_ready", "null"}}));
  auto reqs = feed_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].query, "v=1.2.0");
}

TEST_F(FeedCheck, OutcomesOfLaterChecks) {
  serve_version("1.3.0");
  ASSERT_TRUE(run_update_check(app_));

  // An error keeps the ready release; only the time moves.
  clock_.advance(std::chrono::seconds(5));
  feed_->serve("/update/en.json", FeedReply::with_status(500));
  EXPECT_FALSE(run_update_check(app_));
  EXPECT_EQ(update_state(*state_), (ReadyUpdate{"1.3.0", "new"}));
  EXPECT_EQ(read_last_check(*state_), 1'800'000'005u);

  // A pre-release clears it, without an event.
  serve_version("1.4.0-rc.1");
  EXPECT_FALSE(run_update_check(app_));
  EXPECT_FALSE(update_state(*state_));
  EXPECT_FALSE(state_->pending);
  EXPECT_EQ(app_.emitted().size(), 1u);

  // No newer release clears it too.
  serve_version("1.3.0");
  ASSERT_TRUE(run_update_check(app_));
  feed_->serve("/update/en.json", FeedReply::with_status(204));
  EXPECT_FALSE(run_update_check(app_));
  EXPECT_FALSE(update_state(*state_));
  EXPECT_FALSE(state_->pending);
}

TEST_F(FeedCheck, WithoutTheCoreNothingIsRecorded) {
  TestApp bare;
  bare.states().manage(state_);
  serve_version("1.3.0");
  EXPECT_FALSE(run_update_check(bare));
  EXPECT_EQ(read_last_check(*state_), 0u);
  EXPECT_TRUE(feed_->requests().empty());
}

}  // namespace thread_test
}  // namespace talvir::desktop
