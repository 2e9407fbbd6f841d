#pragma once
// The frame format every device produces and accepts bit for bit: plaintext
// cut into 64 KiB frames, each sealed alone with AES-256-GCM under the
// parcel's key (STREAM: a 7-byte prefix, a 32-bit big-endian counter and a
// last-frame flag as nonce), sixteen frames to a part; and the arithmetic that
// maps frames to parts and to sealed byte ranges.
#include <cstdint>
#include <span>
#include <utility>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/result.h"
#include "base/secret_bytes.h"
#include "crypto/aead.h"
#include "parcel/types.h"

namespace talvir::parcel {

inline constexpr uint64_t kFramePlainSize = 65'536;
inline constexpr uint64_t kFrameTagSize = 16;
inline constexpr uint64_t kFrameSealedSize = kFramePlainSize + kFrameTagSize;  // 65,552
inline constexpr uint64_t kFramesPerPart = 16;
inline constexpr uint64_t kPartSealedSize = kFramesPerPart * kFrameSealedSize;  // 1,048,832
inline constexpr size_t kFrameAadSize = 81;
inline constexpr size_t kFrameNonceSize = 12;

struct FrameLayout {
  uint64_t plain_size = 0;
  uint64_t frame_count = 0;
  bool operator==(const FrameLayout&) const = default;
};

// The layout of a parcel of `plain_size` bytes: max(1, ceil(size / 64 KiB))
// frames. Refused (PartMissing) when a frame index would not fit the nonce's
// 32-bit counter or the sealed size would not fit in 64 bits.
Result<FrameLayout, ParcelError> frame_layout(uint64_t plain_size);
uint64_t part_count(const FrameLayout& layout);
// plain_size + 16 per frame, saturating at 2^64 - 1 for a layout no parcel has.
uint64_t sealed_size(const FrameLayout& layout);

// The values bound into every frame of a parcel: a record's address, whose
// peers are ordered when it is built, and the plaintext size.
class FrameContext {
 public:
  FrameContext(const ParcelKey& key, uint64_t plain_size) : key_(key), plain_size_(plain_size) {}
  FrameContext(const GroupId& group_id, const ParticipantId& peer_a, const ParticipantId& peer_b,
               const AttachmentId& attachment_id, uint64_t client_txn_id, uint64_t plain_size)
      : FrameContext(ParcelKey(group_id, peer_a, peer_b, attachment_id, client_txn_id), plain_size) {}
  static FrameContext of(const GroupId& group_id, const ParcelRecord& record);

  // Version 1, group, lower peer, higher peer, txn (BE), attachment, size (BE).
  std::array<uint8_t, kFrameAadSize> associated_data() const;

 private:
  ParcelKey key_;
  uint64_t plain_size_;
};

std::array<uint8_t, kFrameNonceSize> frame_nonce(const StreamNonce& stream_nonce, uint32_t index, bool last);

// The key is expanded for this one frame and its schedule wiped before the
// call returns. Any failure (a key that is not 32 bytes, a plaintext longer
// than a frame, the cipher) is Integrity.
Result<Bytes, ParcelError> seal_frame(ByteView dek, const StreamNonce& stream_nonce, const FrameContext& context,
                                      uint32_t index, bool last, ByteView plaintext);
// No plaintext leaves a frame whose tag does not match.
Result<SecretBytes, ParcelError> open_frame(ByteView dek, const StreamNonce& stream_nonce, const FrameContext& context,
                                            uint32_t index, bool last, ByteView sealed);
// The same into the caller's buffer (at least the sealed size less the tag),
// for readers that open frame after frame into one buffer they wipe; the
// plaintext length. On a failure the buffer holds nothing of the frame.
Result<size_t, ParcelError> open_frame_into(ByteView dek, const StreamNonce& stream_nonce, const FrameContext& context,
                                            uint32_t index, bool last, ByteView sealed, std::span<uint8_t> out);

// One parcel's frames opened under one key schedule and one associated data,
// for readers that open frame after frame: the frames are the same as
// open_frame's, without expanding the key for each. The schedule is wiped
// when the object goes.
class ParcelFrameCipher {
 public:
  static Result<ParcelFrameCipher, ParcelError> create(ByteView dek, const StreamNonce& stream_nonce,
                                                       const FrameContext& context);
  // As open_frame_into; `out` may start at `sealed.data()` (opened in place).
  Result<size_t, ParcelError> open_into(uint32_t index, bool last, ByteView sealed, std::span<uint8_t> out);
  // As seal_frame, into the first plaintext.size() + kFrameTagSize bytes of
  // `out`, under the schedule made once.
  Result<void, ParcelError> seal_into(uint32_t index, bool last, ByteView plaintext, std::span<uint8_t> out);

 private:
  ParcelFrameCipher(crypto::AeadContext cipher, const StreamNonce& stream_nonce, const FrameContext& context)
      : cipher_(std::move(cipher)), stream_nonce_(stream_nonce), aad_(context.associated_data()) {}
  crypto::AeadContext cipher_;
  StreamNonce stream_nonce_;
  std::array<uint8_t, kFrameAadSize> aad_;
};

// Frame indexes [first, end) of a part; an empty range at 16 x part (or at
// 2^64 - 1 when that does not fit) for a part beyond the last frame.
std::pair<uint64_t, uint64_t> part_frame_range(const FrameLayout& layout, uint64_t part);
uint64_t frame_sealed_size(const FrameLayout& layout, uint64_t index);
uint64_t part_sealed_size(const FrameLayout& layout, uint64_t part);
// (offset, length) of frames [first, end) in the sealed stream; (0, 0) for
// first >= end. Sizes saturate rather than wrap.
std::pair<uint64_t, uint64_t> sealed_frame_span(const FrameLayout& layout, uint64_t first, uint64_t end);
// The plaintext length frame `index` must open to.
uint64_t frame_plain_size(const FrameLayout& layout, uint64_t index);

}  // namespace talvir::parcel
