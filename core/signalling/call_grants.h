#pragma once
// Realtime grants and TURN credentials from the call service. None of these
// retries; a failure answers none and carries no reason to the call media.
// Call ids of another length and grants that are not UTF-8 are refused
// before any span or request.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "core/bridge/call/registry.h"

namespace talvir::core {

class TalvirBridge;

// The grant text is a capability: wiped when the record goes.
struct RealtimeGrant {
  std::string grant;
  uint64_t ttl_ms = 0;  // 1 to 60,000
  RealtimeGrant() = default;
  RealtimeGrant(std::string g, uint64_t ttl) : grant(std::move(g)), ttl_ms(ttl) {}
  RealtimeGrant(RealtimeGrant&&) noexcept = default;
  RealtimeGrant& operator=(RealtimeGrant&&) noexcept = default;
  ~RealtimeGrant();
};

// The password is wiped when the record goes.
struct TurnCredentials {
  std::vector<std::string> urls;
  std::string username;
  std::string password;
  uint64_t expires_at = 0;  // server Unix seconds
  TurnCredentials() = default;
  TurnCredentials(TurnCredentials&&) noexcept = default;
  TurnCredentials& operator=(TurnCredentials&&) noexcept = default;
  ~TurnCredentials();
};

std::optional<RealtimeGrant> request_realtime_grant(TalvirBridge& b, const call::CallScopeRef& scope, ByteView call_id);
// The answer carries the presented grant, never the reply's.
std::optional<RealtimeGrant> validate_realtime_grant(TalvirBridge& b, const call::CallScopeRef& scope, ByteView call_id,
                                                     ByteView grant);
std::optional<TurnCredentials> fetch_turn_credentials(TalvirBridge& b, const call::CallScopeRef& scope,
                                                      ByteView call_id, ByteView grant);

}  // namespace talvir::core
