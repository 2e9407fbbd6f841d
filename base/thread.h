#pragma once
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace talvir {

// Starts a thread whose system name is `name` (Linux keeps 15 bytes of it).
std::thread spawn_named(std::string name, std::function<void()> body);
// Same, with an explicit stack size in bytes.
std::thread spawn_named(std::string name, size_t stack_bytes, std::function<void()> body);
std::string current_thread_name();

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
