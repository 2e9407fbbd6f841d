#pragma once
// A lock that remembers when its holder failed. A holder left by an exception
// leaves it broken: the next ordinary taker ends the process with the lock's
// name as the message, while the crash path may go ahead without it. Waiting
// is on a flag, not on the mutex itself, so a fatal hook that runs on the
// holding thread can still ask for it without deadlocking.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/fatal.h"

namespace talvir::failure_event {

class NamedLock {
 public:
  explicit NamedLock(std::string_view name) : name_(name) {}
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  class Guard {
   public:
    explicit Guard(NamedLock* l) : lock_(l), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : lock_(o.lock_), exceptions_(o.exceptions_) { o.lock_ = nullptr; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release(std::uncaught_exceptions() > exceptions_);
    }

   private:
    NamedLock* lock_;
    int exceptions_;
  };

  // Blocks until free; a broken lock is fatal.
  Guard lock() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !held_; });
    if (broken_) {
      g.unlock();
      fatal(name_);
    }
    held_ = true;
    return Guard(this);
  }
  // Waits at most `limit`; none when still held then, or broken.
  std::optional<Guard> try_lock_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mu_);
    if (!cv_.wait_for(g, limit, [&] { return !held_; }) || broken_) return std::nullopt;
    held_ = true;
    return Guard(this);
  }
  bool broken() const {
    std::lock_guard<std::mutex> g(mu_);
    return broken_;
  }
  std::string_view name() const { return name_; }

 private:
  void release(bool failed) {
    {
      std::lock_guard<std::mutex> g(mu_);
      held_ = false;
      if (failed) broken_ = true;
    }
    cv_.notify_one();
  }

  std::string_view name_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool broken_ = false;
};

// Lock names: the process ends with one of them when its lock is broken.
inline constexpr std::string_view kBucketLockName = "ведро жетонов";
inline constexpr std::string_view kLedgerLockName = "учёт потерь";
inline constexpr std::string_view kAlarmLockName = "будильник насоса";
inline constexpr std::string_view kSendGateName = "шлюз отправки";
inline constexpr std::string_view kSpoolLockName = "шлюз записи очереди";

}  // namespace talvir::failure_event
