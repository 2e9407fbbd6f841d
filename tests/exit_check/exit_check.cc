// Linked into every test binary: after its last test, what the tests left
// running is stopped and joined, and the binary fails naming any thread that
// still runs, so that exit() destroys the statics and the libraries' state
// (OpenSSL's above all) with the main thread alone.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/thread.h"

namespace talvir::test_exit_check {

// A hang guard only: a kept thread that was told to end ends at once.
constexpr std::chrono::seconds kJoinLimit{60};

class NothingRunsAtExit : public ::testing::Environment {
 public:
  void TearDown() override {
    EXPECT_TRUE(stop_kept_threads(kJoinLimit)) << "a kept thread did not end when told";
    const std::string left = own_threads_alive();
    EXPECT_TRUE(left.empty()) << "threads still running at exit: " << left;
  }
};

const ::testing::Environment* const registered = ::testing::AddGlobalTestEnvironment(new NothingRunsAtExit);

}  // namespace talvir::test_exit_check
