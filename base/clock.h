#pragma once
// Clocks are injected so that tests control time: wall time (seconds and
// milliseconds since the Unix epoch) and a monotonic clock.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace talvir {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t wall_ms() const = 0;
  // Nanoseconds since the Unix epoch, for ages that are rounded to the
  // millisecond; clocks without a finer reading count whole milliseconds.
  virtual int64_t wall_ns() const { return wall_ms() * 1'000'000; }
  virtual MonoTime mono() const = 0;
  int64_t wall_secs() const { return wall_ms() / 1000; }
  // Waits on the calling thread; a fake clock advances instead.
  virtual void sleep(std::chrono::milliseconds d) const = 0;
  // Waits on `cv` (its mutex held in `lock`) until it is notified or mono()
  // reaches `deadline`, or spuriously: callers check their condition and
  // the time again.
  virtual void wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline) const {
    cv.wait_until(lock, deadline);
  }
};

class SystemClock final : public Clock {
 public:
  int64_t wall_ms() const override;
  int64_t wall_ns() const override;
  MonoTime mono() const override;
  void sleep(std::chrono::milliseconds d) const override;
  static SystemClock& instance();
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t wall_ms = 1'700'000'000'000) : wall_ns_(wall_ms * 1'000'000) {}
  int64_t wall_ms() const override { return floor_div(wall_ns_.load(), 1'000'000); }
  int64_t wall_ns() const override { return wall_ns_.load(); }
  MonoTime mono() const override { return MonoTime(std::chrono::nanoseconds(mono_ns_.load())); }
  void sleep(std::chrono::milliseconds d) const override {
    advance_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  }
  void advance(std::chrono::milliseconds d) { sleep(d); }
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, MonoTime deadline) const override {
    if (const auto left = deadline - mono(); left.count() > 0) advance_ns(left);
  }
  // Both clocks move by a span finer than a millisecond.
  void advance_ns(std::chrono::nanoseconds d) const {
    wall_ns_ += d.count();
    mono_ns_ += d.count();
  }
  void set_wall_ms(int64_t ms) { wall_ns_ = ms * 1'000'000; }

 private:
  static int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b < 0 ? 1 : 0); }
  mutable std::atomic<int64_t> wall_ns_;
  mutable std::atomic<int64_t> mono_ns_{1'000'000'000};
};

}  // namespace talvir
