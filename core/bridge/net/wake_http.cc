/*
 * Turns a wake request into one HTTP exchange, and its reply into JSON or an error.
 * wake_http_request builds the request and sends it over the caller's connection; judge_wake_reply
 * then rules on body, status and JSON, in that order, and can also be run on a reply made by hand.
 * A failed send does not reach the judge.
 */
#include "core/bridge/net/wake_http.h"

#include "core/bridge/net/relay_api.h"

namespace talvir::core::net {
namespace {

bool visible_ascii(std::string_view v) {
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7e)) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<uint64_t> wake_retry_after(std::optional<std::string_view> value) {
  if (!value || !visible_ascii(*value)) return std::nullopt;
  std::string_view t = trim_ascii(*value);
  if (t.empty()) return std::nullopt;
  return parse_decimal_u64(t);
}

Result<WakeReply, RelayError> judge_wake_reply(const http::HttpReply& reply) {
  // Goes before the status: a 503 with a broken body is Protocol, and its Retry-After is not read.
  if (reply.body_state != http::BodyState::Complete || reply.body.size() > kWakeReplyLimit)
    return err(RelayError::protocol());
  if (reply.status == 429 || reply.status == 503)
    return err(RelayError::retry(wake_retry_after(reply.header("retry-after"))));
  if (reply.status != 200) return err(classify_wake_status(reply.status));
  std::string_view text(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
  // With `false` the parser returns a discarded value on bad text instead of throwing.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return err(RelayError::protocol());
  WakeReply out{std::move(value), std::nullopt};
  // The date is extra: without a usable one `server_date` stays empty and the reply still
  // succeeds.
  if (auto d = reply.header("date"); d && visible_ascii(*d)) out.server_date = parse_http_date(*d);
  return out;
}

Result<WakeReply, RelayError> wake_http_request(const WakeRequest& req) {
  if (!req.connection) return err(RelayError::transport());
  HttpRequest r;
  r.method = req.method == WakeMethod::Post ? "POST" : "GET";
  r.url = std::string(req.base_url) + std::string(req.path);
  r.body = req.body;
  r.timeout = req.timeout;
  r.max_body = kWakeReplyLimit;
  r.headers.push_back({"Content-Type", "application/json"});
  if (req.bearer)
    set_bearer(r, *req.bearer);
  else
    set_op_header(r);
  auto sent = req.connection->send(req.base_url, r, req.interrupted, req.ask_within);
  if (!sent) {
    // A URL or header the client refuses is ours to mend, not the network's.
    return err(sent.error() == HttpFailure::Transport ? RelayError::transport() : RelayError::protocol());
  }
  return judge_wake_reply(*sent);
}

}  // namespace talvir::core::net
