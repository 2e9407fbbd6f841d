#pragma once
// Channels between threads: the wake channel (unit bells that collapse), an
// unbounded multi-producer queue, and a one-shot slot.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace talvir {

// Any number of rings before the receiver drains collapse into one wake-up.
class WakeChannel {
 public:
  // Returns false once the channel is closed.
  bool ring();
  // Blocks until rung or closed; drains all pending rings. False when closed
  // and nothing was pending.
  bool wait();
  // As wait, with a limit; nullopt on timeout.
  std::optional<bool> wait_for(std::chrono::milliseconds limit);
  // Drains without blocking; true when at least one ring was pending.
  bool drain();
  void close();
  bool closed() const;
  size_t pending() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t rings_ = 0;
  bool closed_ = false;
};

template <class T>
class Channel {
 public:
  bool send(T v) {
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  // nullopt once closed and empty.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return !q_.empty() || closed_; });
    return pop_locked();
  }
  std::optional<T> recv_for(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, limit, [&] { return !q_.empty() || closed_; });
    return pop_locked();
  }
  std::optional<T> try_recv() {
    std::lock_guard<std::mutex> g(mu_);
    return pop_locked();
  }
  void close() {
    {
      std::lock_guard<std::mutex> g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return q_.size();
  }
  bool closed() const {
    std::lock_guard<std::mutex> g(mu_);
    return closed_;
  }

 private:
  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// A value delivered once. Dropping the sender without sending gives nullopt.
template <class T>
class OneShot {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool done = false;
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) = default;
    Sender& operator=(Sender&&) = default;
    ~Sender() {
      if (s_) finish(std::nullopt);
    }
    void send(T v) {
      if (s_) finish(std::move(v));
      s_.reset();
    }

   private:
    void finish(std::optional<T> v) {
      {
        std::lock_guard<std::mutex> g(s_->mu);
        if (s_->done) return;
        s_->value = std::move(v);
        s_->done = true;
      }
      s_->cv.notify_all();
    }
    std::shared_ptr<State> s_;
  };
  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    std::optional<T> recv() {
      std::unique_lock<std::mutex> g(s_->mu);
      s_->cv.wait(g, [&] { return s_->done; });
      return std::move(s_->value);
    }
    std::optional<T> recv_for(std::chrono::milliseconds limit) {
      std::unique_lock<std::mutex> g(s_->mu);
      if (!s_->cv.wait_for(g, limit, [&] { return s_->done; })) return std::nullopt;
      return std::move(s_->value);
    }

   private:
    std::shared_ptr<State> s_;
  };
  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

}  // namespace talvir
