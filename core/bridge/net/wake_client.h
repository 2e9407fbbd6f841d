#pragma once
// The wake service's two requests: a wake token for a set of mailbox proofs
// (POST "/wake/token") and the long poll that names the cells with news
// (GET "/wake?paused=..."). Each runs under its own time limit on the
// caller's clock, in a failure-report span of its own, and reports a failure
// once; nothing is retried here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "core/bridge/net/mailbox_proof.h"
#include "core/bridge/net/status.h"
#include "core/bridge/net/wake_http.h"

namespace talvir::core::net {

inline constexpr std::chrono::seconds kWakeTokenTimeout{10};
inline constexpr std::chrono::seconds kWakePollTimeout{75};
inline constexpr std::chrono::seconds kDefaultWakeTokenLifetime{43200};
inline constexpr uint32_t kMaxWakeCell = 64;

struct WakeTokenReply {
  std::string token;
  uint64_t expires_in_secs = 0;
  std::optional<uint64_t> server_date;
};

struct WakePollReply {
  std::vector<uint32_t> cells;  // 1..64, reply order, duplicates kept
  std::optional<uint64_t> server_date;
};

// How a request waits: the clock its time limit runs on, and the caller's
// own reason to give up (a command for the loop). A request given up that way
// reports nothing.
struct WakeCall {
  const Clock* clock = nullptr;
  std::function<bool()> abandon;
  // When `abandon` may next say yes on `clock`: it is asked then.
  std::function<std::optional<MonoTime>()> due;
};

Result<WakeTokenReply, RelayError> request_wake_token(std::string_view base, WakeConnection& conn,
                                                      std::optional<std::string_view> previous,
                                                      const std::vector<MailboxProof>& proofs, const WakeCall& call);
Result<WakePollReply, RelayError> poll_wake(std::string_view base, WakeConnection& conn, std::string_view token,
                                            const std::vector<uint32_t>& paused, const WakeCall& call);

// `wake_http_request` under `timeout` on `clock`: Transport once it passes.
// `due` tells when the request's own `interrupted` is next due.
Result<WakeReply, RelayError> run_wake_request(WakeRequest req, std::chrono::milliseconds timeout, const Clock& clock,
                                               const std::function<std::optional<MonoTime>()>& due = {});

// The pieces, exposed for tests.
std::string wake_token_body(std::optional<std::string_view> previous, const std::vector<MailboxProof>& proofs);
std::string wake_poll_path(const std::vector<uint32_t>& paused);
Result<WakeTokenReply, RelayError> read_wake_token_reply(const WakeReply& r);
Result<WakePollReply, RelayError> read_wake_poll_reply(const WakeReply& r);

}  // namespace talvir::core::net
