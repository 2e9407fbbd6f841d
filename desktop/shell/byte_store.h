#pragma once
// Byte answers wait here until the page fetches them from the app scheme
// ("talvir://localhost/__bytes/<id>"); each is served once.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/clock.h"

namespace talvir::desktop::shell {

inline constexpr std::string_view kBytesPathPrefix = "/__bytes/";
inline constexpr std::string_view kAppOrigin = "talvir://localhost";

class ByteStore {
 public:
  // Ages are read on `clock`, which outlives the store.
  explicit ByteStore(const Clock& clock, std::chrono::milliseconds keep = std::chrono::minutes(2),
                     size_t max_entries = 512)
      : clock_(&clock), keep_(keep), max_entries_(max_entries) {}

  // Keeps `b` and returns its unguessable id (32 hex digits).
  std::string put(Bytes b);
  // The bytes of `id`, removed from the store; nullopt when unknown or expired.
  std::optional<Bytes> take(std::string_view id);
  size_t size() const;

 private:
  struct Entry {
    Bytes bytes;
    MonoTime stored;
  };
  void prune(MonoTime now);
  const Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::chrono::milliseconds keep_;
  size_t max_entries_;
};

}  // namespace talvir::desktop::shell
