/*
 * Seals and opens single frames and computes where frames and parts lie in the sealed stream.
 * Sealing and opening bind a frame to its place through the nonce (index and last flag) and to its
 * parcel through the associated data, so a change in either fails the tag check. The one-shot open
 * functions go through ParcelFrameCipher, while seal_frame makes its own cipher context. The size
 * arithmetic rests on one rule: every frame before the last is full, so offsets are plain
 * multiples.
 */
#include "parcel/frame.h"

#include <algorithm>
#include <limits>

#include "crypto/aead.h"

namespace talvir::parcel {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Clamps to 2^64 - 1 instead of wrapping, so an absurd layout gives a huge size and not a small,
// plausible one.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

void put_be64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

void copy_id(uint8_t* p, const std::array<uint8_t, 16>& id) { std::copy(id.begin(), id.end(), p); }

}  // namespace

Result<FrameLayout, ParcelError> frame_layout(uint64_t plain_size) {
  // Rounds up by testing the remainder, because adding 65,535 first could wrap near 2^64. 65,537
  // bytes give 1 + 1 = 2 frames.
  uint64_t frames = plain_size / kFramePlainSize + (plain_size % kFramePlainSize != 0 ? 1 : 0);
  // An empty parcel still has one frame, so there is a tag to check even with no plaintext.
  frames = std::max<uint64_t>(frames, 1);
  uint64_t tags;
  uint64_t total;
  // The limit is on the last index, frames - 1, so exactly 2^32 frames still pass.
  if (frames - 1 > std::numeric_limits<uint32_t>::max() || __builtin_mul_overflow(frames, kFrameTagSize, &tags) ||
      __builtin_add_overflow(plain_size, tags, &total))
    return err(ParcelError::of(ParcelError::Kind::PartMissing));
  return FrameLayout{plain_size, frames};
}

uint64_t part_count(const FrameLayout& layout) {
  return layout.frame_count / kFramesPerPart + (layout.frame_count % kFramesPerPart != 0 ? 1 : 0);
}

uint64_t sealed_size(const FrameLayout& layout) {
  return sat_add(layout.plain_size, sat_mul(layout.frame_count, kFrameTagSize));
}

FrameContext FrameContext::of(const GroupId& group_id, const ParcelRecord& r) {
  return FrameContext(group_id, r.peer_lo, r.peer_hi, r.attachment_id, r.client_txn_id, r.plain_size);
}

// Fields sit at fixed offsets (0, 1, 17, 33, 49, 57, 73) and fill all 81 bytes, so no lengths or
// separators are needed to keep two contexts apart. Moving a field makes frames already sealed
// fail to open.
std::array<uint8_t, kFrameAadSize> FrameContext::associated_data() const {
  std::array<uint8_t, kFrameAadSize> a{};
  a[0] = 0x01;
  copy_id(a.data() + 1, key_.group_id().bytes());
  copy_id(a.data() + 17, key_.peer_lo().bytes());
  copy_id(a.data() + 33, key_.peer_hi().bytes());
  put_be64(a.data() + 49, key_.client_txn_id());
  copy_id(a.data() + 57, key_.attachment_id().bytes());
  put_be64(a.data() + 73, plain_size_);
  return a;
}

// 7 + 4 + 1 = 12 bytes. GCM breaks if a nonce repeats under one key, so a caller must not seal two
// different plaintexts with the same key, prefix, index and flag.
std::array<uint8_t, kFrameNonceSize> frame_nonce(const StreamNonce& stream_nonce, uint32_t index, bool last) {
  std::array<uint8_t, kFrameNonceSize> n{};
  std::copy(stream_nonce.begin(), stream_nonce.end(), n.begin());
  for (int i = 0; i < 4; ++i) n[7 + i] = static_cast<uint8_t>(index >> (24 - 8 * i));
  n[11] = last ? 0x01 : 0x00;
  return n;
}

Result<Bytes, ParcelError> seal_frame(ByteView dek, const StreamNonce& stream_nonce, const FrameContext& context,
                                      uint32_t index, bool last, ByteView plaintext) {
  const auto integrity = ParcelError::of(ParcelError::Kind::Integrity);
  if (dek.size() != kDekSize || plaintext.size() > kFramePlainSize) return err(integrity);
  const auto aad = context.associated_data();
  const auto nonce = frame_nonce(stream_nonce, index, last);
  // The context owns the expanded schedule and wipes it when it goes.
  auto cipher = crypto::AeadContext::create(dek);
  if (!cipher.ok()) return err(integrity);
  Bytes out(plaintext.size() + kFrameTagSize);
  if (!cipher->seal_into(nonce, aad, plaintext, out).ok()) return err(integrity);
  return out;
}

Result<ParcelFrameCipher, ParcelError> ParcelFrameCipher::create(ByteView dek, const StreamNonce& stream_nonce,
                                                                 const FrameContext& context) {
  if (dek.size() != kDekSize) return err(ParcelError::of(ParcelError::Kind::Integrity));
  auto cipher = crypto::AeadContext::create(dek);
  if (!cipher.ok()) return err(ParcelError::of(ParcelError::Kind::Integrity));
  return ParcelFrameCipher(std::move(cipher).value(), stream_nonce, context);
}

Result<size_t, ParcelError> ParcelFrameCipher::open_into(uint32_t index, bool last, ByteView sealed,
                                                         std::span<uint8_t> out) {
  const auto integrity = ParcelError::of(ParcelError::Kind::Integrity);
  // The tag length is tested first because the subtraction is unsigned: 15 - 16 would wrap to a
  // huge size. These early returns leave `out` untouched.
  if (sealed.size() < kFrameTagSize || out.size() < sealed.size() - kFrameTagSize) return err(integrity);
  const size_t n = sealed.size() - kFrameTagSize;
  const auto nonce = frame_nonce(stream_nonce_, index, last);
  if (!cipher_.open_into(nonce, aad_, sealed, out.first(n)).ok()) {
    // Clears what the cipher may have written before the tag failed. When opening in place this
    // also destroys the sealed bytes, so a retry needs another copy.
    secure_wipe(out.data(), n);
    return err(integrity);
  }
  return n;
}

Result<void, ParcelError> ParcelFrameCipher::seal_into(uint32_t index, bool last, ByteView plaintext,
                                                       std::span<uint8_t> out) {
  const auto integrity = ParcelError::of(ParcelError::Kind::Integrity);
  // With the plaintext already bounded by a frame, the sum on the right cannot wrap.
  if (plaintext.size() > kFramePlainSize || out.size() < plaintext.size() + kFrameTagSize) return err(integrity);
  const auto nonce = frame_nonce(stream_nonce_, index, last);
  if (!cipher_.seal_into(nonce, aad_, plaintext, out.first(plaintext.size() + kFrameTagSize)).ok())
    return err(integrity);
  return {};
}

Result<size_t, ParcelError> open_frame_into(ByteView dek, const StreamNonce& stream_nonce, const FrameContext& context,
                                            uint32_t index, bool last, ByteView sealed, std::span<uint8_t> out) {
  TALVIR_TRY(cipher, ParcelFrameCipher::create(dek, stream_nonce, context));
  return cipher.open_into(index, last, sealed, out);
}

Result<SecretBytes, ParcelError> open_frame(ByteView dek, const StreamNonce& stream_nonce, const FrameContext& context,
                                            uint32_t index, bool last, ByteView sealed) {
  // Must come before the allocation below, whose size would wrap for input shorter than a tag.
  if (sealed.size() < kFrameTagSize) return err(ParcelError::of(ParcelError::Kind::Integrity));
  SecretBytes out(sealed.size() - kFrameTagSize);
  TALVIR_TRY_VOID(
      open_frame_into(dek, stream_nonce, context, index, last, sealed, std::span<uint8_t>(out.data(), out.size())));
  return out;
}

std::pair<uint64_t, uint64_t> part_frame_range(const FrameLayout& layout, uint64_t part) {
  const uint64_t first = sat_mul(part, kFramesPerPart);
  // With 17 frames, part 1 is [16, min(32, 17)) = [16, 17). For part 2 the minimum, 17, lies below
  // first = 32, and the outer max lifts it to give the empty range [32, 32).
  const uint64_t end = std::max(first, std::min(sat_add(first, kFramesPerPart), layout.frame_count));
  return {first, end};
}

// Any index but the last gets the full size, even one past the end, so callers must keep the index
// in range. For 65,537 bytes, frame 1 is 1 + 16 = 17.
uint64_t frame_sealed_size(const FrameLayout& layout, uint64_t index) {
  if (layout.frame_count == 0 || index != layout.frame_count - 1) return kFrameSealedSize;
  return sat_add(frame_plain_size(layout, index), kFrameTagSize);
}

uint64_t frame_plain_size(const FrameLayout& layout, uint64_t index) {
  if (layout.frame_count == 0 || index != layout.frame_count - 1) return kFramePlainSize;
  const uint64_t start = sat_mul(index, kFramePlainSize);
  // The guard matters for a layout with more frames than its size needs: with {10, 5}, frame 4
  // starts at 262,144, past the 10 bytes, and has length 0.
  return layout.plain_size > start ? layout.plain_size - start : 0;
}

uint64_t part_sealed_size(const FrameLayout& layout, uint64_t part) {
  auto [first, end] = part_frame_range(layout, part);
  return sealed_frame_span(layout, first, end).second;
}

// `end` is not clamped to the frame count here; part_frame_range does that for parts.
std::pair<uint64_t, uint64_t> sealed_frame_span(const FrameLayout& layout, uint64_t first, uint64_t end) {
  if (first >= end) return {0, 0};
  const uint64_t offset = sat_mul(first, kFrameSealedSize);
  // The last frame may be short, so it is taken out of the full count and added by its own size.
  // For 65,537 bytes, [0, 2) is 1 x 65,552 + 17 = 65,569.
  const bool has_last = layout.frame_count != 0 && first <= layout.frame_count - 1 && layout.frame_count - 1 < end;
  const uint64_t full = end - first - (has_last ? 1 : 0);
  uint64_t length = sat_mul(full, kFrameSealedSize);
  if (has_last) length = sat_add(length, frame_sealed_size(layout, layout.frame_count - 1));
  return {offset, length};
}

}  // namespace talvir::parcel
