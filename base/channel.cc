/*
 * Keeps a count of rings under a mutex; a receiver that waits or drains takes the whole count and
 * resets it to zero. Closing is final and wakes every waiter, but rings already pending are still
 * reported once.
 */
#include "base/channel.h"

namespace talvir {

bool WakeChannel::ring() {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return false;
    ++rings_;
  }
  // Notified after the mutex is released, so the woken thread need not block on it.
  cv_.notify_one();
  return true;
}

bool WakeChannel::wait() {
  std::unique_lock<std::mutex> g(mu_);
  cv_.wait(g, [&] { return rings_ > 0 || closed_; });
  bool rung = rings_ > 0;
  rings_ = 0;
  return rung;
}

std::optional<bool> WakeChannel::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(mu_);
  if (!cv_.wait_for(g, limit, [&] { return rings_ > 0 || closed_; })) return std::nullopt;
  bool rung = rings_ > 0;
  rings_ = 0;
  return rung;
}

bool WakeChannel::drain() {
  std::lock_guard<std::mutex> g(mu_);
  bool rung = rings_ > 0;
  rings_ = 0;
  return rung;
}

void WakeChannel::close() {
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool WakeChannel::closed() const {
  std::lock_guard<std::mutex> g(mu_);
  return closed_;
}

size_t WakeChannel::pending() const {
  std::lock_guard<std::mutex> g(mu_);
  return rings_;
}

}  // namespace talvir
