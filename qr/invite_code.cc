/*
 * Holds invitation codes from their creation until they are taken, removed with their entity, or
 * swept for age. Live codes sit in live_ under live_mu_; a sweep gathers the old ones there, lets
 * that lock go, and only then adds them to expired_ under expired_mu_, so the two locks are not
 * held together. The timer thread repeats the sweep until the destructor sets stop_.
 */
#include "qr/invite_code.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include "base/fatal.h"
#include "base/thread.h"

namespace talvir::qr {

std::optional<InviteCode> validate_invite_code(std::string code) {
  // Length is counted in bytes, and lower case is refused, not converted.
  if (code.size() != kInviteCodeLength) return std::nullopt;
  for (char c : code)
    if (kInviteAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  return code;
}

std::string invite_code_from_bytes(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  // The remainder picks the symbol: byte 40 gives 40 % 34 = 6, which is '7'.
  for (uint8_t b : bytes) out += kInviteAlphabet[b % kInviteAlphabet.size()];
  return out;
}

InviteCodeRegistry::InviteCodeRegistry(const Clock& clock, std::chrono::milliseconds sweep_every) : clock_(clock) {
  // Started in the constructor's body, when the mutexes, maps and flag that the loop uses already
  // exist.
  timer_ = spawn_named("talvir-qr-timer", [this, sweep_every] { timer_loop(sweep_every); });
}

InviteCodeRegistry::~InviteCodeRegistry() {
  {
    // Setting the flag under stop_mu_ keeps the timer from missing the wake-up between testing
    // stop_ and going to sleep.
    std::lock_guard<std::mutex> g(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // The loop uses this object's members, so the thread must end before they are destroyed.
  if (timer_.joinable()) timer_.join();
}

// The caller holds live_mu_, so a code found free here is still free when create_invite_code
// inserts it. A code already live is drawn again.
InviteCode InviteCodeRegistry::unique_invite_code_locked() {
  for (;;) {
    uint8_t b[kInviteCodeLength];
    if (RAND_bytes(b, sizeof b) != 1)
      fatal(std::string("OS-источник энтропии недоступен: ") + std::to_string(ERR_get_error()));
    std::string code = invite_code_from_bytes(ByteView(b, sizeof b));
    if (!live_.count(code)) return code;
  }
}

std::optional<InviteCode> InviteCodeRegistry::create_invite_code(const GroupId& entity) {
  std::lock_guard<std::mutex> g(live_mu_);
  // The limit is shared by all entities of the registry.
  if (live_.size() >= kMaxLiveCodes) return std::nullopt;
  InviteCode code = unique_invite_code_locked();
  live_.emplace(code, InviteEntry{entity, clock_.wall_ns()});
  return code;
}

std::optional<InviteEntry> InviteCodeRegistry::take_invite_code(std::string_view code) {
  // Lookup and erasure share one lock, so of two callers with the same code one gets the entry and
  // the other nullopt.
  std::lock_guard<std::mutex> g(live_mu_);
  auto it = live_.find(code);
  if (it == live_.end()) return std::nullopt;
  InviteEntry e = it->second;
  live_.erase(it);
  return e;
}

void InviteCodeRegistry::remove_invite_code(std::string_view code) { (void)take_invite_code(code); }

bool InviteCodeRegistry::has_invite_code(std::string_view code) const {
  std::lock_guard<std::mutex> g(live_mu_);
  return live_.find(code) != live_.end();
}

std::vector<std::pair<InviteCode, InviteEntry>> InviteCodeRegistry::live_invite_codes() const {
  std::lock_guard<std::mutex> g(live_mu_);
  return {live_.begin(), live_.end()};
}

std::vector<InviteCode> InviteCodeRegistry::remove_entity_codes(const GroupId& entity) {
  std::lock_guard<std::mutex> g(live_mu_);
  std::vector<InviteCode> out;
  for (auto it = live_.begin(); it != live_.end();) {
    if (it->second.entity == entity) {
      out.push_back(it->first);
      // erase invalidates it and returns the next element, so this branch must not advance again.
      // These codes go back to the caller and not to expired_.
      it = live_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::vector<InviteCode> InviteCodeRegistry::take_expired_codes() {
  std::lock_guard<std::mutex> g(expired_mu_);
  // Hands over the list and leaves it empty, so a collected code is not reported twice.
  return std::exchange(expired_, {});
}

std::optional<std::chrono::nanoseconds> InviteCodeRegistry::invite_code_seconds_left(std::string_view code) const {
  std::lock_guard<std::mutex> g(live_mu_);
  auto it = live_.find(code);
  if (it == live_.end()) return std::nullopt;
  // After the clock is set back the age would be negative; taking it as 0 keeps the remainder at
  // 600 s or less.
  auto age = std::chrono::nanoseconds(std::max<int64_t>(0, clock_.wall_ns() - it->second.created_at_ns));
  // A code past its lifetime but not yet swept has 0 left, not a negative time.
  return std::max(std::chrono::nanoseconds(kInviteLifetime) - age, std::chrono::nanoseconds(0));
}

void InviteCodeRegistry::sweep_now() {
  int64_t now = clock_.wall_ns();
  std::vector<InviteCode> collected;
  {
    std::lock_guard<std::mutex> g(live_mu_);
    for (auto it = live_.begin(); it != live_.end();) {
      int64_t age = now - it->second.created_at_ns;
      // Whole seconds of age; a code from the future (clock set back) stays.
      if (age >= 0 && age / 1'000'000'000 >= kInviteLifetime.count()) {
        collected.push_back(it->first);
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (collected.empty()) return;
  std::lock_guard<std::mutex> g(expired_mu_);
  expired_.insert(expired_.end(), collected.begin(), collected.end());
}

void InviteCodeRegistry::timer_loop(std::chrono::milliseconds every) {
  for (;;) {
    {
      std::unique_lock<std::mutex> g(stop_mu_);
      // Returns true as soon as stop_ is set and false after a full interval. The first sweep thus
      // comes one interval after the start, and stop_mu_ is free while it runs.
      if (stop_cv_.wait_for(g, every, [&] { return stop_; })) return;
    }
    sweep_now();
  }
}

}  // namespace talvir::qr
