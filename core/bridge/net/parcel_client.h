#pragma once
// The parcel flow's side of the relay client: the creation key and body of a
// new parcel, the byte span of a part, the checks every handle and
// capability passes before it may steer a request, and the parcel requests
// made with the device's token, each repeated once after re-authentication
// when the relay answers Unauthorized.
//
// Every *_with_reauth member checks its arguments first: a handle or
// capability that could leave its path or header, or a size no parcel has,
// is Rejected before any token or parcel request.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "core/bridge/net/net_auth.h"
#include "core/bridge/net/relay_api.h"
#include "parcel/frame.h"

namespace talvir::core::net {

// The sealed size of a full part (16 frames of 65,552 bytes).
inline constexpr uint64_t kParcelPartSize = parcel::kPartSealedSize;

// 32 lower-case hex digits of the attachment id, "-", the generation as 16
// lower-case hex digits.
std::string parcel_creation_key(const AttachmentId& attachment_id, uint64_t generation);

// What the create request states about a parcel of `plain_size` bytes.
struct ParcelCreateBody {
  uint64_t part_count = 0;
  uint64_t part_size = kParcelPartSize;
  uint64_t last_part_size = 0;  // sealed
  bool operator==(const ParcelCreateBody&) const = default;
};
// Rejected above the largest attachment (2,000,000,000 bytes).
Result<ParcelCreateBody, RelayError> parcel_create_body(uint64_t plain_size);
// "{},{},{}" of the three numbers, as the request carries it.
std::string create_body_text(const ParcelCreateBody& body);

struct PartSpan {
  uint64_t start = 0;   // first byte in the sealed stream
  uint64_t length = 0;  // sealed bytes of the part
  bool operator==(const PartSpan&) const = default;
};
// The sealed bytes of part `part` of a parcel of `plain_size` bytes; Rejected
// for a part past the last one or a size above the largest attachment.
Result<PartSpan, RelayError> parcel_part_span(uint64_t plain_size, uint64_t part);

// The re-authentication rule around one request: the device token for
// `base`; the request; on Unauthorized (the outbox's 401 too) the rejected
// token is dropped (only if still cached), a token fetched again and the
// request repeated once. `request` is called with the token and returns
// Result<T, RelayError>.
template <class F>
auto request_with_reauth(NetAuth& auth, std::string_view base, F&& request) -> decltype(request(std::string_view())) {
  const TokenKey key = NetAuth::token_key(base, nullptr);
  auto token = auth.mailbox_token(base, std::nullopt);
  if (!token.ok()) return err(token.error());
  auto first = request(std::string_view(token.value()));
  const bool again = !first.ok() && (first.error().kind == RelayErrorKind::Unauthorized ||
                                     first.error().kind == RelayErrorKind::MailboxUnauthorized);
  if (again) auth.invalidate_token(key, token.value());
  // Copies of tokens do not outlive their use.
  wipe_string(token.value());
  if (!again) return first;
  auto fresh = auth.mailbox_token(base, std::nullopt);
  if (!fresh.ok()) return err(fresh.error());
  auto second = request(std::string_view(fresh.value()));
  wipe_string(fresh.value());
  return second;
}
template <class F>
auto parcel_request_with_reauth(NetAuth& auth, std::string_view base, F&& request) {
  return request_with_reauth(auth, base, std::forward<F>(request));
}

Result<ParcelCreated, RelayError> create_parcel_with_reauth(NetAuth& auth, std::string_view base,
                                                            std::string_view creation_key,
                                                            const ParcelCreateBody& body);
Result<std::vector<uint64_t>, RelayError> list_parts_with_reauth(NetAuth& auth, std::string_view base,
                                                                 std::string_view handle, std::string_view upload_cap);
Result<void, RelayError> put_part_with_reauth(NetAuth& auth, std::string_view base, std::string_view handle,
                                              std::string_view upload_cap, uint64_t part, ByteView sealed);
Result<void, RelayError> commit_with_reauth(NetAuth& auth, std::string_view base, std::string_view handle,
                                            std::string_view upload_cap);
// Puts each part the relay does not hold yet, as `read_part` gives it, then
// commits. The stop is the relay's error, or none when a part could not be
// read.
struct UploadStop {
  std::optional<RelayError> relay;
};
Result<void, UploadStop> put_missing_parts_and_commit(NetAuth& auth, std::string_view base, std::string_view handle,
                                                      std::string_view upload_cap, uint64_t part_count,
                                                      const std::function<std::optional<Bytes>(uint64_t)>& read_part);
// The sealed bytes of `span` (at most one part), exactly its length.
Result<Bytes, RelayError> fetch_range_with_reauth(NetAuth& auth, std::string_view base, std::string_view handle,
                                                  std::string_view download_cap, PartSpan span);
Result<void, RelayError> complete_with_reauth(NetAuth& auth, std::string_view base, std::string_view handle,
                                              std::string_view download_cap);
Result<void, RelayError> revoke_with_reauth(NetAuth& auth, std::string_view base, std::string_view handle,
                                            std::string_view revoke_cap);

}  // namespace talvir::core::net
