/*
 * Drives the failure reporting setup with a fake reporter and counting services, then checks what
 * was started, installed and recorded. The services capture the address of the fake, so it must
 * outlive each call to them, including calls through the process-wide hook, which keeps a copy of
 * the recording one. The second test therefore swaps that hook out before its locals go away.
 */
#include "core/bridge/state/failure.h"

#include <gtest/gtest.h>

#include "base/fatal.h"

namespace talvir::core::state {
namespace failure_test {

struct FakeReporter {
  std::filesystem::path spool;
  std::optional<std::string> endpoint;
};

struct FakeServices {
  std::shared_ptr<FakeReporter> installed;
  int starts = 0;
  int installs = 0;
  int records = 0;
  std::optional<std::string> endpoint = "https://reports.example/v1";

  FailureReportingServices<FakeReporter> services() {
    return {
        [this] { return installed; },
        [this](const std::filesystem::path& spool, const std::optional<std::string>& endpoint) {
          ++starts;
          return std::make_shared<FakeReporter>(FakeReporter{spool, endpoint});
        },
        [this](std::shared_ptr<FakeReporter> r) {
          ++installs;
          // Keeps the first reporter, as the real service is expected to do.
          if (!installed) installed = std::move(r);
        },
        [this] { return endpoint; },
        [this] { ++records; },
    };
  }
};

TEST(FailureReporting, InMemoryCoreGetsNone) {
  FakeServices fake;
  EXPECT_EQ(install_failure_reporting<FakeReporter>(std::nullopt, fake.services()), nullptr);
  EXPECT_EQ(fake.starts, 0);
}

// The only test in this binary that installs the process-wide hook.
TEST(FailureReporting, TwiceStartsOneReporterAndOneFatalHook) {
  int previous_calls = 0;
  // Plays the hook that was there before; the one installed below must pass its message on to it.
  FatalHook saved = set_fatal_hook([&](std::string_view) { ++previous_calls; });
  FakeServices fake;
  auto first = install_failure_reporting<FakeReporter>("/data", fake.services());
  auto second = install_failure_reporting<FakeReporter>("/data", fake.services());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(fake.starts, 1);
  EXPECT_EQ(fake.installs, 1);
  EXPECT_EQ(first->spool, std::filesystem::path("/data/failures"));
  EXPECT_EQ(first->endpoint, "https://reports.example/v1");
  // The first install above has used up the once flag, so this call installs nothing and its empty
  // function is not kept.
  EXPECT_FALSE(install_fatal_failure_hook_once([] {}));

  // Run the installed hook by hand: one record, then the hook it replaced.
  FatalHook ours = set_fatal_hook(nullptr);
  ASSERT_TRUE(ours);
  ours("boom");
  EXPECT_EQ(fake.records, 1);
  EXPECT_EQ(previous_calls, 1);
  set_fatal_hook(std::move(saved));
}

}  // namespace failure_test
}  // namespace talvir::core::state
