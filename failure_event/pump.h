#pragma once
// The reporter's pump: takes stored events from the front of the spools,
// drops those that can no longer be sent, adds one discard event per kind of
// loss, and posts them as newline-delimited JSON to the report endpoint. It
// waits 30 s when idle, backs off with full jitter (or as the server's
// Retry-After says) after a temporary failure, and not at all while there is
// more to send.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "failure_event/reporter.h"

namespace talvir::failure_event {

inline constexpr const char* kEndpointVariable = "TALVIR_FAILURE_ENDPOINT";
inline constexpr uint64_t kMaxLineAgeMs = 2'592'000'000;  // 30 days
inline constexpr size_t kLinesPerUpload = 64;
inline constexpr std::chrono::seconds kIdleWait{30};
inline constexpr std::chrono::seconds kRetryAfterCap{3600};
inline constexpr std::chrono::milliseconds kUploadConnectTimeout{5000};
inline constexpr std::chrono::milliseconds kUploadTimeout{10000};
inline constexpr const char* kUploadContentType = "application/x-ndjson";

struct UploadOutcome {
  enum class Kind : uint8_t { Delivered, Retry, Rejected, Invalid };
  Kind kind = Kind::Delivered;
  std::optional<std::chrono::nanoseconds> wait;  // Retry only: as the server asked

  static UploadOutcome of(Kind k, std::optional<std::chrono::nanoseconds> w = std::nullopt) { return {k, w}; }
  bool operator==(const UploadOutcome&) const = default;
};

// The built-in https endpoint ("/report" on the build's report host) unless
// TALVIR_FAILURE_ENDPOINT is set: then that, when it is https or plain http on
// a loopback host, else none at all.
std::optional<std::string> failure_endpoint();
std::string builtin_failure_endpoint();
// The rule on an override's text.
bool endpoint_override_acceptable(std::string_view url);

// One pass under the send gate: the failures spool first, the ok spool only
// when the first sent nothing. None: nothing was sent.
std::optional<UploadOutcome> drain_spools(FailureReporter& r);
// One upload attempt from one spool.
std::optional<UploadOutcome> pump_drain(FailureReporter& r, Spool& s);
// Validates the body, then posts it with its own client (5 s to connect,
// 10 s in all, no redirects followed, no reply body kept).
UploadOutcome upload_failure_batch(const std::string& endpoint, const std::string& body);
// A Retry-After value in whole seconds ("+" allowed), capped at an hour; an
// HTTP date or anything else is none.
std::optional<std::chrono::seconds> retry_after_wait(std::string_view value);

// The wait after a pass, and the count of consecutive retries it leaves.
std::chrono::milliseconds pump_next_wait(const std::optional<UploadOutcome>& r, uint32_t& retries,
                                         const RandomU64& random);

// The body of "talvir-failure-pump".
void pump_thread_main(std::shared_ptr<WakeChannel> alarm, std::weak_ptr<FailureReporter> reporter,
                      std::shared_ptr<PumpLife> life);

}  // namespace talvir::failure_event
