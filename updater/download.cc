/*
 * Fetches an update's package over HTTP into memory under a size cap and hands it back only after
 * the signature check accepts it. Two callbacks given to the fetch share local state by reference:
 * the head callback judges status and announced length, the body callback collects chunks and
 * reports them. Either can stop the transfer, and the flags they set then decide which error the
 * caller sees.
 */
#include "updater/download.h"

#include <fmt/format.h>

#include "base/text.h"

#include "updater/signature.h"

namespace talvir::updater {
namespace {

using K = UpdaterErrorKind;

// The length test comes first so that the loop stays inside both strings. Only the name is folded
// to lower case: "ACCEPT" matches, "Accepts" has seven characters and does not.
bool is_accept(std::string_view name) {
  if (name.size() != 6) return false;
  for (size_t i = 0; i < 6; ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != "accept"[i]) return false;
  return true;
}

// An unlisted status gives an empty view, which the caller turns into a text without the number.
std::string_view reason_phrase(uint16_t status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    default: return {};
  }
}

// 404 gives "Download request failed with status: 404 Not Found"; an unlisted 418 gives "<unknown
// status code>" in place of number and phrase.
Result<Bytes, UpdaterError> download_update_status_error(uint16_t status) {
  std::string_view reason = reason_phrase(status);
  return err(UpdaterError::of(
      K::TransferText, fmt::format("Download request failed with status: {}",
                                   reason.empty() ? "<unknown status code>" : fmt::format("{} {}", status, reason))));
}

}  // namespace

std::optional<uint64_t> parse_content_length(std::string_view v) { return parse_decimal_u64(v); }

Result<Bytes, UpdaterError> download_update(const Update& u, const OnChunk& on_chunk, const OnEnd& on_end,
                                            uint64_t cap) {
  HeaderMap headers = u.headers;
  bool has_accept = false;
  for (const auto& h : headers) has_accept = has_accept || is_accept(h.name);
  // A caller's own Accept header, in any letter case, wins over this default.
  if (!has_accept) headers.push_back({"Accept", "application/octet-stream"});

  http::FetchSettings s = updater_fetch_settings(u.config, u.timeout);
  if (u.proxy_disabled)
    s.no_proxy = true;
  else if (u.proxy)
    s.proxy = u.proxy->text;
  // The caller's hook runs before the two callbacks are set, so it cannot replace them. It runs
  // before the proxy test as well, so a proxy set by the hook is tested too.
  if (u.client_setup && *u.client_setup) s = (*u.client_setup)(std::move(s));
  if (s.proxy && !http::proxy_url_usable(*s.proxy))
    return err(UpdaterError::of(K::HttpClient, "builder error: the proxy URL cannot be used: " + *s.proxy));

  // The head decides before the body: a status outside 2xx sends no events.
  Bytes body;
  std::optional<uint64_t> content_length;
  bool head_seen = false, ok_status = false, over_cap = false;
  uint16_t status = 0;
  s.on_head = [&](uint16_t st, const std::vector<http::HttpHeader>& hs) {
    head_seen = true;
    status = st;
    ok_status = st >= 200 && st <= 299;
    for (const auto& h : hs)
      if (h.name == "content-length") content_length = parse_content_length(h.value);
    // An announced length above the cap ends the transfer here, before any chunk event.
    if (ok_status && content_length && *content_length > cap) over_cap = true;
    return ok_status && !over_cap;
  };
  s.on_body = [&](ByteView chunk) {
    // Counts the bytes that really arrive, for bodies with no announced length. With a cap of 299
    // and three chunks of 100, the third would make 300 and is refused, neither reported nor
    // stored.
    if (body.size() + chunk.size() > cap) {
      over_cap = true;
      return false;
    }
    if (on_chunk) on_chunk(chunk.size(), content_length);
    body.insert(body.end(), chunk.begin(), chunk.end());
    return true;
  };
  http::HttpRequest req;
  req.url = u.package_url.text;
  req.headers = std::move(headers);
  auto reply = http::fetch(req, s);
  // The flags are read before the reply, because a callback that returned false is the real cause,
  // whatever the fetch itself reports.
  if (over_cap) return err(UpdaterError::of(K::HttpClient, fmt::format("the package is longer than {} bytes", cap)));
  if (head_seen && !ok_status) return download_update_status_error(status);
  if (!reply) return err(UpdaterError::of(K::HttpClient, reply.error().text));
  // If the fetch returned without calling the head callback, the same rules are applied to the
  // finished reply.
  if (!head_seen && !s.on_head(reply->status, reply->headers)) {
    if (!ok_status) return download_update_status_error(reply->status);
    return err(UpdaterError::of(K::HttpClient, fmt::format("the package is longer than {} bytes", cap)));
  }
  if (reply->body_state != http::BodyState::Complete)
    return err(UpdaterError::of(K::HttpClient, "error decoding response body: the transfer broke off"));
  // Marks the end of the transfer, not acceptance: it runs before the signature check, which can
  // still fail.
  if (on_end) on_end();
  TALVIR_TRY_VOID(
      check_update_signature(ByteView(body), u.signature, u.config.pubkey, u.version, u.config.require_signed_version));
  return body;
}

}  // namespace talvir::updater
