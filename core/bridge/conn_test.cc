/*
 * Drives Conn and the URL check with instants built from a fixed t0 and explicit jitter, so
 * schedules can be compared exactly without waiting. Each ConnTest case starts from a fresh Conn,
 * which refuses probes until resume is called. The random source is checked only for its range.
 */
#include "core/bridge/conn.h"

#include <gtest/gtest.h>

namespace talvir::core {
namespace conn_test {
using namespace std::chrono_literals;

class ConnTest : public ::testing::Test {
 protected:
  MonoTime t0 = MonoTime(100s);
  Conn c;
};

TEST_F(ConnTest, NothingIsProbedBeforeTheFirstResume) {
  EXPECT_FALSE(c.probe_due(t0));
  // False although probing is refused: nothing has called suspend yet, so app_controlled is still
  // unset.
  EXPECT_FALSE(c.is_suspended());
  EXPECT_FALSE(c.begin_probe());
  c.suspend();
  EXPECT_TRUE(c.is_suspended());
  c.resume(t0);
  EXPECT_FALSE(c.is_suspended());
  EXPECT_TRUE(c.probe_due(t0));
  EXPECT_EQ(c.status(t0), ConnectionState::kConnecting);
}

TEST_F(ConnTest, OnlineWindowAndProbeSchedule) {
  c.resume(t0);
  ASSERT_TRUE(c.begin_probe());
  EXPECT_FALSE(c.begin_probe());  // one probe at a time
  EXPECT_TRUE(c.probe_succeeded(t0));
  EXPECT_EQ(c.status(t0 + 89s), ConnectionState::kOnline);
  // The window is half open: 89 s after the success is inside it, 90 s is outside.
  EXPECT_EQ(c.status(t0 + 90s), ConnectionState::kConnecting);
  EXPECT_FALSE(c.probe_due(t0 + 29s));
  EXPECT_TRUE(c.probe_due(t0 + 30s));
}

TEST_F(ConnTest, FailureShortlyAfterSuccessKeepsOnline) {
  c.resume(t0);
  c.mark_online(t0);
  c.probe_failed(t0 + 10s, 1.0);
  auto s = c.snapshot();
  EXPECT_EQ(s.state, ConnectionState::kOnline);
  EXPECT_TRUE(c.reachable());
  EXPECT_EQ(s.failures, 1u);
  // One failure gives exponent 0, so full jitter waits 1 s, counted from the failure and not from
  // the success.
  EXPECT_EQ(*s.next_probe, t0 + 10s + 1s);
  c.mark_offline(t0 + 11s, 0.0);
  EXPECT_EQ(c.status(t0 + 11s), ConnectionState::kOffline);
  EXPECT_FALSE(c.reachable());
}

TEST_F(ConnTest, MarkOnlineReportsBecomingReachable) {
  c.resume(t0);
  EXPECT_TRUE(c.mark_online(t0));         // first ever
  EXPECT_FALSE(c.mark_online(t0 + 20s));  // fresh and online
  c.probe_failed(t0 + 25s, 0.5);
  EXPECT_FALSE(c.mark_online(t0 + 30s));  // a failure in between changes nothing
  EXPECT_TRUE(c.mark_online(t0 + 120s));  // 90 s old
  c.mark_offline(t0 + 121s, 0.5);
  // The last success is only 2 s old, but mark_offline changed the state, so this counts as
  // becoming reachable again.
  EXPECT_TRUE(c.mark_online(t0 + 122s));
}

TEST_F(ConnTest, BackoffGrowsAndIsCapped) {
  struct Case {
    uint32_t exponent;
    std::chrono::nanoseconds full;
  } cases[] = {{0, 1s}, {1, 2s}, {2, 4s}, {5, 32s}, {6, 60s}, {20, 60s}, {1000, 60s}};
  for (auto& k : cases) {
    EXPECT_EQ(backoff(k.exponent, 1.0), k.full) << k.exponent;
    EXPECT_EQ(backoff(k.exponent, 7.0), k.full) << "jitter clamps to 1";
    EXPECT_EQ(backoff(k.exponent, -1.0), 0ns);
  }
  c.resume(t0);
  // Eight failures give exponent 7, which would be 128 s before the cap.
  for (int i = 0; i < 8; ++i) c.probe_failed(t0, 1.0);
  EXPECT_LE(*c.snapshot().next_probe - t0, 60s);
  double j = random_jitter();
  EXPECT_GE(j, 0.0);
  EXPECT_LT(j, 1.0);
}

TEST_F(ConnTest, RetryAfterIsCappedAndNeverShorterThanBackoff) {
  c.resume(t0);
  ASSERT_TRUE(c.begin_probe());
  // 7200 s is cut to the 3600 s cap, and zero jitter makes the back-off 0, so the server's wait
  // decides.
  c.retry_after(t0, 7200, 0.0);
  EXPECT_EQ(*c.snapshot().next_probe, t0 + 3600s);
  EXPECT_FALSE(c.snapshot().probe_in_flight);
  // retry_after added no failure, so these two bring the count from 0 to 2 and the exponent to 1.
  c.probe_failed(t0, 1.0);
  c.probe_failed(t0, 1.0);  // two failures: back-off 2 s at full jitter
  c.retry_after(t0, 0, 1.0);
  EXPECT_EQ(*c.snapshot().next_probe, t0 + 2s);
  ASSERT_TRUE(c.begin_probe());
  c.defer_probe(t0, 10, 0.0);
  // defer_probe moves next_probe but keeps the claim, which retry_after above released.
  EXPECT_TRUE(c.snapshot().probe_in_flight);
}

TEST(RelayUrl, AllowedAndRefused) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"  HTTPS://Relay.Example/base  ", true},
      {"https://x", true},
      {"https://", false},
      {"", false},
      {"   ", false},
      {"http://localhost:8080/api", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:9000/x", true},
      {"HTTP://LOCALHOST", true},
      {"http://localhost.evil.example/", false},
      {"http://localhostx", false},
      {"http://example.com", false},
      {"http://[::1]@evil.example/", false},
      {"http://localhost@evil.example/", false},
      {"http://user@localhost/", false},
      {"http://[::1", false},
      {"http://localhost:80x/", false},
      {"ftp://localhost", false},
      {"localhost:8080", false},
  };
  for (auto& k : cases) EXPECT_EQ(relay_url_allowed(k.url), k.allowed) << k.url;
}

}  // namespace conn_test
}  // namespace talvir::core
