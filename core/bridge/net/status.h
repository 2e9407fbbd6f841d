#pragma once
// Result classes of relay, wake-service and call-service requests, and the
// pure rules that turn an HTTP status and its headers into one of them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace talvir::core::net {

enum class RelayErrorKind : uint8_t {
  Retry,                // worth another attempt, not before `delay_secs` when set
  Transport,            // no reply at all
  MailboxUnauthorized,  // 401 on the outbox; final, no token refresh
  Rejected,
  Unauthorized,
  Gone,
  Protocol,
};

struct RelayError {
  RelayErrorKind kind = RelayErrorKind::Protocol;
  std::optional<uint64_t> delay_secs;  // only for Retry

  static RelayError retry(std::optional<uint64_t> delay = std::nullopt) { return {RelayErrorKind::Retry, delay}; }
  static RelayError transport() { return {RelayErrorKind::Transport, std::nullopt}; }
  static RelayError mailbox_unauthorized() { return {RelayErrorKind::MailboxUnauthorized, std::nullopt}; }
  static RelayError rejected() { return {RelayErrorKind::Rejected, std::nullopt}; }
  static RelayError unauthorized() { return {RelayErrorKind::Unauthorized, std::nullopt}; }
  static RelayError gone() { return {RelayErrorKind::Gone, std::nullopt}; }
  static RelayError protocol() { return {RelayErrorKind::Protocol, std::nullopt}; }

  // Retry and Transport keep the work for a later pass; the rest are final.
  bool retryable() const { return kind == RelayErrorKind::Retry || kind == RelayErrorKind::Transport; }
  bool operator==(const RelayError&) const = default;
};

// "Retry", "Retry(7)", "Transport", "MailboxUnauthorized", ...
std::string to_string(const RelayError& e);
std::string_view relay_error_kind_name(RelayErrorKind k);

enum class FailureReason : uint8_t { Transport, RetryLater, Rejected, None };
// The failure-report reason of a relay error.
FailureReason failure_reason(const RelayError& e);

enum class MailboxStatusKind : uint8_t {
  Ok200,
  Accepted202,
  NoContent204,
  Unauthorized401,
  Gone410,
  TooMany429,
  Unavailable503,
  InsufficientStorage507,
  Other,
};

struct MailboxStatus {
  MailboxStatusKind kind = MailboxStatusKind::Other;
  std::optional<uint64_t> delay_secs;  // TooMany429 and Unavailable503
  bool operator==(const MailboxStatus&) const = default;
};

enum class InboxFetchKind : uint8_t { Items, Empty, Gone, Unauthorized, Retry, Unexpected, Transport };

struct InboxFetch {
  InboxFetchKind kind = InboxFetchKind::Unexpected;
  Bytes body;                          // Items
  std::optional<std::string> ack;      // Items: the "x-talvir-ack" cursor
  std::optional<uint64_t> delay_secs;  // Retry
};

// Parcel, token, mailbox-revocation and call-service statuses.
RelayError classify_relay_status(uint16_t status, std::optional<std::string_view> retry_after);
// Outbox, inbox and ack statuses.
MailboxStatus classify_mailbox_status(uint16_t status, std::optional<std::string_view> retry_after);
// Wake service: like classify_relay_status, but retries never carry a delay.
RelayError classify_wake_status(uint16_t status);

// The longest wait a relay's Retry-After may ask for.
inline constexpr uint64_t kRelayRetryAfterCapSecs = 3600;
// Whole seconds of a Retry-After value in its decimal form, at most
// kRelayRetryAfterCapSecs; the HTTP-date form and anything unusable give none.
std::optional<uint64_t> parse_retry_after(std::optional<std::string_view> value);
// Unsigned 64-bit decimal: an optional single leading "+" and ASCII digits.
std::optional<uint64_t> parse_decimal_u64(std::string_view text);
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT") as Unix seconds.
std::optional<uint64_t> parse_http_date(std::string_view text);
// The inverse, for servers and tests.
std::string format_http_date(uint64_t unix_secs);

}  // namespace talvir::core::net
