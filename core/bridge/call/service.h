#pragma once
// Requests to the call service on the relay's base URL, its reply records,
// and the time rules the call paths share. Replies are read strictly: a
// listed key given twice, of the wrong type or missing makes the whole reply
// unreadable, so a peer entry can never be half-trusted.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"
#include "core/bridge/net/status.h"

namespace talvir::core::call {

using net::RelayError;
using Millis = std::chrono::milliseconds;

inline constexpr Millis kCallRequestCap{10'000};
inline constexpr uint64_t kMaxGrantSecs = 60;

inline constexpr std::string_view kCapabilityPath = "/realtime/v1/capability";
inline constexpr std::string_view kCapabilityCheckPath = "/realtime/v1/capabilities/check";
inline constexpr std::string_view kGrantPath = "/media/v1/realtime-grants";
inline constexpr std::string_view kGrantValidatePath = "/media/v1/realtime-grants/validate";
inline constexpr std::string_view kTurnPath = "/media/v1/turn";

struct CallCapabilityResponse {
  bool accepted = false;
};

struct PeerCapabilityWire {
  std::string mailbox;
  std::optional<std::string> hpke_pub;
  std::optional<std::string> hpke_kid;
  std::optional<std::string> hpke_sig;
  std::optional<uint64_t> hpke_expires_at;
};

struct CallCompatibilityResponse {
  bool compatible = false;
  std::vector<PeerCapabilityWire> peers;
};

// The grant text is a capability: it is wiped when the record goes.
struct GrantResponse {
  std::string grant;
  uint64_t expires_at = 0;
  uint64_t server_now = 0;
  GrantResponse() = default;
  GrantResponse(GrantResponse&&) noexcept = default;
  GrantResponse& operator=(GrantResponse&&) noexcept = default;
  ~GrantResponse();
};

// The password is wiped when the record goes.
struct TurnResponse {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
  uint64_t expires_at = 0;
  uint64_t server_now = 0;
  TurnResponse() = default;
  TurnResponse(TurnResponse&&) noexcept = default;
  TurnResponse& operator=(TurnResponse&&) noexcept = default;
  ~TurnResponse();
};

// The reply readers, for tests; the error text is the reader's refusal.
Result<CallCapabilityResponse, JsonError> parse_capability_reply(std::string_view text);
Result<CallCompatibilityResponse, JsonError> parse_compatibility_reply(std::string_view text);
Result<GrantResponse, JsonError> parse_grant_reply(std::string_view text);
Result<TurnResponse, JsonError> parse_turn_reply(std::string_view text);

// POSTs `body_json` to base + path with the Bearer token, whole-request
// time-out `timeout`. A failure is recorded on the calling thread's open
// spans unless the innermost one already has an outcome. The copies of the
// token made for the request are wiped before returning.
template <class Reply>
Result<Reply, RelayError> call_service_post(std::string_view base, std::string_view token, std::string_view path,
                                            std::string_view body_json, Millis timeout);

// Unix milliseconds; a clock before 1970 gives the largest value.
uint64_t now_unix_ms(const Clock& clock = SystemClock::instance());
uint64_t now_unix_secs(const Clock& clock = SystemClock::instance());

// min(deadline - now, 10 s); Gone once the deadline is reached or the clock
// reads before 1970.
Result<Millis, RelayError> call_request_timeout(uint64_t deadline_unix_ms,
                                                const Clock& clock = SystemClock::instance());

// What is left of a grant valid for 1 to 60 s by the server's clock, after
// the request took `elapsed`; none when nothing is left.
std::optional<uint64_t> grant_ttl_ms(uint64_t expires_at, uint64_t server_now, Millis elapsed);
// Whole milliseconds between two monotonic readings, saturating.
Millis elapsed_since(MonoTime start, MonoTime now);

}  // namespace talvir::core::call
