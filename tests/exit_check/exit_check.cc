// Linked into every test binary: after its last test, what the tests left
// running is stopped and joined, and the binary fails naming any thread that
// still runs, so that exit() destroys the statics and the libraries' state
// (OpenSSL's above all) with the main thread alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread.h"

namespace talvir::test_exit_check {

// A hang guard only: a kept thread that was told to end ends at once.
constexpr std::chrono::seconds kJoinLimit{60};

// The toolkit's own workers (GLib's main-context and D-Bus threads, its
// pools), which it starts on first use and never ends; nothing of ours runs
// on them.
bool toolkit_worker(std::string_view name) {
  return name == "gmain" || name == "gdbus" || name == "dconf worker" || name == "pool" || name.starts_with("pool-");
}

class NothingRunsAtExit : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(stop_kept_threads(kJoinLimit)) << "a kept thread did not end when told";
    std::vector<std::string> left;
    for (auto& name : other_threads_alive())
      if (!toolkit_worker(name)) left.push_back(std::move(name));
    std::string names;
    for (const auto& n : left) names += (names.empty() ? "" : ", ") + n;
    EXPECT_TRUE(left.empty()) << "threads still running at exit: " << names;
  }
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new NothingRunsAtExit);

}  // namespace talvir::test_exit_check
