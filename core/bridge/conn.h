#pragma once
// The core's judgement of whether the relay can be reached: what the page shows,
// whether network actions may start, whether senders post at once, and when the
// relay is probed next. All instants come from the monotonic clock.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.h"

namespace talvir::core {

enum class ConnectionState : uint8_t { kOffline = 0, kConnecting = 1, kOnline = 2 };

struct ConnState {
  std::optional<MonoTime> last_ok;
  std::optional<MonoTime> next_probe;
  uint32_t failures = 0;
  bool probe_in_flight = false;
  bool suspended = true;
  bool app_controlled = false;
  bool unreachable = false;
  ConnectionState state = ConnectionState::kOffline;
};

inline constexpr std::chrono::seconds kOnlineWindow{90};
inline constexpr std::chrono::seconds kProbeAfterSuccess{30};
inline constexpr uint32_t kBackoffExponentCap = 20;
inline constexpr std::chrono::seconds kBackoffCap{60};
inline constexpr uint64_t kRetryAfterCapSecs = 3600;

// jitter × min(2^min(e, 20), 60) s, the jitter clamped to [0, 1].
std::chrono::nanoseconds backoff(uint32_t exponent, double jitter);
// Uniform in [0, 1) from the operating system's random source; 0.5 when it fails.
double random_jitter();

// The connection state behind its own mutex. Every operation holds the mutex
// only for its own reads and writes.
class Conn {
 public:
  void resume(MonoTime now);
  void suspend();
  bool is_suspended() const;
  bool begin_probe();
  bool probe_due(MonoTime now) const;
  bool probe_succeeded(MonoTime now);
  bool mark_online(MonoTime now);
  void probe_failed(MonoTime now, double jitter);
  void mark_offline(MonoTime now, double jitter);
  void retry_after(MonoTime now, uint64_t seconds, double jitter);
  void defer_probe(MonoTime now, uint64_t seconds, double jitter);
  ConnectionState status(MonoTime now) const;
  bool reachable() const;
  ConnState snapshot() const;

 private:
  bool mark_online_locked(MonoTime now);
  void postpone_locked(MonoTime now, uint64_t seconds, double jitter);
  mutable std::mutex mu_;
  ConnState s_;
};

// Whether a relay base URL may be used: any https URL; plain http only when the
// host is loopback. The authority is parsed, so userinfo cannot disguise the host.
bool relay_url_allowed(std::string_view url);
// The form that is checked and stored: white space trimmed at both ends.
std::string_view trim_relay_url(std::string_view url);

}  // namespace talvir::core
