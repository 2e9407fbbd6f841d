/*
 * Turns callbacks into strings appended to one list under a mutex, and wakes waiting threads after
 * each append. A test thread can then block until enough words, or one given word, have arrived,
 * while another thread makes the calls.
 */
#pragma once
// MediaEvents that keep every call as a word, for tests to wait on.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "call/owner/handles.h"

namespace talvir::desktop::call::media {

class RecordingEvents final : public MediaEvents {
 public:
  void on_local_candidate(CallCandidate) override { add("candidate"); }
  void on_local_candidates_done() override { add("done"); }
  void on_connected() override { add("connected"); }
  void on_connection_lost(bool failed) override { add(failed ? "lost failed" : "lost"); }
  void on_media_failed(std::string error) override { add("failed " + error); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Words are never removed, so n is the total since construction, not the number still to come.
  // Returns false if the limit passes first.
  bool wait_count(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
  }

  // Matches the whole word, so a media failure needs "failed " plus its exact error text. A word
  // recorded before the call counts at once.
  bool wait_seen(const std::string& word, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return std::find(seen_.begin(), seen_.end(), word) != seen_.end(); });
  }

 private:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

using Seen = std::vector<std::string>;

}  // namespace talvir::desktop::call::media
