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

namespace talvir::desktop::shell {

inline constexpr std::string_view kBytesPathPrefix = "/__bytes/";
inline constexpr std::string_view kAppOrigin = "talvir://localhost";

class ByteStore {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ByteStore(Clock::duration keep = std::chrono::minutes(2), size_t max_entries = 512)
      : keep_(keep), max_entries_(max_entries) {}

  // Keeps `b` and returns its unguessable id (32 hex digits).
  std::string put(Bytes b, Clock::time_point now = Clock::now());
  // The bytes of `id`, removed from the store; nullopt when unknown or expired.
  std::optional<Bytes> take(std::string_view id, Clock::time_point now = Clock::now());
  size_t size() const;

 private:
  struct Entry {
    Bytes bytes;
    Clock::time_point stored;
  };
  void prune(Clock::time_point now);
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  Clock::duration keep_;
  size_t max_entries_;
};

}  // namespace talvir::desktop::shell
