/*
 * Gathers what the next receiver pass must fetch and hands it over in one take, while commands
 * travel to the wake loop through a channel. Marks and cells build up under mu_ until take_pending
 * moves them out and resets them. Each command sent is followed by a call of the waker, made after
 * mu_ is released. due_ stays a subset of woken_, as cells enter and leave the two lists under one
 * lock.
 */
#include "core/bridge/wake_handle.h"

#include <algorithm>

namespace talvir::core {

WakeHandle::WakeHandle() : channel_(std::make_shared<WakeCommandChannel>()), start_(channel_) {}

void WakeHandle::set_pending() {
  std::lock_guard<std::mutex> g(mu_);
  pending_ = true;
}

uint64_t WakeHandle::push_cells(const std::vector<GroupId>& cells, bool due) {
  std::lock_guard<std::mutex> g(mu_);
  ++pushes_;
  for (const auto& c : cells) {
    const bool fresh = std::find(woken_.begin(), woken_.end(), c) == woken_.end();
    if (fresh) woken_.push_back(c);
    // The service's word outweighs a pause's end, before or after it.
    if (!due)
      std::erase(due_, c);
    else if (fresh)
      due_.push_back(c);
  }
  // Read under the same lock as the push, so it names the newest pause list sent before these
  // cells; it is 0 before the first update_paused.
  return generation_;
}

uint64_t WakeHandle::pushes() const {
  std::lock_guard<std::mutex> g(mu_);
  return pushes_;
}

WakeTake WakeHandle::take_pending() {
  std::lock_guard<std::mutex> g(mu_);
  WakeTake t{pending_, std::move(woken_), std::move(due_)};
  pending_ = false;
  // A moved-from vector has no promised content, so both lists are emptied explicitly.
  woken_.clear();
  due_.clear();
  return t;
}

void WakeHandle::update_paused(std::vector<PausedEntry> list) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++generation_;
    // Numbering and sending under one lock keeps the channel's order equal to the generation
    // order.
    channel_->send(WakePaused{std::move(list), generation_});
  }
  nudge();
}

void WakeHandle::remove_cell(const GroupId& cell) {
  {
    std::lock_guard<std::mutex> g(mu_);
    woken_.erase(std::remove(woken_.begin(), woken_.end(), cell), woken_.end());
    std::erase(due_, cell);
  }
  set_pending();
  send(WakeRefresh{});
}

void WakeHandle::refresh() {
  set_pending();
  send(WakeRefresh{});
}

void WakeHandle::send(WakeCommand c) {
  channel_->send(std::move(c));
  nudge();
}

void WakeHandle::set_waker(std::function<void()> waker) {
  std::lock_guard<std::mutex> g(waker_mu_);
  waker_ = std::move(waker);
}

void WakeHandle::nudge() {
  std::lock_guard<std::mutex> g(waker_mu_);
  // Runs under waker_mu_, so the waker must not call back into nudge, send or set_waker.
  if (waker_) waker_();
}

std::shared_ptr<WakeCommandChannel> WakeHandle::take_start() {
  std::lock_guard<std::mutex> g(start_mu_);
  return std::exchange(start_, nullptr);
}

void WakeHandle::close() {
  channel_->close();
  nudge();
}

uint64_t WakeHandle::generation() const {
  std::lock_guard<std::mutex> g(mu_);
  return generation_;
}

void WakeHandle::set_service_down(bool down) {
  std::lock_guard<std::mutex> g(mu_);
  service_down_ = down;
  if (!down) {
    last_fallback_.reset();
    look_asked_ = false;
  }
}

bool WakeHandle::service_down() const {
  std::lock_guard<std::mutex> g(mu_);
  return service_down_;
}

bool WakeHandle::fallback_fetch_due(MonoTime now, std::chrono::milliseconds every) {
  std::lock_guard<std::mutex> g(mu_);
  // With `every` at 1000 ms and a fetch at 0, a call at 400 is refused and one at 1000 passes. A
  // look asked for at 400 passes at once and restarts the interval there.
  if (!service_down_ || (!look_asked_ && last_fallback_ && now - *last_fallback_ < every)) return false;
  look_asked_ = false;
  last_fallback_ = now;
  return true;
}

void WakeHandle::ask_fallback_look() {
  std::lock_guard<std::mutex> g(mu_);
  look_asked_ = true;
}

void WakeHandle::note_fresh(const GroupId& cell, MonoTime now) {
  std::lock_guard<std::mutex> g(mu_);
  fresh_.insert_or_assign(cell, now);
}

bool WakeHandle::fresh(const GroupId& cell, MonoTime now, std::chrono::milliseconds within) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = fresh_.find(cell);
  return it != fresh_.end() && now - it->second < within;
}

}  // namespace talvir::core
