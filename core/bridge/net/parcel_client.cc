/*
 * Turns a parcel's plain size into the sizes and byte spans the relay works with, and puts an
 * argument check in front of each parcel request. The announced body and the span of a part come
 * from one frame layout, so they cannot disagree. Past its check, a wrapper hands a lambda to
 * parcel_request_with_reauth, which supplies the token and may call it a second time. An upload
 * creates the parcel, puts the missing parts and commits; a download fetches spans and then
 * completes.
 */
#include "core/bridge/net/parcel_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/hex.h"
#include "parcel/probe.h"

namespace talvir::core::net {
namespace {

// The size limit is tested before the layout is computed, so a size such as UINT64_MAX never
// enters that arithmetic. Both failures give the caller the same Rejected.
Result<parcel::FrameLayout, RelayError> layout_of(uint64_t plain_size) {
  if (plain_size > parcel::kMaxAttachmentSize) return err(RelayError::rejected());
  auto layout = parcel::frame_layout(plain_size);
  if (!layout.ok()) return err(RelayError::rejected());
  return layout.value();
}

bool args_ok(std::string_view handle, std::string_view cap) {
  return parcel_handle_ok(handle) && parcel_capability_ok(cap);
}

}  // namespace

// The fixed width of both halves makes each key 49 characters long: generation 10 ends in
// "-000000000000000a".
std::string parcel_creation_key(const AttachmentId& attachment_id, uint64_t generation) {
  return fmt::format("{}-{:016x}", hex_encode(attachment_id.bytes()), generation);
}

// Only the last part can be short. 1,048,577 plain bytes fill one part and leave one byte over,
// which gives 2 parts and a last one of 17 sealed bytes. An empty parcel still has one part, of 16
// bytes.
Result<ParcelCreateBody, RelayError> parcel_create_body(uint64_t plain_size) {
  auto layout = layout_of(plain_size);
  if (!layout.ok()) return err(layout.error());
  const uint64_t parts = parcel::part_count(*layout);
  return ParcelCreateBody{parts, kParcelPartSize, parcel::part_sealed_size(*layout, parts - 1)};
}

std::string create_body_text(const ParcelCreateBody& body) {
  return fmt::format("{},{},{}", body.part_count, body.part_size, body.last_part_size);
}

// The part becomes a range of frames, and the frames become bytes of the sealed stream. Part 1 of
// 1,048,577 plain bytes starts at 1,048,832 and is 17 long.
Result<PartSpan, RelayError> parcel_part_span(uint64_t plain_size, uint64_t part) {
  auto layout = layout_of(plain_size);
  if (!layout.ok()) return err(layout.error());
  if (part >= parcel::part_count(*layout)) return err(RelayError::rejected());
  auto [first, end] = parcel::part_frame_range(*layout, part);
  auto [start, length] = parcel::sealed_frame_span(*layout, first, end);
  return PartSpan{start, length};
}

Result<ParcelCreated, RelayError> create_parcel_with_reauth(NetAuth& auth, std::string_view base,
                                                            std::string_view creation_key,
                                                            const ParcelCreateBody& body) {
  // Sizes no parcel of ours has are never announced to the relay.
  if (!header_value_ok(creation_key) || creation_key.empty() || body.part_count == 0 ||
      body.part_size != kParcelPartSize || body.last_part_size == 0 || body.last_part_size > body.part_size)
    return err(RelayError::rejected());
  // The lambda captures by reference, which holds because it runs, once or twice, before this call
  // returns. Both runs carry the same creation key.
  return parcel_request_with_reauth(auth, base, [&](std::string_view token) {
    return create_parcel(base, token, creation_key, body.part_count, body.part_size, body.last_part_size);
  });
}

Result<std::vector<uint64_t>, RelayError> list_parts_with_reauth(NetAuth& auth, std::string_view base,
                                                                 std::string_view handle, std::string_view upload_cap) {
  if (!args_ok(handle, upload_cap)) return err(RelayError::rejected());
  return parcel_request_with_reauth(
      auth, base, [&](std::string_view token) { return list_parcel_parts(base, token, handle, upload_cap); });
}

// `sealed` is only a view and may be sent twice, so its bytes must stay in place until the call
// returns. The part number is not bounded here; the caller keeps it below the part count.
Result<void, RelayError> put_part_with_reauth(NetAuth& auth, std::string_view base, std::string_view handle,
                                              std::string_view upload_cap, uint64_t part, ByteView sealed) {
  if (!args_ok(handle, upload_cap) || sealed.empty() || sealed.size() > kParcelPartSize)
    return err(RelayError::rejected());
  return parcel_request_with_reauth(auth, base, [&](std::string_view token) {
    return put_parcel_part(base, token, handle, upload_cap, part, sealed);
  });
}

Result<void, RelayError> commit_with_reauth(NetAuth& auth, std::string_view base, std::string_view handle,
                                            std::string_view upload_cap) {
  if (!args_ok(handle, upload_cap)) return err(RelayError::rejected());
  return parcel_request_with_reauth(
      auth, base, [&](std::string_view token) { return commit_parcel(base, token, handle, upload_cap); });
}

Result<Bytes, RelayError> fetch_range_with_reauth(NetAuth& auth, std::string_view base, std::string_view handle,
                                                  std::string_view download_cap, PartSpan span) {
  // The last byte is start + length - 1 and must fit in 64 bits: start UINT64_MAX passes with
  // length 1 but not with 2. Length 0 is tested first because length - 1 would wrap.
  if (!args_ok(handle, download_cap) || span.length == 0 || span.length > kParcelPartSize ||
      span.start > UINT64_MAX - (span.length - 1))
    return err(RelayError::rejected());
  return parcel_request_with_reauth(auth, base, [&](std::string_view token) {
    return fetch_parcel_range(base, token, handle, download_cap, span.start, span.length);
  });
}

Result<void, RelayError> complete_with_reauth(NetAuth& auth, std::string_view base, std::string_view handle,
                                              std::string_view download_cap) {
  if (!args_ok(handle, download_cap)) return err(RelayError::rejected());
  return parcel_request_with_reauth(
      auth, base, [&](std::string_view token) { return complete_parcel(base, token, handle, download_cap); });
}

Result<void, RelayError> revoke_with_reauth(NetAuth& auth, std::string_view base, std::string_view handle,
                                            std::string_view revoke_cap) {
  if (!args_ok(handle, revoke_cap)) return err(RelayError::rejected());
  return parcel_request_with_reauth(
      auth, base, [&](std::string_view token) { return revoke_parcel(base, token, handle, revoke_cap); });
}

// Can be called again after a stop: the relay is asked first what it holds, so parts that arrived
// earlier are neither read nor sent again. Missing parts go out in ascending order, and the first
// failure ends the run without a commit.
Result<void, UploadStop> put_missing_parts_and_commit(NetAuth& auth, std::string_view base, std::string_view handle,
                                                      std::string_view upload_cap, uint64_t part_count,
                                                      const std::function<std::optional<Bytes>(uint64_t)>& read_part) {
  auto held = list_parts_with_reauth(auth, base, handle, upload_cap);
  if (!held.ok()) return err(UploadStop{held.error()});
  for (uint64_t n = 0; n < part_count; ++n) {
    if (std::find(held->begin(), held->end(), n) != held->end()) continue;
    auto sealed = read_part(n);
    // No relay error in the stop tells the caller that the local read failed. A part read as empty
    // comes back as Rejected instead, from the check in put_part_with_reauth.
    if (!sealed) return err(UploadStop{std::nullopt});
    auto put = put_part_with_reauth(auth, base, handle, upload_cap, n, *sealed);
    if (!put.ok()) return err(UploadStop{put.error()});
  }
  auto committed = commit_with_reauth(auth, base, handle, upload_cap);
  if (!committed.ok()) return err(UploadStop{committed.error()});
  return {};
}

}  // namespace talvir::core::net
