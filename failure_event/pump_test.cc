/*
 * Drives the pump against a loopback sink that records posts and can be scripted to give certain
 * replies. Many tests start the reporter without its pump thread, on a fake clock, and call
 * drain_spools themselves, so the effect of each pass on spool, ledger and sink can be checked
 * step by step. A test that runs the thread waits for its end before the final checks. Others take
 * the upload, the wait rule or the endpoint rule alone.
 */
#include "failure_event/pump.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/testing/scoped_env.h"
#include "base/thread.h"
#include "failure_event/validate.h"
#include "tests/servers/failure_sink.h"
#include "tests/servers/test_pki.h"

namespace talvir::failure_event {
namespace failure_event_pump_test {
namespace fsys = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tests::RelayFault;
using Kind = UploadOutcome::Kind;

// 24 * 60 * 60 * 1000. Thirty of these make 2,592,000,000, the greatest age at which a line is
// still sent.
constexpr int64_t kDayMs = 86'400'000;

std::string event_line(FailureClass cls, int64_t unix_ms, FailureStage stage = FailureStage::relay_inbox_fetch) {
  auto e = build_failure_event(*trace_id_random(), *span_id_random(), std::nullopt, stage, cls,
                               cls == FailureClass::ok ? FailureReason::none : FailureReason::transport);
  e.unix_ms = static_cast<uint64_t>(unix_ms);
  return write_failure_event(e);
}

using talvir::testing::ScopedEnv;

class PumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvir-pump-XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_TRUE(sink_.start());
  }
  void TearDown() override {
    // Comes first, because an injector set by a test refers to that test's local variables, which
    // are gone by now.
    talvir::testing::set_write_fault_injector(nullptr);
    sink_.stop();
    fsys::remove_all(dir_);
  }
  std::shared_ptr<FailureReporter> start(std::optional<std::string> endpoint, bool pump = false) {
    ReporterConfig c;
    c.spool_dir = dir_ / "failures";
    c.endpoint = std::move(endpoint);
    // With the pump the reporter stays on its default clock and the test turns consent on itself;
    // without it the fake clock is used and consent is on at once.
    if (!pump) c.clock = &clock_;
    c.start_pump = pump;
    auto r = reporter_start(c);
    if (!pump) r->set_enabled(true);
    return r;
  }
  std::shared_ptr<FailureReporter> start() { return start(sink_.url()); }
  void store(Spool& s, size_t n, FailureClass cls = FailureClass::network) {
    // Appends straight to the spool, past submit. The lines carry the fixture clock's time, so
    // they aren't stale.
    for (size_t i = 0; i < n; ++i) ASSERT_TRUE(spool_append(s, event_line(cls, clock_.wall_ms())));
  }
  // Lets go of the reporter and waits for its pump thread to end.
  static void release(std::shared_ptr<FailureReporter>& r) {
    // Fetched first, because the reporter is gone after reset(). The caller's pointer must be the
    // last one, or the thread keeps finding the reporter and the wait runs out.
    auto life = r->pump_life();
    r.reset();
    EXPECT_TRUE(life->wait_ended(seconds(5)));
  }

  // Starts at the real time, so lines stamped from it are also fresh to a pump that runs on the
  // system clock.
  FakeClock clock_{SystemClock::instance().wall_ms()};
  fsys::path dir_;
  tests::FailureSink sink_;
};

TEST_F(PumpTest, HundredLinesGoOutAsSixtyFourThenThirtySixAtOnce) {
  {
    auto s = spool_open(dir_ / "failures");
    store(*s, 100);
  }
  auto r = start(sink_.url(), true);
  r->set_enabled(true);  // wakes the idle pump
  // Ten seconds is less than the 30 s idle wait, so the second post comes in time only if the pump
  // doesn't pause after the first.
  ASSERT_TRUE(sink_.wait_for_posts(2, seconds(10)));
  auto posts = sink_.posts();
  EXPECT_EQ(posts[0].lines.size(), 64u);
  EXPECT_EQ(posts[1].lines.size(), 36u);
  EXPECT_EQ(posts[0].header("content-type"), "application/x-ndjson");
  for (const auto& p : posts)
    for (const auto& l : p.lines) EXPECT_TRUE(validate_failure_event(l).valid());
  // The sink sees a post before the pump has taken the lines off the spool, so the thread has to
  // end before the file is checked.
  release(r);
  EXPECT_FALSE(fsys::exists(dir_ / "failures" / kSpoolFileName));
  EXPECT_EQ(sink_.post_count(), 2u);
}

TEST_F(PumpTest, UploadOutcomeByReply) {
  const std::string body = event_line(FailureClass::network, clock_.wall_ms()) + "\n";
  // No reply scripted means the sink's own success answer. A Retry-After counts only with a retry:
  // the 400 ignores its 5, 86400 is cut to 3600, " +7 " reads as 7, and a date or -1 gives Retry
  // without a wait, which leaves the wait to the pump's own backoff.
  struct Case {
    std::optional<RelayFault> reply;
    UploadOutcome want;
  } cases[] = {
      {std::nullopt, UploadOutcome::of(Kind::Delivered)},
      {RelayFault::with_status(204), UploadOutcome::of(Kind::Delivered)},
      {RelayFault::with_status(400, std::string("5"), "refused"), UploadOutcome::of(Kind::Rejected)},
      {RelayFault::with_status(503, std::string("120")), UploadOutcome::of(Kind::Retry, seconds(120))},
      {RelayFault::with_status(503, std::string("86400")), UploadOutcome::of(Kind::Retry, seconds(3600))},
      {RelayFault::with_status(429, std::string(" +7 ")), UploadOutcome::of(Kind::Retry, seconds(7))},
      {RelayFault::with_status(503, std::string("Wed, 21 Oct 2026 07:28:00 GMT")), UploadOutcome::of(Kind::Retry)},
      {RelayFault::with_status(504, std::string("-1")), UploadOutcome::of(Kind::Retry)},
      {RelayFault::with_status(302).with_header("Location", "/elsewhere"), UploadOutcome::of(Kind::Retry)},
      {RelayFault::drop(), UploadOutcome::of(Kind::Retry)},
  };
  size_t posts = 0;
  for (const auto& c : cases) {
    if (c.reply) sink_.script(*c.reply);
    EXPECT_EQ(upload_failure_batch(sink_.url(), body), c.want);
    // One request each: a redirect is not followed.
    EXPECT_EQ(sink_.post_count(), ++posts);
  }
  EXPECT_EQ(sink_.posts().back().body, body);
  // An invalid body is never sent.
  EXPECT_EQ(upload_failure_batch(sink_.url(), body + "{}\n"), UploadOutcome::of(Kind::Invalid));
  EXPECT_EQ(sink_.post_count(), posts);
}

TEST_F(PumpTest, TlsIsVerified) {
  auto ca = tests::TestCa::create();
  ASSERT_TRUE(ca);
  auto cert = ca->issue({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert);
  tests::FailureSink tls({tests::TlsIdentity{cert->cert_pem, cert->key_pem}});
  ASSERT_TRUE(tls.start());
  const std::string body = event_line(FailureClass::network, clock_.wall_ms()) + "\n";
  {
    // Without the test CA among the trusted ones the upload fails before the sink gets a post,
    // which the count of 1 at the end confirms. That is a Retry, so a drain would keep its lines.
    ScopedEnv none("SSL_CERT_FILE", std::nullopt);
    EXPECT_EQ(upload_failure_batch(tls.url(), body), UploadOutcome::of(Kind::Retry));
  }
  fsys::path ca_file = dir_ / "ca.pem";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next upload needs it.
  std::ofstream(ca_file) << ca->cert_pem();
  ScopedEnv trust("SSL_CERT_FILE", ca_file.string());
  EXPECT_EQ(upload_failure_batch(tls.url(), body), UploadOutcome::of(Kind::Delivered));
  EXPECT_EQ(tls.post_count(), 1u);
}

TEST_F(PumpTest, NextWait) {
  auto fixed = [](uint64_t u) -> RandomU64 { return [u] { return std::optional<uint64_t>(u); }; };
  const RandomU64 failing = [] { return std::optional<uint64_t>(); };
  uint32_t retries = 0;
  EXPECT_EQ(pump_next_wait(std::nullopt, retries, fixed(1)), seconds(30));
  EXPECT_EQ(pump_next_wait(UploadOutcome::of(Kind::Retry, seconds(3600)), retries, fixed(1)), seconds(3600));
  EXPECT_EQ(retries, 1u);
  EXPECT_EQ(pump_next_wait(UploadOutcome::of(Kind::Delivered), retries, fixed(1)), milliseconds(0));
  EXPECT_EQ(retries, 0u);
  // Full jitter under a cap of 2, 4, 8, 16, 32, then 60 s.
  const uint64_t caps[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
  // A draw of cap + 123 leaves 123 when divided by the cap: 2123 % 2000 = 123. With too large a
  // cap, such as 4000, 2123 would come back whole.
  for (uint64_t cap : caps)
    EXPECT_EQ(pump_next_wait(UploadOutcome::of(Kind::Retry), retries, fixed(cap + 123)), milliseconds(123));
  // No random number: half the cap is used, 30 s of 60 here and 1 s of 2 after the count is reset.
  EXPECT_EQ(pump_next_wait(UploadOutcome::of(Kind::Retry), retries, failing), milliseconds(30000));
  retries = 0;
  EXPECT_EQ(pump_next_wait(UploadOutcome::of(Kind::Retry), retries, failing), milliseconds(1000));
  EXPECT_EQ(pump_next_wait(std::nullopt, retries, failing), seconds(30));
  EXPECT_EQ(retries, 0u);
}

TEST_F(PumpTest, RejectedBatchIsDroppedWithoutLoss) {
  auto r = start();
  store(*r->failures_spool(), 3);
  sink_.script(RelayFault::with_status(400));
  EXPECT_EQ(drain_spools(*r), UploadOutcome::of(Kind::Rejected));
  EXPECT_TRUE(spool_read(*r->failures_spool()).empty());
  EXPECT_TRUE(r->take_loss_ledger().empty());
  EXPECT_EQ(drain_spools(*r), std::nullopt);
}

TEST_F(PumpTest, RetryKeepsLinesAndLosses) {
  auto r = start();
  store(*r->failures_spool(), 2);
  r->record_loss(FailureClass::network, FailureReason::rate_limited, 4);
  sink_.script(RelayFault::with_status(503, std::string("1")));
  EXPECT_EQ(drain_spools(*r), UploadOutcome::of(Kind::Retry, seconds(1)));
  // Two stored lines and one discard event for the one kind of loss.
  EXPECT_EQ(sink_.posts()[0].lines.size(), 3u);
  EXPECT_EQ(spool_read(*r->failures_spool()).size(), 2u);
  // The same lines go again with the losses.
  EXPECT_EQ(drain_spools(*r), UploadOutcome::of(Kind::Delivered));
  auto again = sink_.posts()[1];
  ASSERT_EQ(again.lines.size(), 3u);
  EXPECT_EQ(again.lines[0], sink_.posts()[0].lines[0]);
  auto discard = read_failure_event(again.lines[2]);
  ASSERT_TRUE(discard.ok());
  EXPECT_EQ(discard->stage, FailureStage::telemetry_discard);
  // Still 4: the count put back after the 503 is neither lost nor doubled.
  EXPECT_EQ(discard->discarded, 4u);
  EXPECT_TRUE(r->take_loss_ledger().empty());
}

TEST_F(PumpTest, StaleLeadingLinesBecomeDiscardEvents) {
  auto r = start();
  Spool& s = *r->failures_spool();
  // The fake clock stands still here, so the 30-day limit can be hit to the millisecond: a line of
  // exactly 30 days is sent, one a millisecond older is dropped.
  const int64_t now = clock_.wall_ms();
  ASSERT_TRUE(spool_append(s, event_line(FailureClass::storage, now - 31 * kDayMs)));
  ASSERT_TRUE(spool_append(s, "not an event"));
  ASSERT_TRUE(spool_append(s, event_line(FailureClass::storage, now - 30 * kDayMs - 1)));
  const std::string fresh = event_line(FailureClass::network, now - 30 * kDayMs);
  ASSERT_TRUE(spool_append(s, fresh));
  // Only the leading run is dropped: an old line behind a fresh one goes out.
  const std::string behind = event_line(FailureClass::storage, now - 40 * kDayMs);
  ASSERT_TRUE(spool_append(s, behind));
  EXPECT_EQ(drain_spools(*r), UploadOutcome::of(Kind::Delivered));
  auto post = sink_.posts().at(0);
  // Three leading lines go, two old ones and the unreadable one. Two stored lines are sent,
  // followed by one discard event for each kind of loss: storage 2, internal 1.
  ASSERT_EQ(post.lines.size(), 4u);
  EXPECT_EQ(post.lines[0], fresh);
  EXPECT_EQ(post.lines[1], behind);
  std::map<std::pair<FailureClass, FailureReason>, uint64_t> losses;
  for (size_t i = 2; i < post.lines.size(); ++i) {
    auto e = read_failure_event(post.lines[i]);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->stage, FailureStage::telemetry_discard);
    losses[{e->cls, e->reason}] = *e->discarded;
  }
  EXPECT_EQ(losses.size(), 2u);
  EXPECT_EQ((losses[{FailureClass::storage, FailureReason::stale}]), 2u);
  EXPECT_EQ((losses[{FailureClass::internal, FailureReason::stale}]), 1u);
  EXPECT_TRUE(spool_read(s).empty());
}

TEST_F(PumpTest, OnlyStaleLinesSendNothingAndTheOkSpoolGoesInTheSamePass) {
  auto r = start();
  ASSERT_TRUE(spool_append(*r->failures_spool(), event_line(FailureClass::network, clock_.wall_ms() - 31 * kDayMs)));
  const std::string ok = event_line(FailureClass::ok, clock_.wall_ms(), FailureStage::bridge_dispatch);
  ASSERT_TRUE(spool_append(*r->ok_spool(), ok));
  // The failures spool holds one stale line, so its drain sends nothing and the ok spool gets its
  // turn. The loss recorded on the way travels with the ok line, which makes two lines.
  EXPECT_EQ(drain_spools(*r), UploadOutcome::of(Kind::Delivered));
  auto post = sink_.posts().at(0);
  ASSERT_EQ(post.lines.size(), 2u);
  EXPECT_EQ(post.lines[0], ok);
  EXPECT_FALSE(fsys::exists(dir_ / "failures" / kSpoolFileName));
}

TEST_F(PumpTest, DamagedLineMakesItsBatchInvalid) {
  auto r = start();
  Spool& s = *r->failures_spool();
  store(s, 2);
  std::string damaged = event_line(FailureClass::network, clock_.wall_ms());
  // 12 is the length of the key with its quotes, the colon and the value's opening quote; 32 hex
  // digits follow. In upper case the line is still JSON but fails validation.
  size_t at = damaged.find("\"trace_id\":\"") + 12;
  for (size_t i = at; i < at + 32; ++i)
    damaged[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(damaged[i])));
  ASSERT_TRUE(spool_append(s, damaged));
  store(s, 70);
  EXPECT_EQ(drain_spools(*r), UploadOutcome::of(Kind::Invalid));
  EXPECT_EQ(sink_.post_count(), 0u);
  // 2 + 1 + 70 lines are stored. The batch of 64 goes as a whole, though one line in it is bad,
  // and 9 stay for the next pass.
  EXPECT_EQ(spool_read(s).size(), 73u - 64u);
  EXPECT_EQ(r->take_loss_ledger(), (LossEntries{{{FailureClass::internal, FailureReason::internal}, 64}}));
}

TEST_F(PumpTest, OkLinesWaitBehindFailureLines) {
  auto r = start();
  store(*r->failures_spool(), 1);
  store(*r->ok_spool(), 1, FailureClass::ok);
  // Each pass posts from one spool only, so the ok line needs a second one.
  EXPECT_EQ(drain_spools(*r), UploadOutcome::of(Kind::Delivered));
  EXPECT_EQ(drain_spools(*r), UploadOutcome::of(Kind::Delivered));
  EXPECT_EQ(drain_spools(*r), std::nullopt);
  auto posts = sink_.posts();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(read_failure_event(posts[0].lines.at(0))->cls, FailureClass::network);
  EXPECT_EQ(read_failure_event(posts[1].lines.at(0))->cls, FailureClass::ok);
}

TEST_F(PumpTest, ConsentOffOrNoEndpointSendsNothing) {
  auto r = start();
  store(*r->failures_spool(), 3);
  // Consent is checked before the spool is read, so the lines stay stored.
  r->set_enabled(false);
  EXPECT_EQ(drain_spools(*r), std::nullopt);
  EXPECT_EQ(spool_read(*r->failures_spool()).size(), 3u);
  auto without = start(std::nullopt);
  EXPECT_EQ(drain_spools(*without), std::nullopt);
  // Losses wait while both spools are empty.
  auto empty_dir = dir_ / "other";
  ReporterConfig c;
  c.spool_dir = empty_dir;
  c.endpoint = sink_.url();
  c.start_pump = false;
  auto idle = reporter_start(c);
  idle->set_enabled(true);
  idle->record_loss(FailureClass::network, FailureReason::rate_limited, 1);
  // A loss alone starts no upload: the drain returns on an empty spool before it takes the ledger.
  EXPECT_EQ(drain_spools(*idle), std::nullopt);
  EXPECT_EQ(sink_.post_count(), 0u);
  EXPECT_EQ(idle->take_loss_ledger().size(), 1u);
}

TEST(FailureEndpoint, Override) {
  // Unset or not UTF-8 gives the built-in endpoint. Set but refused gives none, and that includes
  // the empty string.
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> want;
  } cases[] = {
      {std::nullopt, "https://reports.talvir.app/report"},
      {"http://localhost:8080/report", "http://localhost:8080/report"},
      {"http://127.0.0.1", "http://127.0.0.1"},
      {"http://[::1]/r", "http://[::1]/r"},
      {"https://x", "https://x"},
      {"https://", std::nullopt},
      {"http://example.com/report", std::nullopt},
      {"http://127.0.0.1.example.com/report", std::nullopt},
      {"http://localhostile/report", std::nullopt},
      {"ftp://127.0.0.1/report", std::nullopt},
      {"", std::nullopt},
      {"\xff", "https://reports.talvir.app/report"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(kEndpointVariable, c.value);
    EXPECT_EQ(failure_endpoint(), c.want) << c.value.value_or("(unset)");
  }
}

TEST_F(PumpTest, RefusedOverrideNeverUploads) {
  ScopedEnv env(kEndpointVariable, "http://example.com/report");
  // failure_endpoint() gives none here, so the pump may run its passes, but pump_drain returns
  // before it reads the spool.
  auto r = start(failure_endpoint(), true);
  store(*r->failures_spool(), 2);
  r->set_enabled(true);
  r->wake_pump();
  release(r);
  EXPECT_EQ(sink_.post_count(), 0u);
  auto s = spool_open(dir_ / "failures");
  EXPECT_EQ(spool_read(*s).size(), 2u);
}

// The pump reads without the write lock: an append held midway through a
// drain neither damages the batch nor gets lost.
TEST_F(PumpTest, AppendHeldMidwayThroughADrain) {
  auto r = start();
  Spool& s = *r->failures_spool();
  store(s, 2);
  std::mutex mu;
  std::condition_variable cv;
  // Two steps of a handshake, both guarded by mu: the append sets midway when it reaches its
  // write, and the test sets go_on to let it finish.
  bool midway = false, go_on = false;
  talvir::testing::set_write_fault_injector(
      [&](talvir::testing::WriteStep w) -> std::optional<talvir::testing::FaultKind> {
        // Other steps pass, so the drain's own writes aren't held up here. Returning none injects
        // no fault.
        if (w != talvir::testing::WriteStep::kAppendWrite) return std::nullopt;
        std::unique_lock<std::mutex> g(mu);
        midway = true;
        cv.notify_all();
        cv.wait(g, [&] { return go_on; });
        return std::nullopt;
      });
  const std::string late = event_line(FailureClass::network, clock_.wall_ms());
  auto append = std::async(std::launch::async, [&] { return spool_append(s, late); });
  {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return midway; });
  }
  // On its own thread, so the test waits only for the post and can then release the append, even
  // if the drain can't finish before that.
  auto drain = std::async(std::launch::async, [&] { return drain_spools(*r); });
  ASSERT_TRUE(sink_.wait_for_posts(1, seconds(10)));
  {
    std::lock_guard<std::mutex> g(mu);
    go_on = true;
  }
  cv.notify_all();
  EXPECT_TRUE(append.get());
  EXPECT_EQ(drain.get(), UploadOutcome::of(Kind::Delivered));
  talvir::testing::set_write_fault_injector(nullptr);
  EXPECT_EQ(sink_.posts()[0].lines.size(), 2u);
  EXPECT_TRUE(r->take_loss_ledger().empty());
  // The drain removes the two lines it read, by count from the front, so the line appended
  // meanwhile stays.
  EXPECT_EQ(spool_read(s), std::vector<std::string>{late});
}

TEST_F(PumpTest, StoppingTheInstalledReporterEndsItsPumpAndTakesItOut) {
  // The installed reporter is shared by the whole process: it is set aside here and put back at
  // the end.
  auto old = testing::replace_installed(nullptr);
  // The pumps of reporters earlier tests dropped end on their own; joined
  // first, so that the one listed below can only be this test's.
  ASSERT_TRUE(stop_kept_threads(seconds(60)));
  auto r = start(sink_.url(), /*pump=*/true);
  auto life = r->pump_life();
  reporter_install(r);
  // Drops the test's own reference; while it lasted, the pump's weak pointer would still find the
  // reporter and the thread would not end.
  r.reset();
  EXPECT_TRUE(reporter_stop_installed(seconds(5)));
  EXPECT_EQ(reporter_get(), nullptr);
  EXPECT_TRUE(life->wait_ended(milliseconds(0)));
  // Joined, not only ended: nothing of the thread runs on.
  auto threads = other_threads_alive();
  // Linux keeps 15 characters of a thread name, so talvir-failure-pump is listed as
  // talvir-failure-.
  EXPECT_EQ(std::count(threads.begin(), threads.end(), "talvir-failure-"), 0);
  // Nothing installed: nothing to wait for.
  EXPECT_TRUE(reporter_stop_installed(milliseconds(0)));
  testing::replace_installed(old);
}

}  // namespace failure_event_pump_test
}  // namespace talvir::failure_event
