/*
 * Tests the reporter's admission rules against real spool files in a temporary folder: consent,
 * validation, rate limits, a full spool and the loss ledger. Each test drives a reporter that has
 * no pump thread and reads a fake clock, so stored lines and counted losses stay until the test
 * takes them and tokens come back only when it advances the time.
 */
#include "failure_event/reporter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace talvir::failure_event {
namespace reporter_test {
namespace fsys = std::filesystem;
using std::chrono::milliseconds;

FailureEvent event(FailureClass cls, FailureStage stage = FailureStage::relay_outbox_send) {
  return build_failure_event(*trace_id_random(), *span_id_random(), std::nullopt, stage, cls,
                             cls == FailureClass::ok ? FailureReason::none : FailureReason::transport);
}

class ReporterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/talvir-reporter-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fsys::remove_all(dir_); }
  std::shared_ptr<FailureReporter> start(bool with_folder = true) {
    ReporterConfig c;
    if (with_folder) c.spool_dir = dir_ / "failures";
    c.clock = &clock_;
    // A running pump could drain the spool or the ledger between a submit and its check.
    c.start_pump = false;
    auto r = reporter_start(c);
    // A reporter starts disabled and would refuse every event.
    r->set_enabled(true);
    return r;
  }
  size_t stored(const Spool* s) const { return s ? spool_read(*s).size() : 0; }
  // `n` events of the class and stage; how many were kept.
  size_t submit_n(FailureReporter& r, size_t n, FailureClass cls,
                  FailureStage stage = FailureStage::relay_outbox_send) {
    size_t kept = 0;
    // Each accepted submit adds 1, each refused one 0.
    for (size_t i = 0; i < n; ++i) kept += r.submit(event(cls, stage));
    return kept;
  }
  // The reporter keeps a bare pointer to this clock; it is a fixture member so that it outlives
  // the reporter held in the test body.
  FakeClock clock_;
  fsys::path dir_;
};

TEST_F(ReporterTest, ConsentOffLeavesNoTrace) {
  auto r = start();
  r->set_enabled(false);
  EXPECT_FALSE(r->submit(event(FailureClass::network)));
  r->submit_direct(event(FailureClass::internal));
  // Opening the spool has already created the folder, so the check is for the file, which only an
  // append creates.
  EXPECT_FALSE(fsys::exists(dir_ / "failures" / kSpoolFileName));
  EXPECT_TRUE(r->take_loss_ledger().empty());
  // Consent given again: the buckets were not touched meanwhile.
  r->set_enabled(true);
  EXPECT_EQ(submit_n(*r, 31, FailureClass::network), 30u);
}

TEST_F(ReporterTest, BurstOfThirtyThenOnePerSecond) {
  auto r = start();
  EXPECT_EQ(submit_n(*r, 31, FailureClass::network), 30u);
  EXPECT_EQ(stored(r->failures_spool()), 30u);
  // Taking the ledger also empties it, so the check at the end counts only later refusals.
  EXPECT_EQ(r->take_loss_ledger(), (LossEntries{{{FailureClass::network, FailureReason::rate_limited}, 1}}));
  // 2.9 s give two tokens; the 0.9 s are lost, the next second counts anew.
  clock_.advance(milliseconds(2900));
  EXPECT_EQ(submit_n(*r, 3, FailureClass::network), 2u);
  clock_.advance(milliseconds(900));
  // 0.9 s since the last refill is no whole second, so there is no token and the refill time
  // stays. The next 0.1 s completes the second and gives one.
  EXPECT_EQ(submit_n(*r, 1, FailureClass::network), 0u);
  clock_.advance(milliseconds(100));
  EXPECT_EQ(submit_n(*r, 2, FailureClass::network), 1u);
  // One refusal from each of the three rounds: 3 tried with 2 kept, 1 with none, 2 with 1.
  EXPECT_EQ(r->take_loss_ledger(), (LossEntries{{{FailureClass::network, FailureReason::rate_limited}, 3}}));
}

TEST_F(ReporterTest, BucketsAreIndependent) {
  auto r = start();
  EXPECT_EQ(submit_n(*r, 30, FailureClass::storage), 30u);
  EXPECT_EQ(submit_n(*r, 30, FailureClass::ok, FailureStage::bridge_dispatch), 30u);
  // Routine ok tokens are gone; signalling stages take from that bucket too.
  EXPECT_EQ(submit_n(*r, 1, FailureClass::ok, FailureStage::call_signal_send), 0u);
  EXPECT_EQ(submit_n(*r, 30, FailureClass::ok, FailureStage::call_active), 30u);
  EXPECT_EQ(submit_n(*r, 1, FailureClass::ok, FailureStage::call_process_native_crash), 0u);
  EXPECT_EQ(stored(r->failures_spool()), 30u);
  // Both ok buckets feed the same spool: 30 routine lines and 30 call lines.
  EXPECT_EQ(stored(r->ok_spool()), 60u);
  EXPECT_TRUE(fsys::exists(dir_ / "failures" / kOkSpoolDir / kSpoolFileName));
  // The ledger is keyed by class and reason, not by bucket, so refusals from the two ok buckets
  // add up in one entry.
  EXPECT_EQ(r->take_loss_ledger(), (LossEntries{{{FailureClass::ok, FailureReason::rate_limited}, 2}}));
}

TEST_F(ReporterTest, DirectPathIgnoresTheRateLimit) {
  auto r = start();
  EXPECT_EQ(submit_n(*r, 31, FailureClass::internal), 30u);
  (void)r->take_loss_ledger();
  r->submit_direct(event(FailureClass::internal));
  // The 30 lines the bucket let through plus the direct one, which took no token.
  EXPECT_EQ(stored(r->failures_spool()), 31u);
  EXPECT_TRUE(r->take_loss_ledger().empty());
}

TEST_F(ReporterTest, FullSpoolCountsAnOverflow) {
  // The file must be there before the reporter starts, because opening the spool counts its lines.
  // The 512 lines are not blank, so each one counts and the next append finds no room.
  fsys::create_directories(dir_ / "failures");
  {
    std::ofstream f(dir_ / "failures" / kSpoolFileName);
    for (int i = 0; i < 512; ++i) f << "x\n";
  }
  auto r = start();
  EXPECT_FALSE(r->submit(event(FailureClass::protocol)));
  EXPECT_EQ(r->take_loss_ledger(), (LossEntries{{{FailureClass::protocol, FailureReason::queue_overflow}, 1}}));
}

TEST_F(ReporterTest, WithoutFolderNothingIsKeptButTokensAreTaken) {
  auto r = start(false);
  EXPECT_EQ(submit_n(*r, 32, FailureClass::network), 0u);
  // The first 30 events each take a token and then find no spool, which is not counted as a loss.
  // Only the last 2 of the 32 meet an empty bucket.
  EXPECT_EQ(r->take_loss_ledger(), (LossEntries{{{FailureClass::network, FailureReason::rate_limited}, 2}}));
}

TEST_F(ReporterTest, InvalidEventsAreDroppedSilently) {
  auto r = start();
  auto e = event(FailureClass::network);
  e.trace_id = std::string(32, '0');
  // Validation refuses it before the bucket and the spool are reached, so no loss is recorded
  // either.
  EXPECT_FALSE(r->submit(e));
  r->submit_direct(e);
  EXPECT_EQ(stored(r->failures_spool()), 0u);
  EXPECT_TRUE(r->take_loss_ledger().empty());
  // No token went to it.
  EXPECT_EQ(submit_n(*r, 31, FailureClass::network), 30u);
}

TEST_F(ReporterTest, LedgerAddsUpAndEmptiesWhenTaken) {
  auto r = start();
  // A count of zero returns before the map is touched and leaves no entry.
  r->record_loss(FailureClass::network, FailureReason::stale, 0);
  r->record_loss(FailureClass::network, FailureReason::stale, 2);
  r->record_loss(FailureClass::network, FailureReason::stale, 3);
  r->record_loss(FailureClass::internal, FailureReason::internal, 1);
  // Entries come out in key order, class first and then reason, so the expected list depends on
  // the order of the enum values.
  EXPECT_EQ(r->take_loss_ledger(), (LossEntries{{{FailureClass::network, FailureReason::stale}, 5},
                                                {{FailureClass::internal, FailureReason::internal}, 1}}));
  EXPECT_TRUE(r->take_loss_ledger().empty());
}

}  // namespace reporter_test
}  // namespace talvir::failure_event
