// Failure reporting as the persistent core installs it: the real reporter
// over the data folder, its fatal hook, and the relay's operation header.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/fatal.h"
#include "core/bridge/net/relay_api.h"
#include "core/routing/routing.h"
#include "core/routing/testing/persist_fixture.h"
#include "failure_event/pump.h"
#include "failure_event/reporter.h"
#include "tests/servers/failure_sink.h"
#include "tests/servers/relay.h"

namespace talvir::core {
namespace failure_reporting_test {
namespace fsys = std::filesystem;
using namespace persist_testing;
using std::chrono::milliseconds;

constexpr const char* kFatalDirVariable = "TALVIR_TEST_FATAL_DATA_DIR";

class FailureReportingTest : public PersistTest {};

// The fatal hook stores an internal/internal event on the crash path; the
// next start uploads it.
TEST(FailureReportingFatal, FatalErrorLeavesAnInternalEventForTheNextStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test runs the test again in a fresh process (so that the
  // process-wide reporter and hook are the core's own), which inherits this
  // one's folder through the environment: it dies before any clean-up, so
  // it makes no folder of its own.
  const bool death_child = std::getenv(kFatalDirVariable) != nullptr;
  if (!death_child) {
    std::string tmpl = (fsys::temp_directory_path() / "talvir-fatal-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(tmpl.data()));
    ::setenv(kFatalDirVariable, (fsys::path(tmpl) / "data").c_str(), 1);
  }
  const fsys::path dir = std::getenv(kFatalDirVariable);
  struct Cleanup {
    fsys::path root;
    ~Cleanup() {
      std::error_code ec;
      if (!root.empty()) fsys::remove_all(root, ec);
    }
  } cleanup{death_child ? fsys::path() : dir.parent_path()};
  EXPECT_DEATH(
      {
        Bytes k = test_key();
        BridgeOptions o;
        o.start_threads = false;
        BridgeRef core = open_persistent_bridge(dir, k, o);
        dispatch_action(*core, act::ToggleConsent{});
        fe::ScopedSpan span(fe::trace_begin(fe::FailureStage::bridge_dispatch));
        fatal("broken invariant in the middle of an action");
      },
      "broken invariant in the middle of an action");
  ::unsetenv(kFatalDirVariable);

  tests::FailureSink sink;
  ASSERT_TRUE(sink.start());
  fe::ReporterConfig c;
  c.spool_dir = dir / "failures";
  c.endpoint = sink.url();
  c.start_pump = false;
  auto next = fe::reporter_start(c);
  next->set_enabled(true);
  ASSERT_EQ(fe::drain_spools(*next), fe::UploadOutcome::of(fe::UploadOutcome::Kind::Delivered));
  size_t internal = 0;
  const auto posts = sink.posts();
  ASSERT_EQ(posts.size(), 1u);
  for (const auto& line : posts[0].lines) {
    auto e = fe::read_failure_event(line);
    ASSERT_TRUE(e.ok()) << line;
    if (e->cls == fe::FailureClass::internal && e->reason == fe::FailureReason::internal &&
        e->stage == fe::FailureStage::bridge_dispatch)
      ++internal;
  }
  EXPECT_EQ(internal, 1u);
}

TEST_F(FailureReportingTest, RelayRequestsNameTheirOperationOnlyWithConsent) {
  fe::ReporterConfig c;
  c.spool_dir = dir_ / "failures";
  c.start_pump = false;
  auto reporter = fe::reporter_start(c);
  auto old = fe::testing::replace_installed(reporter);
  install_relay_failure_trace();
  tests::TestRelay relay;
  ASSERT_TRUE(relay.start());
  net::NetAuth auth;
  auth.set_relay_base_url(relay.base_url());
  auto token_request_header = [&] {
    fe::ScopedSpan span(fe::trace_begin(fe::FailureStage::background_tick));
    EXPECT_TRUE(net::request_relay_token(auth, relay.base_url(), nullptr, milliseconds(5000)).ok());
    return relay.last(tests::RelayEndpoint::Token)->header("x-talvir-op");
  };
  EXPECT_EQ(token_request_header(), "");
  reporter->set_enabled(true);
  const std::string op = token_request_header();
  EXPECT_EQ(op.size(), 32u + 1 + 16) << op;
  EXPECT_EQ(op[32], '-');
  reporter->set_enabled(false);
  EXPECT_EQ(token_request_header(), "");
  fe::testing::replace_installed(old);
}

}  // namespace failure_reporting_test
}  // namespace talvir::core
