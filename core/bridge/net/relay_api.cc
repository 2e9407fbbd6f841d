/*
 * Builds the HTTP requests sent to a relay and turns each outcome into a typed result. The mailbox
 * calls (outbox, inbox, ack) read statuses through classify_mailbox_status, while parcels, tokens
 * and mailbox revocation go through classify_relay_status. Handles, capabilities, recipients and
 * keys bound for a path or header are checked before a request is sent, and values from the relay
 * that will be sent back are checked when its reply is read. The inbox and ack calls also exist as
 * a request builder plus a reply reader, so a caller can do the sending. A NetAuth, where given,
 * learns the relay's Date.
 */
#include "core/bridge/net/relay_api.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "base/secret_bytes.h"
#include "core/bridge/net/net_auth.h"
#include "core/bridge/net/trace.h"

namespace talvir::core::net {
namespace {

constexpr Millis kSmallLimit{10000};
// Used where part bytes travel, in put_parcel_part and fetch_parcel_range; the other parcel calls
// carry little data and use kSmallLimit.
constexpr Millis kPartLimit{120000};
constexpr Millis kInboxNowLimit{3000};
// Doubles as a ceiling: fetch_inbox_held and fetch_inbox_plain take the smaller of this and the
// caller's limit, so 60000 becomes 35000 and 5000 stays 5000.
constexpr Millis kInboxPlainLimit{35000};
constexpr Millis kTokenLimit{10000};

constexpr std::string_view kOctet = "application/octet-stream";
constexpr std::string_view kJson = "application/json";
// The relay's reason when a proof's stamp lies too far from its clock.
constexpr std::string_view kClockRefusal = "issued_at is too far from the relay clock";

// Joins the two pieces as they are, adding no slash and escaping nothing, so `path` must start
// with its own slash and anything put into it must already be fit for a URL.
std::string path_of(std::string_view base, std::string_view path) {
  std::string url;
  url.reserve(base.size() + path.size());
  url.append(base);
  url.append(path);
  return url;
}

HttpRequest make(std::string method, std::string url, std::optional<Millis> timeout) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.timeout = timeout;
  // The longest set comes from mailbox_post with a delivery key: Authorization, X-Talvir-Op,
  // recipient, delivery key and Content-Type make five.
  r.headers.reserve(5);  // every endpoint's headers, in one allocation
  return r;
}

// Appends without looking for an earlier header of the same name, so adding a name twice leaves
// two entries.
void add(HttpRequest& r, std::string_view name, std::string_view value) {
  r.headers.push_back({std::string(name), std::string(value)});
}

std::optional<std::string_view> retry_after(const HttpReply& r) { return r.header("retry-after"); }

// An outcome of HttpClient::send as a RelayError for a refused request.
RelayError refusal(HttpFailure f) {
  // A refused header would be refused again with the same values, so it becomes a rejection; every
  // other failure, a refused URL included, is reported as a transport error.
  return f == HttpFailure::RefusedHeader ? RelayError::rejected() : RelayError::transport();
}

// The view points into r.body, so it must not be used after that body is moved out or wiped.
std::string_view body_text(const HttpReply& r) {
  return std::string_view(reinterpret_cast<const char*>(r.body.data()), r.body.size());
}

// Common mapping of the endpoints with one success status: `on_success`
// reads the reply; other statuses below 400 give `other_low`.
template <class T, class F>
Result<T, RelayError> single_status(const Result<HttpReply, HttpFailure>& out, uint16_t success, RelayError other_low,
                                    F&& on_success) {
  if (!out.ok()) return err(refusal(out.error()));
  const HttpReply& r = out.value();
  // Tested before the success status, so an error status never reaches on_success, and its
  // Retry-After is handed to the classifier.
  if (r.status >= 400) return err(classify_relay_status(r.status, retry_after(r)));
  // on_success can still fail the call, for example when the body is incomplete or does not parse.
  if (r.status == success) return on_success(r);
  // A 200 from an endpoint whose success status is 204 ends here, as would a 302.
  return err(other_low);
}

// Passes the result through unchanged and marks the span only on failure. Early returns go through
// it too, so a request rejected before sending still shows up in the trace.
template <class T>
Result<T, RelayError> reported(RelaySpan& span, Result<T, RelayError> r) {
  if (!r.ok()) span.fail(r.error());
  return r;
}

Result<void, RelayError> void_ok(const HttpReply&) { return {}; }

bool parcel_args_ok(std::string_view handle, std::string_view cap) {
  return parcel_handle_ok(handle) && parcel_capability_ok(cap);
}

// Shared path of the parcel calls that expect a 204 and no reply body. Callers format the handle
// into `url` before it is checked here, which is fine because nothing is sent until the check
// passes.
Result<void, RelayError> parcel_void(std::string_view stage, std::string method, std::string url, Millis limit,
                                     std::string_view token, std::string_view handle, std::string_view cap,
                                     ByteView body) {
  RelaySpan span(stage);
  if (!parcel_args_ok(handle, cap)) return reported<void>(span, err(RelayError::rejected()));
  HttpRequest req = make(std::move(method), std::move(url), limit);
  set_bearer(req, token);
  add(req, "X-TALVIR-Parcel-Cap", cap);
  req.body = body;
  auto out = HttpClient::relay().send(req);
  return reported<void>(span, single_status<void>(out, 204, RelayError::protocol(), void_ok));
}

// `delivery_key` is a pointer so that null can mean "send no such header". It opens no span;
// post_outbox and post_outbox_delivery each wrap it in their own.
Result<void, RelayError> mailbox_post(std::string_view base, std::string_view token, std::string_view recipient,
                                      const std::string_view* delivery_key, ByteView frame, Millis limit) {
  if (!header_value_ok(recipient) || (delivery_key && !header_value_ok(*delivery_key)))
    return err(RelayError::rejected());
  HttpRequest req = make("POST", path_of(base, "/outbox"), limit);
  set_bearer(req, token);
  add(req, "X-TALVIR-Recipient", recipient);
  if (delivery_key) add(req, "X-TALVIR-Delivery-Key", *delivery_key);
  add(req, "Content-Type", kOctet);
  req.body = frame;
  auto out = HttpClient::relay().send(req);
  if (!out.ok()) return err(refusal(out.error()));
  // Only 202 counts as delivered. Statuses without a case of their own, a plain 200 among them,
  // fall to the default and are rejected.
  MailboxStatus s = classify_mailbox_status(out->status, retry_after(*out));
  switch (s.kind) {
    case MailboxStatusKind::Accepted202: return {};
    case MailboxStatusKind::Unauthorized401: return err(RelayError::mailbox_unauthorized());
    case MailboxStatusKind::Gone410: return err(RelayError::gone());
    case MailboxStatusKind::TooMany429:
    case MailboxStatusKind::Unavailable503: return err(RelayError::retry(s.delay_secs));
    // Unlike 429 and 503, this retry carries no delay from the reply.
    case MailboxStatusKind::InsufficientStorage507: return err(RelayError::retry());
    default: return err(RelayError::rejected());
  }
}

InboxFetch inbox_kind(InboxFetchKind k) {
  InboxFetch f;
  f.kind = k;
  return f;
}

// An empty inbox is a normal answer. All other kinds, including Retry, Gone and Unauthorized, are
// traced as the same network failure, so the exact kind is found only in the returned value.
InboxFetch reported_inbox(RelaySpan& span, InboxFetch f) {
  if (f.kind != InboxFetchKind::Items && f.kind != InboxFetchKind::Empty)
    span.report(FailureClass::Network, FailureReason::Transport);
  return f;
}

// Narrows a fetch to body or no body. For any other kind `b` stays as constructed, which drops the
// reason and the retry delay; callers that need those must use a function returning InboxFetch.
InboxBody to_body(InboxFetch f) {
  InboxBody b;
  if (f.kind == InboxFetchKind::Items) {
    b.kind = InboxBodyKind::Body;
    b.body = std::move(f.body);
    b.ack = std::move(f.ack);
  } else if (f.kind == InboxFetchKind::Empty) {
    b.kind = InboxBodyKind::NoBody;
  }
  return b;
}

}  // namespace

// The handle is placed in URLs unescaped, so it has to be usable as a single path segment.
bool parcel_handle_ok(std::string_view s) { return path_segment_ok(s); }

// The capability travels as the X-TALVIR-Parcel-Cap value; an empty one is turned down here
// explicitly.
bool parcel_capability_ok(std::string_view capability) { return !capability.empty() && header_value_ok(capability); }

// Without a current value, or with one that cannot be a header, the request goes out without
// X-Talvir-Op instead of failing.
void set_op_header(HttpRequest& req) {
  if (auto v = current_op_header_value(); v && header_value_ok(*v)) add(req, "X-Talvir-Op", *v);
}

// Also adds the op header, so code that calls this must not call set_op_header as well or the
// header would appear twice. Requests without a bearer token call set_op_header directly.
void set_bearer(HttpRequest& req, std::string_view token) {
  add(req, "Authorization", std::string("Bearer ").append(token));
  set_op_header(req);
}

// Looks only at the failure or status, so it is meant for outcomes already known to be
// unsuccessful.
RelayError relay_error_of_response(const Result<HttpReply, HttpFailure>& outcome) {
  if (!outcome.ok()) return refusal(outcome.error());
  return classify_relay_status(outcome->status, retry_after(*outcome));
}

Result<void, RelayError> post_outbox(std::string_view base, std::string_view token, std::string_view recipient,
                                     ByteView frame) {
  RelaySpan span("relay_outbox_send");
  return reported<void>(span, mailbox_post(base, token, recipient, nullptr, frame, kSmallLimit));
}

Result<void, RelayError> post_outbox_delivery(std::string_view base, std::string_view token, std::string_view recipient,
                                              std::string_view delivery_key, ByteView frame, Millis limit) {
  RelaySpan span("call_signal_send");
  auto r = mailbox_post(base, token, recipient, &delivery_key, frame, limit);
  // Success is reported explicitly here, whereas post_outbox leaves its span unmarked when the
  // send succeeds.
  if (r.ok()) span.report(FailureClass::Ok, FailureReason::None);
  return reported<void>(span, std::move(r));
}

// Takes the reply by mutable reference because the Items case moves the body out of it; the
// reply's body must not be read afterwards.
InboxFetch read_inbox_reply(HttpReply& r) {
  MailboxStatus s = classify_mailbox_status(r.status, retry_after(r));
  switch (s.kind) {
    case MailboxStatusKind::Ok200: {
      InboxFetch f;
      if (auto ack = r.header("x-talvir-ack")) {
        // The cursor goes back to the relay as a header value.
        if (!header_value_ok(*ack)) return inbox_kind(InboxFetchKind::Unexpected);
        f.ack = std::string(*ack);
      }
      // Returning a new InboxFetch also discards the cursor already stored in `f`, so a caller
      // never gets an acknowledgement value for a batch that did not arrive whole.
      if (r.body_state != BodyState::Complete) return inbox_kind(InboxFetchKind::Unexpected);
      f.kind = InboxFetchKind::Items;
      f.body = std::move(r.body);
      return f;
    }
    case MailboxStatusKind::NoContent204: return inbox_kind(InboxFetchKind::Empty);
    case MailboxStatusKind::Unauthorized401: return inbox_kind(InboxFetchKind::Unauthorized);
    case MailboxStatusKind::Gone410: return inbox_kind(InboxFetchKind::Gone);
    case MailboxStatusKind::TooMany429:
    case MailboxStatusKind::Unavailable503: {
      InboxFetch f = inbox_kind(InboxFetchKind::Retry);
      f.delay_secs = s.delay_secs;
      return f;
    }
    // Retry as well, but delay_secs keeps its initial value because no delay is taken from the
    // reply.
    case MailboxStatusKind::InsufficientStorage507: return inbox_kind(InboxFetchKind::Retry);
    default: return inbox_kind(InboxFetchKind::Unexpected);
  }
}

namespace {
HttpRequest inbox_request(std::string_view base, std::string_view token, std::optional<uint64_t> wait_secs,
                          Millis limit) {
  // Zero and nullopt differ: 0 asks for "/inbox?wait=0", while nullopt asks for plain "/inbox" and
  // leaves the waiting to the relay.
  std::string url = wait_secs ? path_of(base, fmt::format("/inbox?wait={}", *wait_secs)) : path_of(base, "/inbox");
  HttpRequest req = make("GET", std::move(url), limit);
  set_bearer(req, token);
  req.max_body = kMaxInboxBody;
  return req;
}
}  // namespace

InboxFetch fetch_inbox(NetAuth* auth, std::string_view base, std::string_view token, std::optional<uint64_t> wait_secs,
                       Millis limit) {
  auto out = HttpClient::relay().send(inbox_request(base, token, wait_secs, limit));
  if (!out.ok()) return inbox_kind(InboxFetchKind::Transport);
  HttpReply& r = out.value();
  // Recorded before the status is looked at, so a refused fetch still supplies a date. A missing
  // or unreadable Date is passed on as nullopt, not skipped.
  if (auto* a = auth) {
    auto date = r.header("date");
    a->record_server_date(base, date ? parse_http_date(*date) : std::nullopt);
  }
  return read_inbox_reply(r);
}

InboxFetch fetch_inbox_now(std::string_view base, std::string_view token) {
  RelaySpan span("relay_inbox_fetch");
  return reported_inbox(span, fetch_inbox(nullptr, base, token, 0, kInboxNowLimit));
}

// First half of fetch_inbox_now for callers that send the request themselves; the outcome then
// belongs in inbox_now_result, which maps and traces it the same way.
HttpRequest inbox_now_request(std::string_view base, std::string_view token) {
  return inbox_request(base, token, 0, kInboxNowLimit);
}

InboxFetch inbox_now_result(Result<HttpReply, HttpFailure> out) {
  // The span opens only once the outcome is in hand, so it does not cover the sending.
  RelaySpan span("relay_inbox_fetch");
  if (!out.ok()) return reported_inbox(span, inbox_kind(InboxFetchKind::Transport));
  return reported_inbox(span, read_inbox_reply(out.value()));
}

InboxFetch fetch_inbox_wait(std::string_view base, std::string_view token, uint64_t wait_secs, Millis limit) {
  RelaySpan span("relay_inbox_fetch");
  return reported_inbox(span, fetch_inbox(nullptr, base, token, wait_secs, limit));
}

// Passes its NetAuth on, so the relay's Date is recorded; fetch_inbox_plain returns the same type
// but records nothing.
InboxBody fetch_inbox_once(NetAuth& auth, std::string_view base, std::string_view token) {
  RelaySpan span("relay_inbox_fetch");
  return to_body(reported_inbox(span, fetch_inbox(&auth, base, token, std::nullopt, kInboxPlainLimit)));
}

InboxFetch fetch_inbox_held(NetAuth* auth, std::string_view base, std::string_view token, Millis limit) {
  RelaySpan span("relay_inbox_fetch");
  return reported_inbox(span, fetch_inbox(auth, base, token, std::nullopt, std::min(limit, kInboxPlainLimit)));
}

InboxBody fetch_inbox_plain(std::string_view base, std::string_view token, Millis limit) {
  RelaySpan span("relay_inbox_fetch");
  return to_body(
      reported_inbox(span, fetch_inbox(nullptr, base, token, std::nullopt, std::min(limit, kInboxPlainLimit))));
}

std::optional<HttpRequest> ack_request(std::string_view base, std::string_view token, ByteView ack,
                                       std::optional<std::string_view> cursor) {
  // A cursor that cannot be sent can never succeed: drop it rather than retry.
  if (cursor && !header_value_ok(*cursor)) return std::nullopt;
  HttpRequest req = make("POST", path_of(base, "/ack"), kSmallLimit);
  set_bearer(req, token);
  add(req, "Content-Type", kOctet);
  if (cursor) add(req, "x-talvir-ack", *cursor);
  req.body = ack;
  return req;
}

// Returns true when the ack should be sent again, not when it succeeded. False covers both a
// finished ack and one that is given up, including a cursor that cannot be a header value.
bool post_ack(std::string_view base, std::string_view token, ByteView ack, std::optional<std::string_view> cursor) {
  auto req = ack_request(base, token, ack, cursor);
  return req && ack_must_retry(HttpClient::relay().send(*req));
}

bool ack_must_retry(const Result<HttpReply, HttpFailure>& out) {
  // A refused header stays refused, so that ack is dropped; transport failures and refused URLs
  // are tried again.
  if (!out.ok()) return out.error() == HttpFailure::Transport || out.error() == HttpFailure::RefusedUrl;
  // Only the kind is used here, so Retry-After is not passed in. Other statuses, such as 401, 410
  // or 507, end the attempts just as success does.
  MailboxStatus s = classify_mailbox_status(out->status, std::nullopt);
  return s.kind == MailboxStatusKind::TooMany429 || s.kind == MailboxStatusKind::Unavailable503;
}

// Expects exactly five non-empty comma-separated fields, the second a decimal number, as in
// "h,1700,a,b,c". Whitespace is trimmed around the whole text but not around each field. Whether
// the strings are fit for paths and headers is checked by create_parcel, not here.
Result<ParcelCreated, RelayError> parse_parcel_created(std::string_view text) {
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ws(text.back())) text.remove_suffix(1);
  std::vector<std::string_view> f;
  size_t i = 0;
  while (true) {
    size_t j = text.find(',', i);
    f.push_back(text.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  // An empty text yields one empty field and a trailing comma yields a sixth, so both fail.
  if (f.size() != 5) return err(RelayError::protocol());
  for (auto s : f)
    if (s.empty()) return err(RelayError::protocol());
  auto expires = parse_decimal_u64(f[1]);
  if (!expires) return err(RelayError::protocol());
  return ParcelCreated{std::string(f[0]), std::string(f[2]), std::string(f[3]), std::string(f[4]), *expires};
}

// Whitespace around numbers and empty pieces are skipped, so "1, 2,,3" gives 1, 2, 3 and an empty
// text gives an empty list. Order and duplicates are kept as sent; one piece that is not a number
// fails the whole list.
Result<std::vector<uint64_t>, RelayError> parse_parts_list(std::string_view text) {
  std::vector<uint64_t> out;
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  size_t i = 0;
  // The bound includes text.size() so that a piece after a trailing comma is still visited; substr
  // accepts that position and returns an empty view. The last piece sets i to size + 1, which ends
  // the loop.
  while (i <= text.size()) {
    size_t j = text.find(',', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view p = text.substr(i, j - i);
    while (!p.empty() && is_ws(p.front())) p.remove_prefix(1);
    while (!p.empty() && is_ws(p.back())) p.remove_suffix(1);
    if (!p.empty()) {
      auto v = parse_decimal_u64(p);
      if (!v) return err(RelayError::protocol());
      out.push_back(*v);
    }
    i = j + 1;
  }
  return out;
}

Result<ParcelCreated, RelayError> create_parcel(std::string_view base, std::string_view token,
                                                std::string_view creation_key, uint64_t parts, uint64_t part_size,
                                                uint64_t last_part_size) {
  RelaySpan span("parcel_open");
  if (!header_value_ok(creation_key)) return reported<ParcelCreated>(span, err(RelayError::rejected()));
  HttpRequest req = make("POST", path_of(base, "/parcel"), kSmallLimit);
  set_bearer(req, token);
  add(req, "X-TALVIR-Parcel-Creation", creation_key);
  // The sizes go as plain comma-separated decimals: 3, 1000 and 200 become "3,1000,200".
  std::string body = fmt::format("{},{},{}", parts, part_size, last_part_size);
  req.body = as_bytes(body);
  auto out = HttpClient::relay().send(req);
  return reported<ParcelCreated>(
      span, single_status<ParcelCreated>(
                out, 201, RelayError::protocol(), [](const HttpReply& r) -> Result<ParcelCreated, RelayError> {
                  // A text cut inside its last field would still split into five fields and pass
                  // with a shortened value.
                  if (r.body_state != BodyState::Complete) return err(RelayError::protocol());
                  auto c = parse_parcel_created(body_text(r));
                  // Handles and capabilities go back into paths and headers.
                  if (c.ok() && (!parcel_handle_ok(c->handle) || !parcel_capability_ok(c->upload) ||
                                 !parcel_capability_ok(c->download) || !parcel_capability_ok(c->revoke)))
                    return err(RelayError::protocol());
                  return c;
                }));
}

Result<void, RelayError> put_parcel_part(std::string_view base, std::string_view token, std::string_view handle,
                                         std::string_view cap, uint64_t part, ByteView bytes) {
  return parcel_void("parcel_put_part", "PUT", path_of(base, fmt::format("/parcel/{}/part/{}", handle, part)),
                     kPartLimit, token, handle, cap, bytes);
}

Result<void, RelayError> commit_parcel(std::string_view base, std::string_view token, std::string_view handle,
                                       std::string_view cap) {
  return parcel_void("parcel_commit", "POST", path_of(base, fmt::format("/parcel/{}/commit", handle)), kSmallLimit,
                     token, handle, cap, {});
}

// Traced under the same stage name as commit_parcel; only the URL tells the two calls apart.
Result<void, RelayError> complete_parcel(std::string_view base, std::string_view token, std::string_view handle,
                                         std::string_view cap) {
  return parcel_void("parcel_commit", "POST", path_of(base, fmt::format("/parcel/{}/complete", handle)), kSmallLimit,
                     token, handle, cap, {});
}

Result<void, RelayError> revoke_parcel(std::string_view base, std::string_view token, std::string_view handle,
                                       std::string_view cap) {
  return parcel_void("parcel_revocation", "POST", path_of(base, fmt::format("/parcel/{}/revoke", handle)), kSmallLimit,
                     token, handle, cap, {});
}

Result<Bytes, RelayError> fetch_parcel_range(std::string_view base, std::string_view token, std::string_view handle,
                                             std::string_view cap, uint64_t start, uint64_t length) {
  RelaySpan span("parcel_fetch");
  // An empty or wrapping range has no valid Range header.
  if (length == 0 || length > kMaxRangeLength || start > UINT64_MAX - (length - 1) || !parcel_args_ok(handle, cap))
    return reported<Bytes>(span, err(RelayError::rejected()));
  HttpRequest req = make("GET", path_of(base, fmt::format("/parcel/{}", handle)), kPartLimit);
  set_bearer(req, token);
  add(req, "X-TALVIR-Parcel-Cap", cap);
  // Both ends are inclusive: start 100 and length 50 give "bytes=100-149". At the highest start
  // allowed, start + length wraps to 0 and the subtraction brings it back to UINT64_MAX, which
  // unsigned arithmetic permits.
  add(req, "Range", fmt::format("bytes={}-{}", start, start + length - 1));
  // A relay that sends more than was asked for is cut off at this size and reported as TooLarge.
  req.max_body = static_cast<size_t>(length);
  req.reserve = static_cast<size_t>(length);
  auto out = HttpClient::relay().send(req);
  if (!out.ok()) return reported<Bytes>(span, err(refusal(out.error())));
  HttpReply& r = out.value();
  if (r.status >= 400) return reported<Bytes>(span, err(classify_relay_status(r.status, retry_after(r))));
  if (r.status != 200 && r.status != 206) return reported<Bytes>(span, err(RelayError::protocol()));
  // Tested before the length, because a broken transfer is usually short too and would otherwise
  // be reported as a protocol error.
  if (r.body_state == BodyState::Broken) return reported<Bytes>(span, err(RelayError::transport()));
  if (r.body_state == BodyState::TooLarge || r.body.size() != length)
    return reported<Bytes>(span, err(RelayError::protocol()));
  return std::move(r.body);
}

Result<std::vector<uint64_t>, RelayError> list_parcel_parts(std::string_view base, std::string_view token,
                                                            std::string_view handle, std::string_view cap) {
  RelaySpan span("parcel_fetch");
  if (!parcel_args_ok(handle, cap)) return reported<std::vector<uint64_t>>(span, err(RelayError::rejected()));
  HttpRequest req = make("GET", path_of(base, fmt::format("/parcel/{}/parts", handle)), kSmallLimit);
  set_bearer(req, token);
  add(req, "X-TALVIR-Parcel-Cap", cap);
  auto out = HttpClient::relay().send(req);
  return reported<std::vector<uint64_t>>(
      span, single_status<std::vector<uint64_t>>(out, 200, RelayError::protocol(),
                                                 [](const HttpReply& r) -> Result<std::vector<uint64_t>, RelayError> {
                                                   // A cut list could still parse: "1,2,13" broken off
                                                   // after "1,2,1" would name a different part.
                                                   if (r.body_state != BodyState::Complete)
                                                     return err(RelayError::protocol());
                                                   return parse_parts_list(body_text(r));
                                                 }));
}

std::string revocation_body(const MailboxRevocation& rev) {
  JsonWriter w(256);
  w.begin_object()
      .field("handle", rev.mailbox)
      .field("public_key", base64_encode(rev.public_key))
      .field("signature", base64_encode(rev.signature))
      .end_object();
  return w.take();
}

// Writes one complete object into a writer owned by the caller, so the proof can be the whole
// body, as in token_request_body, or a value inside a larger document.
void write_proof(JsonWriter& w, const MailboxProof& proof) {
  w.begin_object()
      .field("handle", proof.mailbox)
      .field("issued_at", proof.stamp)
      .field("public_key", base64_encode(proof.public_key))
      .field("signature", base64_encode(proof.signature))
      .end_object();
}

std::string token_request_body(const MailboxProof& proof) {
  JsonWriter w(256);
  write_proof(w, proof);
  return w.take();
}

// Sends no bearer token; the request rests on the public key and signature in its body.
Result<void, RelayError> revoke_mailbox(std::string_view base, const MailboxRevocation& rev) {
  RelaySpan span("mailbox_revocation");
  HttpRequest req = make("POST", path_of(base, "/mailbox/revoke"), kSmallLimit);
  add(req, "Content-Type", kJson);
  set_op_header(req);
  std::string body = revocation_body(rev);
  req.body = as_bytes(body);
  auto out = HttpClient::relay().send(req);
  return reported<void>(span, single_status<void>(out, 204, RelayError::rejected(), void_ok));
}

Result<TokenResponse, RelayError> parse_token_reply(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, which the next line tests
  // for.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return err(RelayError::rejected());
  auto t = j.find("token");
  if (t == j.end() || !t->is_string()) return err(RelayError::rejected());
  TokenResponse out;
  out.token = t->get<std::string>();
  // The token is sent back as a header value.
  if (!header_value_ok(out.token)) {
    secure_wipe(out.token.data(), out.token.size());
    return err(RelayError::rejected());
  }
  // get<std::string>() made a copy, so the string still held by the parsed document is overwritten
  // separately.
  secure_wipe(t->get_ref<std::string&>().data(), t->get_ref<std::string&>().size());
  auto e = j.find("expires_in");
  if (e != j.end()) {
    // Tested first because is_number_integer() is also true for unsigned numbers. 5000000000 is
    // capped to 3153600000 seconds. An absent, negative, fractional or non-numeric expires_in
    // leaves the field as constructed and the token is still accepted.
    if (e->is_number_unsigned()) {
      uint64_t v = e->get<uint64_t>();
      // Durations beyond a century are treated as a century.
      out.expires_in = std::chrono::seconds(std::min<uint64_t>(v, 100ull * 365 * 86400));
    } else if (e->is_number_integer() && e->get<int64_t>() >= 0) {
      out.expires_in = std::chrono::seconds(e->get<int64_t>());
    }
  }
  return out;
}

Result<TokenResponse, RelayError> request_relay_token(NetAuth& auth, std::string_view base, const MailboxProof* proof,
                                                      Millis limit) {
  RelaySpan span("auth_token");
  HttpRequest req = make("POST", path_of(base, "/auth/token"), limit);
  add(req, "Content-Type", kJson);
  set_op_header(req);
  std::string body = proof ? token_request_body(*proof) : std::string();
  req.body = as_bytes(body);
  auto out = HttpClient::relay().send(req);
  // A refusal's date counts too: a proof refused for its stamp is stamped
  // from the relay's clock the next time.
  if (out.ok()) {
    auto date = out.value().header("date");
    auth.record_server_date(base, date ? parse_http_date(*date) : std::nullopt);
  }
  auto result = single_status<TokenResponse>(out, 200, RelayError::rejected(),
                                             [&](const HttpReply& r) -> Result<TokenResponse, RelayError> {
                                               if (r.body_state != BodyState::Complete)
                                                 return err(RelayError::rejected());
                                               return parse_token_reply(body_text(r));
                                             });
  if (result.ok()) {
    // The clock note changes only on a clear answer: a token clears it, and a 401 to a proof sets
    // it according to the reason in the body. Transport failures, other statuses and a 401 without
    // a proof leave it alone.
    auth.note_token_clock(false);
  } else if (out.ok() && out.value().status == 401 && proof) {
    auth.note_token_clock(body_text(out.value()).find(kClockRefusal) != std::string_view::npos);
  }
  // Must stay after both the parsing and the search for the clock reason, since both read this
  // body.
  if (out.ok()) secure_wipe(out.value().body);
  return reported<TokenResponse>(span, std::move(result));
}

Result<TokenResponse, RelayError> fetch_mailbox_token(NetAuth& auth, std::string_view base, const MailboxProof* proof) {
  return request_relay_token(auth, base, proof, kTokenLimit);
}

// Asks for a token without a proof and discards it; the point is to see whether the relay really
// issues one. A 200 without a JSON token, or an answer such as 404, therefore counts as
// Unreachable even though something replied.
ProbeOutcome probe_relay(std::string_view base) {
  RelaySpan span("relay_health_probe");
  HttpRequest req = make("POST", path_of(base, "/auth/token"), std::nullopt);
  add(req, "Content-Type", kJson);
  set_op_header(req);
  auto out = HttpClient::probe().send(req);
  ProbeOutcome o{ProbeKind::Unreachable, 0};
  if (out.ok()) {
    const HttpReply& r = out.value();
    if (r.status == 200 && r.body_state == BodyState::Complete) {
      auto j = nlohmann::json::parse(body_text(r), nullptr, false);
      if (!j.is_discarded() && j.is_object()) {
        auto t = j.find("token");
        if (t != j.end() && t->is_string()) o = ProbeOutcome{ProbeKind::Reachable, 0};
      }
    } else if (r.status == 429 || r.status == 503) {
      // A missing or unreadable Retry-After gives a delay of 0.
      o = ProbeOutcome{ProbeKind::RetryAfter, parse_retry_after(retry_after(r)).value_or(0)};
    }
    // The reply may hold a live token, so its bytes are cleared once the outcome is decided.
    secure_wipe(out.value().body);
  }
  if (o.kind == ProbeKind::Unreachable) span.report(FailureClass::Network, FailureReason::Transport);
  if (o.kind == ProbeKind::RetryAfter) span.report(FailureClass::Network, FailureReason::RetryLater);
  return o;
}

}  // namespace talvir::core::net
