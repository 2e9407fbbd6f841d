#pragma once
// Invitation codes: eight characters from a 34-symbol alphabet, live for at
// most 600 s in the registry of this device. The timer thread
// "talvir-qr-timer" moves old codes to the expired list, from which the
// inviter's polling pass collects them to revoke their mailboxes.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/ids.h"

namespace talvir::qr {

inline constexpr std::string_view kInviteAlphabet = "123456789ABCDEFGHIJKLMNPQRSTUVWXYZ";
inline constexpr size_t kInviteCodeLength = 8;
inline constexpr size_t kMaxLiveCodes = 1024;
inline constexpr std::chrono::seconds kInviteLifetime{600};

using InviteCode = std::string;

std::optional<InviteCode> validate_invite_code(std::string code);
std::string invite_code_from_bytes(ByteView bytes);

struct InviteEntry {
  GroupId entity;
  int64_t created_at_ns = 0;  // wall clock, nanoseconds since the Unix epoch
  bool operator==(const InviteEntry&) const = default;
};

class InviteCodeRegistry {
 public:
  // Starts "talvir-qr-timer"; the destructor stops and joins it.
  explicit InviteCodeRegistry(const Clock& clock = SystemClock::instance(),
                              std::chrono::milliseconds sweep_every = std::chrono::seconds(1));
  ~InviteCodeRegistry();
  InviteCodeRegistry(const InviteCodeRegistry&) = delete;
  InviteCodeRegistry& operator=(const InviteCodeRegistry&) = delete;

  std::optional<InviteCode> create_invite_code(const GroupId& entity);
  std::optional<InviteEntry> take_invite_code(std::string_view code);
  void remove_invite_code(std::string_view code);
  bool has_invite_code(std::string_view code) const;
  std::vector<std::pair<InviteCode, InviteEntry>> live_invite_codes() const;
  std::vector<InviteCode> remove_entity_codes(const GroupId& entity);
  std::vector<InviteCode> take_expired_codes();
  std::optional<std::chrono::nanoseconds> invite_code_seconds_left(std::string_view code) const;
  // One sweep of the timer, for tests that drive time themselves.
  void sweep_now();

 private:
  InviteCode unique_invite_code_locked();
  void timer_loop(std::chrono::milliseconds every);

  const Clock& clock_;
  mutable std::mutex live_mu_;
  std::map<std::string, InviteEntry, std::less<>> live_;
  std::mutex expired_mu_;
  std::vector<InviteCode> expired_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::thread timer_;
};

}  // namespace talvir::qr
