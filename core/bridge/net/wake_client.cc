/*
 * Builds, sends and reads the two wake requests: one obtains a wake token, the other polls for
 * cells. Both open a span, fill a WakeRequest and hand it to run_wake_request, which adds the time
 * limit to the caller's own interruption check. A reply is then validated as JSON, and reported
 * notes a failure on the span while passing the result on.
 */
#include "core/bridge/net/wake_client.h"

#include <nlohmann/json.hpp>

#include "core/bridge/net/relay_api.h"
#include "core/bridge/net/trace.h"

namespace talvir::core::net {
namespace {

// Yields a value for whole numbers from 0 up; -1, 1.5 and "60" give nothing. The sign is tested
// before the cast, which would turn -1 into a huge number.
std::optional<uint64_t> whole_unsigned(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}

// Returns r unchanged. The abandon callback is optional and is asked again here, after the request
// has ended, so the span must still be open.
template <class T>
Result<T, RelayError> reported(RelaySpan& span, const WakeCall& call, Result<T, RelayError> r) {
  // A request the loop gave up on is not a failure of the service.
  if (!r.ok() && !(call.abandon && call.abandon())) span.fail(r.error());
  return r;
}

}  // namespace

std::string wake_token_body(std::optional<std::string_view> previous, const std::vector<MailboxProof>& proofs) {
  JsonWriter w(64 + 256 * proofs.size());
  w.begin_object().key("proofs").begin_array();
  for (const auto& p : proofs) write_proof(w, p);
  w.end_array().key("token");
  // The key is written in both cases, with an explicit null when there is no previous token.
  if (previous)
    w.value(*previous);
  else
    w.null();
  w.end_object();
  return w.take();
}

// The numbers are joined by commas: {3, 7} gives "/wake?paused=3,7", and an empty list leaves out
// the query.
std::string wake_poll_path(const std::vector<uint32_t>& paused) {
  if (paused.empty()) return "/wake";
  std::string path = "/wake?paused=";
  for (size_t i = 0; i < paused.size(); ++i) {
    if (i) path += ',';
    path += std::to_string(paused[i]);
  }
  return path;
}

Result<WakeTokenReply, RelayError> read_wake_token_reply(const WakeReply& r) {
  if (!r.value.is_object()) return err(RelayError::protocol());
  auto token = r.value.find("token");
  if (token == r.value.end() || !token->is_string()) return err(RelayError::protocol());
  // A token that cannot go into a header is refused here, before it is kept.
  for (unsigned char c : token->get_ref<const std::string&>())
    if (c < 0x20 || c == 0x7f) return err(RelayError::protocol());
  WakeTokenReply out{token->get<std::string>(), static_cast<uint64_t>(kDefaultWakeTokenLifetime.count()),
                     r.server_date};
  // A missing or unusable lifetime is no error; the default set above stays. An explicit 0 is
  // taken as it is.
  if (auto e = r.value.find("expires_in"); e != r.value.end())
    if (auto secs = whole_unsigned(*e)) out.expires_in_secs = *secs;
  return out;
}

Result<WakePollReply, RelayError> read_wake_poll_reply(const WakeReply& r) {
  if (!r.value.is_object()) return err(RelayError::protocol());
  auto cells = r.value.find("cells");
  if (cells == r.value.end() || !cells->is_array()) return err(RelayError::protocol());
  WakePollReply out{{}, r.server_date};
  for (const auto& c : *cells) {
    auto n = whole_unsigned(c);
    // One bad cell fails the whole reply. The range is tested on the 64-bit value before
    // narrowing, since 4294967297 cast to 32 bits would read as cell 1.
    if (!n || *n < 1 || *n > kMaxWakeCell) return err(RelayError::protocol());
    out.cells.push_back(static_cast<uint32_t>(*n));
  }
  return out;
}

Result<WakeReply, RelayError> run_wake_request(WakeRequest req, std::chrono::milliseconds timeout, const Clock& clock,
                                               const std::function<std::optional<MonoTime>()>& due) {
  MonoTime now = clock.mono();
  std::optional<MonoTime> deadline;
  // Comparing with the room left avoids overflow in now + timeout. A timeout too large to
  // represent means no deadline.
  if (timeout <= MonoTime::max() - now) deadline = now + timeout;
  bool late = false;
  // Moved out before req.interrupted is replaced, because the new callback calls the old one.
  auto caller = std::move(req.interrupted);
  req.interrupted = [&] {
    if (caller && caller()) return true;
    // Recorded just when the deadline, not the caller, stops the request, so that the two can be
    // told apart after it returns.
    late = deadline && clock.mono() >= *deadline;
    return late;
  };
  // Gives the time until the sooner of the deadline and the caller's due time, or the maximum if
  // there is neither. Rounding up matters: with 0.4 ms left the answer is 1 ms, where truncation
  // would give 0 before the time has come.
  req.ask_within = [&] {
    std::optional<MonoTime> next = deadline;
    if (due)
      if (auto d = due(); d && (!next || *d < *next)) next = d;
    if (!next) return std::chrono::milliseconds::max();
    const MonoTime now = clock.mono();
    return *next <= now ? std::chrono::milliseconds(0) : std::chrono::ceil<std::chrono::milliseconds>(*next - now);
  };
  auto out = wake_http_request(req);
  // Running out of time is reported as transport(), whatever the interrupted request returned.
  if (late) return err(RelayError::transport());
  return out;
}

Result<WakeTokenReply, RelayError> request_wake_token(std::string_view base, WakeConnection& conn,
                                                      std::optional<std::string_view> previous,
                                                      const std::vector<MailboxProof>& proofs, const WakeCall& call) {
  RelaySpan span("auth_token");
  std::string body = wake_token_body(previous, proofs);
  WakeRequest req;
  req.body = as_bytes(body);
  req.method = WakeMethod::Post;
  req.base_url = base;
  req.connection = &conn;
  req.path = "/wake/token";
  req.interrupted = call.abandon;
  // Without a clock in the call, the system clock measures the limit.
  auto out =
      run_wake_request(std::move(req), kWakeTokenTimeout, call.clock ? *call.clock : SystemClock::instance(), call.due);
  if (!out) return reported<WakeTokenReply>(span, call, err(out.error()));
  return reported(span, call, read_wake_token_reply(*out));
}

Result<WakePollReply, RelayError> poll_wake(std::string_view base, WakeConnection& conn, std::string_view token,
                                            const std::vector<uint32_t>& paused, const WakeCall& call) {
  RelaySpan span("relay_health_probe");
  std::string path = wake_poll_path(paused);
  WakeRequest req;
  req.base_url = base;
  req.connection = &conn;
  req.path = path;
  req.bearer = token;
  req.interrupted = call.abandon;
  auto out =
      run_wake_request(std::move(req), kWakePollTimeout, call.clock ? *call.clock : SystemClock::instance(), call.due);
  // A request that failed has no reply to parse, so its error goes straight to reported.
  if (!out) return reported<WakePollReply>(span, call, err(out.error()));
  return reported(span, call, read_wake_poll_reply(*out));
}

}  // namespace talvir::core::net
