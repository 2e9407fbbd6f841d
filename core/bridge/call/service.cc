/*
 * Sends call requests to the relay as JSON over POST and turns the replies into typed results.
 * call_service_post builds and sends the request, wipes the secrets it handled and picks the
 * parser that belongs to the reply type. Each parser demands a JSON object and reads its members
 * through a field table, where the first error ends the parse. The functions at the end do the
 * time arithmetic for request deadlines and grant lifetimes, and treat a clock that reads before
 * 1970 or runs backwards as a case of its own.
 */
#include "core/bridge/call/service.h"

#include <limits>

#include "base/hex.h"
#include "base/json_read.h"
#include "base/secret_bytes.h"
#include "core/bridge/net/relay_api.h"
#include "failure_event/trace.h"

namespace talvir::core::call {
namespace {

namespace fe = failure_event;

// The stored dialect reads members in text order and refuses a listed key
// met twice.

Result<JsonValue, JsonError> reply_object(std::string_view text) {
  TALVIR_TRY(v, parse_json(text));
  if (!v.is_object()) return err(kStoredReader.invalid_type(v, "a map"));
  return v;
}

// In this and the following tables the position of a name is the index handed to the reading
// callback. Reordering a table without changing the matching branches would store values in the
// wrong members.
constexpr JsonField kCapabilityFields[] = {{"accepted"}};
constexpr JsonField kCompatibilityFields[] = {{"compatible"}, {"peers", JsonPresence::Defaulted}};
constexpr JsonField kPeerFields[] = {{"mailbox"},
                                     {"hpke_pub", JsonPresence::Optional},
                                     {"hpke_kid", JsonPresence::Optional},
                                     {"hpke_sig", JsonPresence::Optional},
                                     {"hpke_expires_at", JsonPresence::Optional}};
constexpr JsonField kGrantFields[] = {{"grant"}, {"expires_at"}, {"server_now"}};
constexpr JsonField kTurnFields[] = {{"urls"}, {"username"}, {"password"}, {"expires_at"}, {"server_now"}};

// Also serves as the element reader for the peers list. The members are filled one at a time, but
// the struct is returned only if all of them were read without an error.
Result<PeerCapabilityWire, JsonError> read_peer(const JsonValue& v) {
  if (!v.is_object()) return err(kStoredReader.invalid_type(v, "struct PeerCapabilityWire"));
  PeerCapabilityWire p;
  TALVIR_TRY_VOID(kStoredReader.fields(v, kPeerFields, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    switch (i) {
      case 0: {
        TALVIR_TRY(s, kStoredReader.string(x));
        p.mailbox = std::move(s);
        break;
      }
      case 1: {
        TALVIR_TRY(s, kStoredReader.optional_string(&x));
        p.hpke_pub = std::move(s);
        break;
      }
      case 2: {
        TALVIR_TRY(s, kStoredReader.optional_string(&x));
        p.hpke_kid = std::move(s);
        break;
      }
      case 3: {
        TALVIR_TRY(s, kStoredReader.optional_string(&x));
        p.hpke_sig = std::move(s);
        break;
      }
      // Index 4, the expiry, is the only one left and the only number among the members.
      default: {
        TALVIR_TRY(n, kStoredReader.optional_u64(&x));
        p.hpke_expires_at = n;
        break;
      }
    }
    return {};
  }));
  return p;
}

Result<std::string, JsonError> read_string(const JsonValue& v) { return kStoredReader.string(v); }

net::FailureReason reason_of(const RelayError& e) { return net::failure_reason(e); }

// Records on the open spans unless the innermost one has its outcome.
void record_failure(const RelayError& e) {
  if (fe::span_failed()) return;
  fe::FailureReason r = fe::FailureReason::rejected;
  // Several relay failures fold into three recorded reasons; whatever is neither a transport
  // failure nor a request to retry later counts as rejected.
  switch (reason_of(e)) {
    case net::FailureReason::Transport: r = fe::FailureReason::transport; break;
    case net::FailureReason::RetryLater: r = fe::FailureReason::retry_later; break;
    default: r = fe::FailureReason::rejected; break;
  }
  fe::report_failure(fe::FailureClass::network, r);
}

// Lets call_service_post find the parser from its reply type alone. The specializations differ
// only in what they return, so the type has to be named at the call. There is no general body, and
// a new reply type needs its own specialization here.
template <class Reply>
Result<Reply, JsonError> parse_reply(std::string_view text);
template <>
Result<CallCapabilityResponse, JsonError> parse_reply(std::string_view t) {
  return parse_capability_reply(t);
}
template <>
Result<CallCompatibilityResponse, JsonError> parse_reply(std::string_view t) {
  return parse_compatibility_reply(t);
}
template <>
Result<GrantResponse, JsonError> parse_reply(std::string_view t) {
  return parse_grant_reply(t);
}
template <>
Result<TurnResponse, JsonError> parse_reply(std::string_view t) {
  return parse_turn_reply(t);
}

}  // namespace

// Overwrites the grant before its memory is given back; the TURN reply does the same for its
// password.
GrantResponse::~GrantResponse() { wipe_string(grant); }
TurnResponse::~TurnResponse() { wipe_string(password); }

Result<CallCapabilityResponse, JsonError> parse_capability_reply(std::string_view text) {
  TALVIR_TRY(v, reply_object(text));
  CallCapabilityResponse r;
  // The table has a single entry, so the index is ignored.
  TALVIR_TRY_VOID(
      kStoredReader.fields(v, kCapabilityFields, [&](size_t, const JsonValue& x) -> Result<void, JsonError> {
        TALVIR_TRY(b, kStoredReader.boolean(x));
        r.accepted = b;
        return {};
      }));
  return r;
}

Result<CallCompatibilityResponse, JsonError> parse_compatibility_reply(std::string_view text) {
  TALVIR_TRY(v, reply_object(text));
  CallCompatibilityResponse r;
  TALVIR_TRY_VOID(
      kStoredReader.fields(v, kCompatibilityFields, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
        // Index 0 is the verdict and index 1 the list of peers, each element of which goes through
        // read_peer.
        if (i == 0) {
          TALVIR_TRY(b, kStoredReader.boolean(x));
          r.compatible = b;
        } else {
          TALVIR_TRY(list, kStoredReader.sequence(x, read_peer));
          r.peers = std::move(list);
        }
        return {};
      }));
  return r;
}

Result<GrantResponse, JsonError> parse_grant_reply(std::string_view text) {
  TALVIR_TRY(v, reply_object(text));
  GrantResponse r;
  TALVIR_TRY_VOID(kStoredReader.fields(v, kGrantFields, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    // Index 0 is the only text; the other two are numbers and share one read, with the index
    // choosing the member it lands in.
    if (i == 0) {
      TALVIR_TRY(s, kStoredReader.string(x));
      r.grant = std::move(s);
    } else {
      TALVIR_TRY(n, kStoredReader.u64(x));
      (i == 1 ? r.expires_at : r.server_now) = n;
    }
    return {};
  }));
  return r;
}

Result<TurnResponse, JsonError> parse_turn_reply(std::string_view text) {
  TALVIR_TRY(v, reply_object(text));
  TurnResponse r;
  TALVIR_TRY_VOID(kStoredReader.fields(v, kTurnFields, [&](size_t i, const JsonValue& x) -> Result<void, JsonError> {
    // Cases follow the order of kTurnFields, and the default is its last entry, the server's time.
    switch (i) {
      case 0: {
        TALVIR_TRY(u, kStoredReader.sequence(x, read_string));
        r.urls = std::move(u);
        break;
      }
      case 1: {
        TALVIR_TRY(s, kStoredReader.string(x));
        r.username = std::move(s);
        break;
      }
      case 2: {
        TALVIR_TRY(s, kStoredReader.string(x));
        r.password = std::move(s);
        break;
      }
      case 3: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        r.expires_at = n;
        break;
      }
      default: {
        TALVIR_TRY(n, kStoredReader.u64(x));
        r.server_now = n;
        break;
      }
    }
    return {};
  }));
  return r;
}

// Posts body_json to base followed by path, with no separator added between them. The outcome is
// either a parsed Reply or one RelayError, and a failure is recorded once, just before the return.
template <class Reply>
Result<Reply, RelayError> call_service_post(std::string_view base, std::string_view token, std::string_view path,
                                            std::string_view body_json, Millis timeout) {
  net::HttpRequest req;
  req.method = "POST";
  req.url.reserve(base.size() + path.size());
  req.url.append(base).append(path);
  req.timeout = timeout;
  net::set_bearer(req, token);
  req.headers.push_back({"Content-Type", "application/json"});
  // This is a view and not a copy, so the caller's text has to stay alive until send returns.
  req.body = ByteView(reinterpret_cast<const uint8_t*>(body_json.data()), body_json.size());
  auto out = net::HttpClient::relay().send(req);
  // The header holds a copy of the token. It is wiped right after the send, whether or not that
  // succeeded.
  for (auto& h : req.headers)
    if (h.name == "Authorization") wipe_string(h.value);

  // The starting value stands for a reply that arrived but cannot be used: an incomplete body or
  // one that does not parse ends up as a protocol error.
  Result<Reply, RelayError> result = err(RelayError::protocol());
  // The status is read only when a response exists. Anything below 400 goes on to the parser, so a
  // redirect page that is not JSON becomes a protocol error too.
  if (!out.ok() || out->status >= 400) {
    result = err(net::relay_error_of_response(out));
  } else {
    std::string_view text(reinterpret_cast<const char*>(out->body.data()), out->body.size());
    // A body that was cut off is not parsed at all, even if the part that arrived happens to be
    // valid JSON.
    if (out->body_state == net::BodyState::Complete) {
      auto parsed = parse_reply<Reply>(text);
      // The result must own its strings by now, because the body that text points into is
      // overwritten next.
      if (parsed.ok()) result = std::move(parsed).value();
    }
  }
  // The reply body may hold a grant or a TURN password.
  if (out.ok()) secure_wipe(out->body);
  // Comes after both kinds of failure, so HTTP errors and unusable replies are recorded in the
  // same way.
  if (!result.ok()) record_failure(result.error());
  return result;
}

// The template body is visible only in this source file, so other callers can link against just
// the reply types instantiated here.
template Result<CallCapabilityResponse, RelayError> call_service_post<CallCapabilityResponse>(std::string_view,
                                                                                              std::string_view,
                                                                                              std::string_view,
                                                                                              std::string_view, Millis);
template Result<CallCompatibilityResponse, RelayError> call_service_post<CallCompatibilityResponse>(
    std::string_view, std::string_view, std::string_view, std::string_view, Millis);
template Result<GrantResponse, RelayError> call_service_post<GrantResponse>(std::string_view, std::string_view,
                                                                            std::string_view, std::string_view, Millis);
template Result<TurnResponse, RelayError> call_service_post<TurnResponse>(std::string_view, std::string_view,
                                                                          std::string_view, std::string_view, Millis);

uint64_t now_unix_ms(const Clock& clock) {
  int64_t ms = clock.wall_ms();
  // A time before 1970 becomes the largest value, which makes every deadline look past.
  // now_unix_secs answers 0 in the same case, so the two are not interchangeable.
  if (ms < 0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(ms);
}

uint64_t now_unix_secs(const Clock& clock) {
  int64_t ms = clock.wall_ms();
  // Division drops the fraction: 1999 ms is second 1.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms / 1000);
}

Result<Millis, RelayError> call_request_timeout(uint64_t deadline_unix_ms, const Clock& clock) {
  uint64_t now = now_unix_ms(clock);
  // A deadline equal to the current time has already passed, so a timeout that is returned covers
  // at least 1 ms.
  if (now == std::numeric_limits<uint64_t>::max() || now >= deadline_unix_ms) return err(RelayError::gone());
  uint64_t left = deadline_unix_ms - now;
  // The smaller of the time left and the cap. With a deadline of 10000 and a clock at 9400, the
  // request gets at most 600 ms. The minimum is taken before the cast, so a far deadline cannot
  // overflow the signed type.
  return Millis(static_cast<int64_t>(std::min<uint64_t>(left, kCallRequestCap.count())));
}

// Gives the milliseconds a grant still has. Both times come from the server, so the device's own
// wall clock plays no part; only the elapsed time is measured locally. For expires_at 1000,
// server_now 940 and 1500 ms elapsed, 60 s become 60000 ms and 58500 remain.
std::optional<uint64_t> grant_ttl_ms(uint64_t expires_at, uint64_t server_now, Millis elapsed) {
  // Must come before the subtraction, which would wrap to a huge lifetime on unsigned values.
  if (expires_at < server_now) return std::nullopt;
  uint64_t d = expires_at - server_now;
  // A lifetime above the maximum is refused, not shortened, and the bound is applied before the
  // multiplication by 1000.
  if (d == 0 || d > kMaxGrantSecs) return std::nullopt;
  uint64_t total = d * 1000;
  uint64_t used = elapsed.count() < 0 ? 0 : static_cast<uint64_t>(elapsed.count());
  // A grant used up to the last millisecond yields nothing, so callers never receive a lifetime of
  // 0.
  if (total <= used) return std::nullopt;
  return total - used;
}

Millis elapsed_since(MonoTime start, MonoTime now) {
  // Equal or reversed times count as no time passed, so the result is never negative.
  if (now <= start) return Millis(0);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  // seconds x 1000 + nanoseconds / 10^6 in whole milliseconds
  return Millis(ns / 1'000'000);
}

}  // namespace talvir::core::call
