#pragma once
// The process's failure reporter: admits an event only with the user's
// consent, only when its line passes validation and only within a rate limit
// per kind of event, then stores it in a spool for the pump thread to upload.
// Refusals for lack of tokens or room are counted per class and reason and
// go out later as discard events. Nothing here reports its own failures.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "failure_event/event.h"
#include "failure_event/lock.h"
#include "failure_event/spool.h"
#include "failure_event/trace.h"

namespace talvir::failure_event {

inline constexpr const char* kOkSpoolDir = "uspeh";
inline constexpr uint32_t kBucketTokens = 30;

// Draws 64 random bits; none when the source fails.
using RandomU64 = std::function<std::optional<uint64_t>()>;
std::optional<uint64_t> os_random_u64();

struct ReporterConfig {
  std::optional<std::filesystem::path> spool_dir;
  std::optional<std::string> endpoint;
  // Monotonic time for the buckets and the pump's deadlines, wall time for the
  // age of stored lines.
  const Clock* clock = &SystemClock::instance();
  RandomU64 random = os_random_u64;
  bool start_pump = true;  // tests drive drains themselves without it
};

struct TokenBucket {
  uint32_t tokens = kBucketTokens;
  MonoTime last_refill;
};

using LossKey = std::pair<FailureClass, FailureReason>;
using LossEntries = std::vector<std::pair<LossKey, uint64_t>>;

// Lets tests wait until a pump thread has ended.
struct PumpLife {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  uint64_t thread = 0;  // the kept pump thread's number; none without one
  void end();
  // True when it ended within the limit.
  bool wait_ended(std::chrono::milliseconds limit);
};

class FailureReporter final : public EventSink {
 public:
  enum Bucket : uint8_t { kFailures, kRoutineOk, kCallOk };

  explicit FailureReporter(const ReporterConfig& config);
  ~FailureReporter() override;

  // Rate-limited path; true when the event was appended to a spool.
  bool submit(FailureEvent e) override;
  // Crash path: no rate limit, no loss accounting, no wake.
  void submit_direct(FailureEvent e) override;
  void set_enabled(bool on) override;
  bool enabled() const override { return enabled_.load(); }

  void record_loss(FailureClass cls, FailureReason reason, uint64_t count);
  // Every entry, leaving the ledger empty, in one step.
  LossEntries take_loss_ledger();
  void wake_pump();

  Spool* failures_spool() const { return failures_.get(); }
  Spool* ok_spool() const { return ok_.get(); }
  const std::optional<std::string>& endpoint() const { return endpoint_; }
  const Clock& clock() const { return *clock_; }
  const RandomU64& random() const { return random_; }
  NamedLock& send_gate() { return send_gate_; }
  std::shared_ptr<PumpLife> pump_life() const { return life_; }

  static Bucket bucket_of(const FailureEvent& e);

 private:
  friend std::shared_ptr<FailureReporter> reporter_start(ReporterConfig config);

  // Takes the process's reporter out and waits up to `limit` for its pump
  // thread to end, so that a program can exit with nothing of it running.
  // True when the pump ended (or there was none).
  bool reporter_stop_installed(std::chrono::milliseconds limit);
  Spool* spool_for(const FailureEvent& e) const;
  bool take_token(Bucket b, FailureClass cls);

  std::unique_ptr<Spool> failures_;
  std::unique_ptr<Spool> ok_;
  std::optional<std::string> endpoint_;
  const Clock* clock_;
  RandomU64 random_;
  std::array<TokenBucket, 3> buckets_;
  std::array<NamedLock, 3> bucket_locks_{NamedLock(kBucketLockName), NamedLock(kBucketLockName),
                                         NamedLock(kBucketLockName)};
  std::shared_ptr<WakeChannel> alarm_ = std::make_shared<WakeChannel>();
  NamedLock alarm_lock_{kAlarmLockName};
  NamedLock send_gate_{kSendGateName};
  std::map<LossKey, uint64_t> ledger_;
  NamedLock ledger_lock_{kLedgerLockName};
  std::atomic<bool> enabled_{false};
  std::shared_ptr<PumpLife> life_ = std::make_shared<PumpLife>();
};

// A disabled reporter with its pump thread "talvir-failure-pump" running.
// Never fails: without a folder it stores nothing, without a thread it
// uploads nothing.
std::shared_ptr<FailureReporter> reporter_start(ReporterConfig config);

// Takes the process's reporter out and waits up to `limit` for its pump
// thread to end and joins it, so that a program can exit with nothing of it
// running. True when the pump ended (or there was none).
bool reporter_stop_installed(std::chrono::milliseconds limit);

}  // namespace talvir::failure_event
