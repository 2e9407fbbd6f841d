#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
// The names of the process's threads but the calling one, as the kernel
// lists them (/proc/self/task).
std::vector<std::string> other_threads_alive();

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
