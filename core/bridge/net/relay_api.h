#pragma once
// One function per relay endpoint. Each builds one request on the shared
// blocking client, waits for the reply and turns it into a result value; none
// retries by itself. Every endpoint but post_ack and fetch_inbox runs in a
// failure-report span of its own stage and reports its failures there.
//
// Values that go into headers or paths and come from peers or the relay
// (handles, capabilities, keys, cursors) are refused with Rejected before
// any request when they hold control characters (or, for path segments,
// anything outside the URL-unreserved set; capabilities must not be empty).
// A base URL the client refuses (see http/client.h) gives Transport, so that
// the work is kept.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "base/result.h"
#include "core/bridge/net/mailbox_proof.h"
#include "core/bridge/net/status.h"
#include "http/client.h"

namespace talvir::core::net {

using http::BodyState;
using http::check_request_url;
using http::header_value_ok;
using http::HttpClient;
using http::HttpFailure;
using http::HttpHeader;
using http::HttpReply;
using http::HttpRequest;
using http::is_loopback_host;
using http::kSmallReplyLimit;
using http::Millis;
using http::path_segment_ok;
using http::UrlParts;

class NetAuth;

// Reply size limits.
inline constexpr size_t kMaxInboxBody = 16 * 1024 * 1024;
inline constexpr uint64_t kMaxRangeLength = 64 * 1024 * 1024;

struct ParcelCreated {
  std::string handle;
  std::string upload;
  std::string download;
  std::string revoke;
  uint64_t expires_unix = 0;
  bool operator==(const ParcelCreated&) const = default;
};

struct TokenResponse {
  std::string token;
  std::optional<std::chrono::seconds> expires_in;
};

enum class ProbeKind : uint8_t { Reachable, Unreachable, RetryAfter };
struct ProbeOutcome {
  ProbeKind kind = ProbeKind::Unreachable;
  uint64_t retry_after_secs = 0;  // RetryAfter; 0 when the reply named none
  bool operator==(const ProbeOutcome&) const = default;
};

enum class InboxBodyKind : uint8_t { Body, NoBody, Failed };
struct InboxBody {
  InboxBodyKind kind = InboxBodyKind::Failed;
  Bytes body;
  std::optional<std::string> ack;  // Body: the "x-talvir-ack" cursor, for post_ack
};

// 1 to 512 characters of [A-Za-z0-9._~-], neither "." nor "..": a parcel
// handle goes into the request path and can reach no other endpoint.
bool parcel_handle_ok(std::string_view handle);
// Non-empty and free of control characters: a capability goes into a header
// (an empty one would not be sent at all).
bool parcel_capability_ok(std::string_view capability);

// Request decorators.
void set_op_header(HttpRequest& req);
void set_bearer(HttpRequest& req, std::string_view token);

// A failed request as a relay error: no reply is Transport, a status of 400
// or more goes through classify_relay_status. Call-service requests use it.
RelayError relay_error_of_response(const Result<HttpReply, HttpFailure>& outcome);

Result<void, RelayError> post_outbox(std::string_view base, std::string_view token, std::string_view recipient,
                                     ByteView frame);
Result<void, RelayError> post_outbox_delivery(std::string_view base, std::string_view token, std::string_view recipient,
                                              std::string_view delivery_key, ByteView frame, Millis limit);

// An inbox read's reply as the read judges it: the status, the cursor and
// whether the body came whole (the body is moved out).
InboxFetch read_inbox_reply(HttpReply& r);
// `auth`, when given, records the reply's "Date" as the server clock.
InboxFetch fetch_inbox(NetAuth* auth, std::string_view base, std::string_view token, std::optional<uint64_t> wait_secs,
                       Millis limit);
InboxFetch fetch_inbox_now(std::string_view base, std::string_view token);
// fetch_inbox_now in two halves, for a read under way while the caller
// works: the request, and the judgement of what sending it gave, in the
// read's failure span.
HttpRequest inbox_now_request(std::string_view base, std::string_view token);
InboxFetch inbox_now_result(Result<HttpReply, HttpFailure> out);
InboxFetch fetch_inbox_wait(std::string_view base, std::string_view token, uint64_t wait_secs, Millis limit);
InboxBody fetch_inbox_once(NetAuth& auth, std::string_view base, std::string_view token);
// The read of fetch_inbox_once and fetch_inbox_plain (no "wait", held by the
// relay, at most 35 s or `limit`), with the item's acknowledgement cursor.
InboxFetch fetch_inbox_held(NetAuth* auth, std::string_view base, std::string_view token, Millis limit = Millis(35000));
// `limit` below the usual 35 s: the caller's own deadline comes first.
InboxBody fetch_inbox_plain(std::string_view base, std::string_view token, Millis limit = Millis(35000));

// True when the acknowledgement must be sent again later.
bool post_ack(std::string_view base, std::string_view token, ByteView ack, std::optional<std::string_view> cursor);
// post_ack in two halves, for acknowledgements sent side by side: the
// request (it holds `ack` by view), none when the cursor can never be sent
// (nothing to retry), and what sending it gave, judged as post_ack does.
std::optional<HttpRequest> ack_request(std::string_view base, std::string_view token, ByteView ack,
                                       std::optional<std::string_view> cursor);
bool ack_must_retry(const Result<HttpReply, HttpFailure>& out);

Result<ParcelCreated, RelayError> create_parcel(std::string_view base, std::string_view token,
                                                std::string_view creation_key, uint64_t parts, uint64_t part_size,
                                                uint64_t last_part_size);
Result<void, RelayError> put_parcel_part(std::string_view base, std::string_view token, std::string_view handle,
                                         std::string_view cap, uint64_t part, ByteView bytes);
Result<void, RelayError> commit_parcel(std::string_view base, std::string_view token, std::string_view handle,
                                       std::string_view cap);
Result<void, RelayError> complete_parcel(std::string_view base, std::string_view token, std::string_view handle,
                                         std::string_view cap);
// At least one byte, at most kMaxRangeLength, and no range past 2^64 - 1;
// anything else is Rejected before a request.
Result<Bytes, RelayError> fetch_parcel_range(std::string_view base, std::string_view token, std::string_view handle,
                                             std::string_view cap, uint64_t start, uint64_t length);
Result<std::vector<uint64_t>, RelayError> list_parcel_parts(std::string_view base, std::string_view token,
                                                            std::string_view handle, std::string_view cap);
Result<void, RelayError> revoke_parcel(std::string_view base, std::string_view token, std::string_view handle,
                                       std::string_view cap);

Result<void, RelayError> revoke_mailbox(std::string_view base, const MailboxRevocation& rev);

Result<TokenResponse, RelayError> request_relay_token(NetAuth& auth, std::string_view base, const MailboxProof* proof,
                                                      Millis limit);
// Straight to the token endpoint with 10 s, bypassing the cache.
Result<TokenResponse, RelayError> fetch_mailbox_token(NetAuth& auth, std::string_view base, const MailboxProof* proof);

ProbeOutcome probe_relay(std::string_view base);

// Body parsers, exposed for tests.
Result<ParcelCreated, RelayError> parse_parcel_created(std::string_view text);
Result<std::vector<uint64_t>, RelayError> parse_parts_list(std::string_view text);
Result<TokenResponse, RelayError> parse_token_reply(std::string_view text);
std::string revocation_body(const MailboxRevocation& rev);
std::string token_request_body(const MailboxProof& proof);
// A proof as the token requests carry it, members in ascending key order.
void write_proof(JsonWriter& w, const MailboxProof& proof);

}  // namespace talvir::core::net
