#pragma once
// A clock for tests of threads that wait on it: time moves only when the test
// advances it, and a thread's sleep or wait lasts until then. The test learns
// that the threads have done their work and wait again from `parked`.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"

namespace talvir {

class SteppedClock final : public Clock {
 public:
  SteppedClock() = default;
  // Wall time starts at `wall_ms` (a relay's clock may be the real one).
  explicit SteppedClock(int64_t wall_ms) : wall_at_start_ms_(wall_ms) {}
  int64_t wall_ms() const override {
    std::lock_guard lock(mu_);
    return wall_at_start_ms_ + since_start_ms();
  }
  // Wall time jumps to `ms`, as when the device clock is set; the monotonic
  // clock does not move.
  void set_wall_ms(int64_t ms) {
    std::lock_guard lock(mu_);
    wall_at_start_ms_ = ms - since_start_ms();
  }
  MonoTime mono() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep(std::chrono::milliseconds d) const override {
    std::unique_lock lock(mu_);
    const MonoTime until = now_ + d;
    parked_[std::this_thread::get_id()] = until;
    moved_.notify_all();
    moved_.wait(lock, [&] { return now_ >= until; });
    parked_.erase(std::this_thread::get_id());
  }
  // The waiter's own condition variable is not the clock's: it looks at the
  // clock every millisecond of real time, which only sets how soon it sees
  // the test's advance.
  void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) const override {
    {
      std::lock_guard own(mu_);
      if (now_ >= deadline) return;
      parked_[std::this_thread::get_id()] = deadline;
      moved_.notify_all();
    }
    cv.wait_for(lock, std::chrono::milliseconds(1));
    std::lock_guard own(mu_);
    parked_.erase(std::this_thread::get_id());
  }
  void advance(std::chrono::milliseconds d) {
    {
      std::lock_guard lock(mu_);
      now_ += d;
    }
    moved_.notify_all();
  }
  // Waits (up to `limit` of real time, a guard against a hang) until `n`
  // threads sleep or wait on the clock for a time still to come: they have
  // done what the last advance woke them for.
  bool parked(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return parked_or(
        n, [] { return false; }, limit);
  }
  // As `parked`, or sooner once `done` holds (it is looked at every
  // millisecond): a thread that has finished parks no more.
  bool parked_or(size_t n, const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu_);
    for (;;) {
      size_t waiting = 0;
      for (const auto& [id, until] : parked_)
        if (until > now_) ++waiting;
      if (waiting >= n || done()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      moved_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

 private:
  static constexpr int64_t kWallStartMs = 1'700'000'000'000;
  // With mu_ held.
  int64_t since_start_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - MonoTime(std::chrono::seconds(1))).count();
  }
  mutable std::mutex mu_;
  int64_t wall_at_start_ms_ = kWallStartMs;
  mutable std::condition_variable moved_;
  MonoTime now_{std::chrono::seconds(1)};
  mutable std::map<std::thread::id, MonoTime> parked_;
};

}  // namespace talvir
