/*
 * Turns failure events into stored lines and counts those it turns away. An event passes the
 * consent flag, validation and its token bucket, in that order, before it is appended to the
 * failures spool or the ok spool, and a stored one rings the alarm shared with the pump thread.
 * The buckets, the ledger and the alarm have separate locks. The pump thread gets only a weak
 * reference, so stopping means dropping the installed reporter first and joining the thread after.
 */
#include "failure_event/reporter.h"

#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "base/thread.h"
#include "failure_event/pump.h"
#include "failure_event/trace.h"
#include "failure_event/validate.h"

namespace talvir::failure_event {

std::optional<uint64_t> os_random_u64() {
  uint64_t u = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&u), sizeof u) != 1) return std::nullopt;
  return u;
}

void PumpLife::end() {
  {
    // Set under the mutex so that a waiter which has just seen false cannot miss the notification
    // before it sleeps.
    std::lock_guard<std::mutex> g(mu);
    ended = true;
  }
  cv.notify_all();
}

bool PumpLife::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mu);
  return cv.wait_for(g, limit, [&] { return ended; });
}

FailureReporter::FailureReporter(const ReporterConfig& config)
    : endpoint_(config.endpoint), clock_(config.clock), random_(config.random) {
  if (config.spool_dir) {
    failures_ = spool_open(*config.spool_dir);
    ok_ = spool_open(*config.spool_dir / kOkSpoolDir);
  }
  for (auto& b : buckets_) b.last_refill = clock_->mono();
}

FailureReporter::~FailureReporter() { alarm_->close(); }

FailureReporter::Bucket FailureReporter::bucket_of(const FailureEvent& e) {
  // Every failure shares one bucket whatever its stage; only ok events are split by stage. The
  // split compares numeric stage values, so reordering the enum moves stages between buckets.
  if (e.cls != FailureClass::ok) return kFailures;
  auto stage = static_cast<uint8_t>(e.stage);
  bool call = (stage >= static_cast<uint8_t>(FailureStage::call_action_linked) &&
               stage <= static_cast<uint8_t>(FailureStage::call_failed)) ||
              stage >= static_cast<uint8_t>(FailureStage::call_fgs_started);
  return call ? kCallOk : kRoutineOk;
}

Spool* FailureReporter::spool_for(const FailureEvent& e) const {
  return e.cls == FailureClass::ok ? ok_.get() : failures_.get();
}

bool FailureReporter::take_token(Bucket which, FailureClass cls) {
  auto g = bucket_locks_[which].lock();
  TokenBucket& b = buckets_[which];
  const MonoTime now = clock_->mono();
  // Whole seconds only, and the refill restarts the count at now: an empty bucket after 2.9 s gets
  // 2 tokens and drops the 0.9 s. Below one second last_refill stays put, so short waits add up.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - b.last_refill).count();
  if (secs >= 1) {
    b.tokens = static_cast<uint32_t>(std::min<int64_t>(int64_t{b.tokens} + secs, kBucketTokens));
    b.last_refill = now;
  }
  if (b.tokens == 0) {
    record_loss(cls, FailureReason::rate_limited, 1);
    return false;
  }
  --b.tokens;
  return true;
}

bool FailureReporter::submit(FailureEvent e) {
  if (!enabled()) return false;
  const std::string line = write_failure_event(e);
  if (!validate_failure_event(line).valid()) return false;
  // After validation, so an invalid event costs no token, and before the spool lookup, so an event
  // without a spool still does.
  if (!take_token(bucket_of(e), e.cls)) return false;
  Spool* spool = spool_for(e);
  if (!spool) return false;
  if (!spool_append(*spool, line)) {
    record_loss(e.cls, FailureReason::queue_overflow, 1);
    return false;
  }
  wake_pump();
  return true;
}

void FailureReporter::submit_direct(FailureEvent e) {
  if (!enabled()) return;
  const std::string line = write_failure_event(e);
  if (!validate_failure_event(line).valid()) return;
  if (Spool* spool = spool_for(e)) (void)spool_append_direct(*spool, line);
}

void FailureReporter::set_enabled(bool on) {
  bool was = enabled_.exchange(on);
  if (on && !was) wake_pump();
}

void FailureReporter::record_loss(FailureClass cls, FailureReason reason, uint64_t count) {
  if (count == 0) return;
  auto g = ledger_lock_.lock();
  ledger_[{cls, reason}] += count;
}

LossEntries FailureReporter::take_loss_ledger() {
  auto g = ledger_lock_.lock();
  // Copied and cleared under one lock, so a loss recorded meanwhile lands in the next batch, not
  // in neither.
  LossEntries out(ledger_.begin(), ledger_.end());
  ledger_.clear();
  return out;
}

void FailureReporter::wake_pump() {
  auto g = alarm_lock_.lock();
  (void)alarm_->ring();
}

std::shared_ptr<FailureReporter> reporter_start(ReporterConfig config) {
  auto r = std::make_shared<FailureReporter>(config);
  auto life = r->life_;
  if (!config.start_pump) {
    life->end();
    return r;
  }
  // Before exit the installed reporter goes, and with it its pump.
  static std::once_flag stop_registered;
  std::call_once(stop_registered, [] { on_stop_kept_threads([] { (void)reporter_uninstall(); }); });
  try {
    std::weak_ptr<FailureReporter> weak = r;
    auto alarm = r->alarm_;
    life->thread = spawn_kept("talvir-failure-pump", [alarm, weak, life] { pump_thread_main(alarm, weak, life); });
  } catch (const std::system_error&) {
    // Without a thread nobody else would end this life, and wait_ended would run to its limit.
    life->end();
  }
  return r;
}

bool reporter_stop_installed(std::chrono::milliseconds limit) {
  auto sink = reporter_uninstall();
  auto reporter = std::dynamic_pointer_cast<FailureReporter>(sink);
  if (!reporter) return true;
  // Kept apart because the thread number must outlive the reporter.
  auto life = reporter->pump_life();
  // The pump holds the reporter only weakly: dropping the last reference
  // closes its alarm and the thread returns.
  reporter.reset();
  sink.reset();
  // Joined, not only ended: nothing of the thread runs on once this returns.
  return join_kept_thread(life->thread, limit);
}

}  // namespace talvir::failure_event
