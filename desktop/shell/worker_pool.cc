/*
 * Jobs pass from post through one locked queue to whichever thread wakes in loop, so they are
 * taken in posting order but may finish in another.
 */
#include "desktop/shell/worker_pool.h"

#include "base/thread.h"

namespace talvir::desktop::shell {

WorkerPool::WorkerPool(std::string name, size_t threads) {
  for (size_t i = 0; i < threads; ++i)
    threads_.push_back(spawn_named(name + "-" + std::to_string(i), [this] { loop(); }));
}

WorkerPool::~WorkerPool() {
  {
    // Set under the lock, so that no thread can miss it between its check and its wait.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

void WorkerPool::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // An empty queue here means stopping_ is set; queued jobs still run first.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so a job may itself call post.
    job();
  }
}

}  // namespace talvir::desktop::shell
