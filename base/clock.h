#pragma once
// Clocks are injected so that tests control time: wall time (seconds and
// milliseconds since the Unix epoch) and a monotonic clock.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace talvir {

using MonoTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t wall_ms() const = 0;
  virtual MonoTime mono() const = 0;
  int64_t wall_secs() const { return wall_ms() / 1000; }
  // Waits on the calling thread; a fake clock advances instead.
  virtual void sleep(std::chrono::milliseconds d) const = 0;
};

class SystemClock final : public Clock {
 public:
  int64_t wall_ms() const override;
  MonoTime mono() const override;
  void sleep(std::chrono::milliseconds d) const override;
  static SystemClock& instance();
};

class FakeClock final : public Clock {
 public:
  explicit FakeClock(int64_t wall_ms = 1'700'000'000'000) : wall_ms_(wall_ms) {}
  int64_t wall_ms() const override { return wall_ms_.load(); }
  MonoTime mono() const override { return MonoTime(std::chrono::nanoseconds(mono_ns_.load())); }
  void sleep(std::chrono::milliseconds d) const override {
    wall_ms_ += d.count();
    mono_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  }
  void advance(std::chrono::milliseconds d) { sleep(d); }
  void set_wall_ms(int64_t ms) { wall_ms_ = ms; }

 private:
  mutable std::atomic<int64_t> wall_ms_;
  mutable std::atomic<int64_t> mono_ns_{1'000'000'000};
};

}  // namespace talvir
