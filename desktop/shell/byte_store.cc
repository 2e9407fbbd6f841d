/*
 * Holds byte buffers under random ids until they are taken or outlive the keep time. Expiry needs
 * no timer: put() sweeps stale entries before it inserts, and take() checks the age of the entry
 * it has just removed. One mutex guards the map, and prune() relies on put() already holding it.
 */
#include "desktop/shell/byte_store.h"

#include <array>

#include "base/hex.h"
#include "base/rng.h"

namespace talvir::desktop::shell {

void ByteStore::prune(MonoTime now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.stored > keep_)
      it = entries_.erase(it);
    else
      ++it;
  }
  // Unfetched answers must not pile up: drop the oldest beyond the cap.
  while (entries_.size() >= max_entries_) {
    // Stopping below the cap leaves room for the entry put() adds next.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->second.stored < oldest->second.stored) oldest = it;
    entries_.erase(oldest);
  }
}

std::string ByteStore::put(Bytes b) {
  std::array<uint8_t, 16> raw{};
  OsRng::instance().fill(raw);
  std::string id = hex_encode(raw);
  std::lock_guard lock(mu_);
  const MonoTime now = clock_->mono();
  prune(now);
  entries_[id] = Entry{std::move(b), now};
  return id;
}

std::optional<Bytes> ByteStore::take(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  entries_.erase(it);
  if (clock_->mono() - e.stored > keep_) return std::nullopt;
  return std::move(e.bytes);
}

size_t ByteStore::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace talvir::desktop::shell
