#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/app_handle.h"

namespace talvir::desktop::shell {
namespace app_link_test {

// An application whose own members are what a late thread would touch; it
// closes its link first as it ends, as the shell does.
class HeapApp final : public AppHandle {
 public:
  ~HeapApp() override { close_link(); }
  StateRegistry& states() override { return *states_; }
  bool emit(std::string_view event, std::string payload) override {
    events_->fetch_add(event.size() + payload.size());
    return true;
  }
  std::shared_ptr<Window> window(std::string_view) override { return nullptr; }
  void run_on_main(std::function<void()> fn) override { fn(); }
  void exit(int) override {}
  void restart() override {}
  std::string app_data_dir() const override { return {}; }

 private:
  std::unique_ptr<StateRegistry> states_ = std::make_unique<StateRegistry>();
  std::unique_ptr<std::atomic<size_t>> events_ = std::make_unique<std::atomic<size_t>>(0);
};

TEST(AppLink, CloseWaitsForTheUseInProgressAndRefusesLaterOnes) {
  auto app = std::make_unique<HeapApp>();
  std::shared_ptr<AppLink> link = app->link();
  std::promise<void> inside, release;
  auto release_seen = release.get_future().share();
  std::thread user([&] {
    EXPECT_TRUE(link->with([&](AppHandle& a) {
      inside.set_value();
      release_seen.wait();
      // Still whole: close has not returned.
      EXPECT_TRUE(a.emit("late", "null"));
    }));
  });
  inside.get_future().wait();
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    app.reset();
    closed = true;
  });
  // Later uses are refused once the close has begun; from then on only the
  // use in progress holds it back.
  while (!link->closed()) std::this_thread::yield();
  EXPECT_FALSE(closed.load()) << "the handle went while a thread was inside it";
  release.set_value();
  closer.join();
  user.join();
  EXPECT_TRUE(closed.load());
  EXPECT_TRUE(link->closed());
  bool ran = false;
  EXPECT_FALSE(link->with([&](AppHandle&) { ran = true; }));
  EXPECT_FALSE(ran);
}

TEST(AppLink, AUseNestsInAnotherOnTheSameThread) {
  HeapApp app;
  auto link = app.link();
  int depth = 0;
  EXPECT_TRUE(link->with([&](AppHandle&) {
    ++depth;
    EXPECT_TRUE(link->with([&](AppHandle&) { ++depth; }));
  }));
  EXPECT_EQ(depth, 2);
}

// Threads that publish as fast as they can while the handle ends: under
// AddressSanitizer any use that slipped past the close is a report.
TEST(AppLink, PublishersRacingTheEndNeverReachAFreedHandle) {
  for (int round = 0; round < 200; ++round) {
    auto app = std::make_unique<HeapApp>();
    auto link = app->link();
    std::atomic<bool> go{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> publishers;
    for (int i = 0; i < 4; ++i)
      publishers.emplace_back([&, link] {
        while (!go.load()) std::this_thread::yield();
        for (;;) {
          if (!link->with([](AppHandle& a) {
                (void)a.emit("call_state", "{}");
                (void)a.states().try_get<int>();
              })) {
            refused.fetch_add(1);
            return;
          }
        }
      });
    go = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 10)));
    app.reset();
    for (auto& t : publishers) t.join();
    EXPECT_EQ(refused.load(), 4) << round;
  }
}

}  // namespace app_link_test
}  // namespace talvir::desktop::shell
