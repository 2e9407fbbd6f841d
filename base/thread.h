#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"

namespace talvir {

// Starts a thread whose system name is `name` (Linux keeps 15 bytes of it).
std::thread spawn_named(std::string name, std::function<void()> body);
// Same, with an explicit stack size in bytes.
std::thread spawn_named(std::string name, size_t stack_bytes, std::function<void()> body);
std::string current_thread_name();

// A thread that runs on its own (where one would detach it), kept by the
// process so that it is joined before main returns: nothing of it may run
// beside the destruction of statics and the libraries' exit handlers. Throws
// std::system_error as std::thread does when none can be started.
// Its number names it to join_kept_thread.
uint64_t spawn_kept(std::string name, std::function<void()> body);
// Waits up to `limit` for that kept thread to end and joins it; true when it
// has ended (or was joined before).
bool join_kept_thread(uint64_t id, std::chrono::milliseconds limit);
// How an owner whose kept threads run until told is told to end them
// (dropping what they wait on); run by every stop_kept_threads.
void on_stop_kept_threads(std::function<void()> stop);
// Tells every owner (the last registered first), then joins every kept
// thread, waiting up to `limit` for those still running. True when none is
// left; a thread still running then stays kept.
bool stop_kept_threads(std::chrono::milliseconds limit);
// The forks made so far in this process's line, counted in each child: state
// copied from a parent (pooled connections, drawn-ahead random bytes) is
// compared with the count it was made under, without a system call.
uint64_t forks_so_far();
// The names of the process's threads but the calling one, as the kernel
// lists them (/proc/self/task).
std::vector<std::string> other_threads_alive();
// other_threads_alive() without the toolkit's own workers (GLib's
// main-context and D-Bus threads, its pools, which it starts on first use and
// never ends; nothing of ours runs on them) and those `exempt` names, joined
// by ", "; empty when none runs.
std::string own_threads_alive(const std::function<bool(std::string_view)>& exempt = {});

// Waits on `cv` (its mutex `mu`) up to `d` on `clock` until `flag` is set;
// whoever sets it takes `mu` before notifying. True when it is set.
bool wait_flag_for(const std::atomic<bool>& flag, std::mutex& mu, std::condition_variable& cv,
                   std::chrono::milliseconds d, const Clock& clock);

// A stop that a thread's waits wake on at once, instead of sleeping out
// their period.
class StopSignal {
 public:
  void request();
  bool requested() const { return requested_.load(std::memory_order_acquire); }
  // Waits `d` on `clock`, less once a stop is requested; true then.
  bool wait_for(std::chrono::milliseconds d, const Clock& clock) const;

 private:
  std::atomic<bool> requested_{false};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
};
// A stop for the kept threads about to be started: every stop_kept_threads
// requests it.
std::shared_ptr<StopSignal> kept_stop();

// Counts the detached threads of one owner, so that whoever throws the owner
// away can wait until the last of them has left.
class ThreadTally {
 public:
  void enter() {
    std::lock_guard<std::mutex> g(mu_);
    ++alive_;
  }
  // The thread's last step: nothing of its owner may be touched after it.
  void leave() {
    std::lock_guard<std::mutex> g(mu_);
    if (--alive_ == 0) cv_.notify_all();
  }
  void wait_idle() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return alive_ == 0; });
  }
  int alive() {
    std::lock_guard<std::mutex> g(mu_);
    return alive_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int alive_ = 0;
};

}  // namespace talvir
