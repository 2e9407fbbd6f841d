#pragma once
// A few tasks at once, each on a thread of its own, taken back oldest first:
// the part files of one parcel written side by side, since two syncs in
// flight keep a disk busy where one leaves it waiting between them. The
// first failure is kept; a task already started runs to its end. Everything
// a task reads must outlive wait_all (the destructor waits too).
#include <cstddef>
#include <deque>
#include <future>
#include <optional>
#include <utility>

#include "base/result.h"

namespace talvir::parcel {

template <class E>
class TaskWindow {
 public:
  explicit TaskWindow(size_t limit) : limit_(limit < 1 ? 1 : limit) {}
  TaskWindow(const TaskWindow&) = delete;
  TaskWindow& operator=(const TaskWindow&) = delete;
  ~TaskWindow() { (void)wait_all(); }

  // Waits for the oldest tasks while `limit` run, then starts `task` (which
  // returns Result<void, E>); false, and nothing started, once one failed.
  template <class F>
  bool start(F&& task) {
    while (running_.size() >= limit_) take_oldest();
    if (failed_) return false;
    running_.push_back(std::async(std::launch::async, std::forward<F>(task)));
    return true;
  }
  // Waits for every task started; the first failure, if any.
  const std::optional<E>& wait_all() {
    while (!running_.empty()) take_oldest();
    return failed_;
  }

 private:
  void take_oldest() {
    auto done = running_.front().get();
    running_.pop_front();
    if (!done.ok() && !failed_) failed_ = std::move(done).error();
  }

  size_t limit_;
  std::deque<std::future<Result<void, E>>> running_;
  std::optional<E> failed_;
};

}  // namespace talvir::parcel
