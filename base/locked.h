#pragma once
// A value behind its own mutex. The lock has a name (for the fatal message) and
// an optional rank: in debug builds taking a ranked lock while holding one of an
// equal or higher rank aborts, which catches violations of the fixed lock orders
// before they can deadlock. An exception escaping a critical section leaves the
// value in an unknown state, so it is fatal ("a poisoned lock").
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/fatal.h"

namespace talvir {

namespace lock_rank {
// Records that the calling thread takes (or releases) a lock of this rank.
// Rank 0 is unranked and never checked.
void acquire(int rank, std::string_view name);
void release(int rank);
bool checking_enabled();
}  // namespace lock_rank

template <class T>
class Locked {
 public:
  class Guard {
   public:
    Guard(Locked& l) : owner_(&l), lk_(l.mu_) {}
    Guard(Guard&&) = default;
    ~Guard() {
      if (owner_ && lk_.owns_lock()) lock_rank::release(owner_->rank_);
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    Locked* owner_;
    std::unique_lock<std::mutex> lk_;
  };

  explicit Locked(std::string name, int rank = 0, T value = T{})
      : name_(std::move(name)), rank_(rank), value_(std::move(value)) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  // The rank check runs before blocking on the mutex.
  Guard lock() {
    lock_rank::acquire(rank_, name_);
    return Guard(*this);
  }

  template <class F>
  auto with(F&& f) -> decltype(f(std::declval<T&>())) {
    auto g = lock();
    try {
      return f(*g);
    } catch (const std::exception& e) {
      fatal("poisoned lock " + name_ + ": " + e.what());
    } catch (...) {
      fatal("poisoned lock " + name_);
    }
  }

  const std::string& name() const { return name_; }
  int rank() const { return rank_; }

 private:
  std::string name_;
  int rank_;
  std::mutex mu_;
  T value_;
};

}  // namespace talvir
