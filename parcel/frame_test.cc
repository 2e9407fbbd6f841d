/*
 * Pins the frame format and its size arithmetic. The layout tests compare a table of sizes with
 * the functions, then push them to the 32-bit counter and 64-bit limits. The sealing tests share a
 * fixture with a fixed key, nonce prefix and context: they check the exact bytes, then round
 * trips, then that a frame opened with any one tested input changed fails as Integrity and leaves
 * zeros in the caller's buffer.
 */
#include "parcel/frame.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/hex.h"
#include "base/test_ids.h"
#include "crypto/aead.h"

namespace talvir::parcel {
namespace frame_test {

using test_ids::tagged;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One row of expected values, written as literals so that they do not depend on the functions
// under test. `size` is the plaintext length; the last two fields are for the final frame and the
// final part, tags included.
struct Geometry {
  uint64_t size;
  uint64_t frames;
  uint64_t parts;
  uint64_t sealed;
  uint64_t last_frame_sealed;
  uint64_t last_part_sealed;
};

TEST(FrameLayout, Geometry) {
  // The sizes sit on and just past the frame and part boundaries. In the last row, 30,517 full
  // frames hold 1,999,962,112 bytes, leaving 37,888 + 16 = 37,904 for the last frame; 1,907 full
  // parts take 30,512 frames, leaving six for the last part, five of them full.
  const Geometry rows[] = {
      {0, 1, 1, 16, 16, 16},
      {65'536, 1, 1, 65'552, 65'552, 65'552},
      {65'537, 2, 1, 65'569, 17, 65'569},
      {1'048'576, 16, 1, 1'048'832, 65'552, 1'048'832},
      {1'048'577, 17, 2, 1'048'849, 17, 17},
      {2'000'000'000, 30'518, 1'908, 2'000'488'288, 37'904, 5 * 65'552 + 37'904},
  };
  for (const Geometry& g : rows) {
    SCOPED_TRACE(g.size);
    auto layout = frame_layout(g.size);
    ASSERT_TRUE(layout.ok());
    EXPECT_EQ(layout->frame_count, g.frames);
    EXPECT_EQ(part_count(*layout), g.parts);
    EXPECT_EQ(sealed_size(*layout), g.sealed);
    EXPECT_EQ(frame_sealed_size(*layout, g.frames - 1), g.last_frame_sealed);
    EXPECT_EQ(frame_plain_size(*layout, g.frames - 1) + 16, g.last_frame_sealed);
    EXPECT_EQ(part_sealed_size(*layout, g.parts - 1), g.last_part_sealed);
    uint64_t total = 0;
    // Walks the parts to show that they tile the sealed stream: each starts at a multiple of the
    // full part size, and their lengths add up to the whole with no gap or overlap.
    for (uint64_t p = 0; p < g.parts; ++p) {
      auto [first, end] = part_frame_range(*layout, p);
      EXPECT_EQ(first, p * 16);
      EXPECT_EQ(end, std::min(p * 16 + 16, g.frames));
      auto span = sealed_frame_span(*layout, first, end);
      ASSERT_EQ(span, std::make_pair(p * kPartSealedSize, part_sealed_size(*layout, p))) << p;
      if (p + 1 < g.parts) {
        ASSERT_EQ(span.second, kPartSealedSize) << p;
      }
      total += span.second;
    }
    EXPECT_EQ(total, g.sealed);
    // Beyond the last frame: empty, sized 0, and no wrap even at the top.
    EXPECT_EQ(part_frame_range(*layout, g.parts), std::make_pair(g.parts * 16, g.parts * 16));
    EXPECT_EQ(part_sealed_size(*layout, g.parts), 0u);
    // 16 x part saturates, so both ends of the range come out as 2^64 - 1.
    auto top = part_frame_range(*layout, kMax);
    EXPECT_EQ(top.first, top.second);
    EXPECT_GE(top.first, g.frames);
    EXPECT_EQ(sealed_frame_span(*layout, 3, 3), std::make_pair(uint64_t{0}, uint64_t{0}));
  }
}

TEST(FrameLayout, RefusesWhatTheCounterOrU64CannotHold) {
  // At this size the last index is 2^32 - 1, the largest the counter holds; one more byte needs a
  // frame with index 2^32. The two sizes near 2^64 need about 2^48 frames, so the counter refuses
  // them too.
  const uint64_t counter_limit = (uint64_t{1} << 32) * kFramePlainSize;  // 2^32 full frames
  struct Row {
    uint64_t size;
    bool ok;
  } rows[] = {{counter_limit, true}, {counter_limit + 1, false}, {kMax, false}, {kMax - 15, false}};
  for (const Row& r : rows) EXPECT_EQ(frame_layout(r.size).ok(), r.ok) << r.size;
  EXPECT_EQ(frame_layout(kMax).error().kind, ParcelError::Kind::PartMissing);
  // A hand-made layout no parcel has still never wraps.
  const FrameLayout odd{kMax, 1};
  // The true sum, 2^64 - 1 + 16, would wrap to 15.
  EXPECT_EQ(sealed_size(odd), kMax);
  EXPECT_EQ(frame_sealed_size(odd, 0), kMax);
  EXPECT_EQ(frame_sealed_size(FrameLayout{10, 5}, 4), 16u);  // more frames than the size needs
}

// Inputs for one parcel. The bytes of `txn` all differ, so a wrong byte order shows up in the
// associated data, and `lo` sorts below `hi`, which the swapped-peer checks rely on. A size of
// 65,537 makes a parcel of two frames.
struct Fixture {
  SecretBytes dek = SecretBytes(32);
  StreamNonce nonce{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
  GroupId group = tagged<GroupId>(0x61, 1);
  ParticipantId lo = tagged<ParticipantId>(0x11, 2);
  ParticipantId hi = tagged<ParticipantId>(0x22, 3);
  AttachmentId attachment = tagged<AttachmentId>(0x33, 4);
  uint64_t txn = 0x0102030405060708;
  uint64_t size = 65'537;
  Fixture() {
    for (size_t i = 0; i < 32; ++i) dek[i] = static_cast<uint8_t>(0xC0 + i);
  }
  FrameContext context() const { return FrameContext(group, lo, hi, attachment, txn, size); }
};

TEST(FrameSealing, BitExactNonceAndAssociatedData) {
  Fixture f;
  // Spelled out by hand: 1 + 16 + 16 + 16 + 8 + 16 + 8 = 81 bytes. A mismatch here means that
  // frames sealed elsewhere in this format would no longer open.
  const std::string aad_hex =
      "01"
      "61000000000000000000000000000001"  // group
      "11000000000000000000000000000002"  // lower peer
      "22000000000000000000000000000003"  // higher peer
      "0102030405060708"                  // client_txn_id, big-endian
      "33000000000000000000000000000004"  // attachment id
      "0000000000010001";                 // plain size 65,537, big-endian
  const auto aad = f.context().associated_data();
  EXPECT_EQ(hex_encode(aad), aad_hex);
  // The peers' order in the caller's hands never reaches the bytes.
  EXPECT_EQ(FrameContext(f.group, f.hi, f.lo, f.attachment, f.txn, f.size).associated_data(), aad);

  EXPECT_EQ(hex_encode(frame_nonce(f.nonce, 0x01020304, false)), "a1a2a3a4a5a6a70102030400");
  EXPECT_EQ(hex_encode(frame_nonce(f.nonce, 1, true)), "a1a2a3a4a5a6a70000000101");

  const Bytes plain = to_bytes("one frame of an attachment");
  auto sealed = seal_frame(f.dek, f.nonce, f.context(), 1, true, plain);
  ASSERT_TRUE(sealed.ok());
  // Calls the cipher directly with literal nonce and associated data, so this does not lean on
  // frame_nonce or associated_data and shows that seal_frame passes on exactly these bytes.
  auto expect = crypto::aead_seal(f.dek, *hex_decode("a1a2a3a4a5a6a70000000101"), *hex_decode(aad_hex), plain);
  ASSERT_TRUE(expect.ok());
  EXPECT_EQ(*sealed, *expect);
  EXPECT_EQ(sealed->size(), plain.size() + 16);
}

TEST(FrameSealing, RoundTripsFullAndEmptyFrames) {
  Fixture f;
  // The empty frame is sealed as the last one and the others are not; both calls must use the same
  // flag, as it is part of the nonce.
  for (size_t n : {size_t{0}, size_t{1}, size_t{kFramePlainSize}}) {
    Bytes plain(n);
    for (size_t i = 0; i < n; ++i) plain[i] = static_cast<uint8_t>(i * 7);
    auto sealed = seal_frame(f.dek, f.nonce, f.context(), 0, n == 0, plain);
    ASSERT_TRUE(sealed.ok()) << n;
    EXPECT_EQ(sealed->size(), n + 16);
    auto opened = open_frame(f.dek, f.nonce, f.context(), 0, n == 0, *sealed);
    ASSERT_TRUE(opened.ok()) << n;
    EXPECT_TRUE(std::equal(opened->begin(), opened->end(), plain.begin(), plain.end())) << n;
  }
  // More than one frame's plaintext, or a key of the wrong size, does not seal.
  EXPECT_EQ(seal_frame(f.dek, f.nonce, f.context(), 0, true, Bytes(kFramePlainSize + 1)).error().kind,
            ParcelError::Kind::Integrity);
  // 16 bytes is a valid AES-128 key, so the size check has to refuse it before the cipher could
  // take it.
  EXPECT_EQ(seal_frame(SecretBytes(16), f.nonce, f.context(), 0, true, Bytes(1)).error().kind,
            ParcelError::Kind::Integrity);
}

TEST(FrameSealing, OpeningIntoABufferLeavesNothingOfAFrameThatFails) {
  Fixture f;
  const Bytes plain(1000, 0x5A);
  const Bytes sealed = *seal_frame(f.dek, f.nonce, f.context(), 1, true, plain);
  // Larger than the frame needs: opening accepts spare room and reports how much it filled.
  std::vector<uint8_t> out(kFramePlainSize, 0xEE);
  EXPECT_EQ(open_frame_into(f.dek, f.nonce, f.context(), 1, true, sealed, out).value(), 1000u);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 1000), plain);
  Bytes bad = sealed;
  bad[10] ^= 1;
  EXPECT_EQ(open_frame_into(f.dek, f.nonce, f.context(), 1, true, bad, out).error().kind, ParcelError::Kind::Integrity);
  // These bytes held the plaintext from the successful open above, so zeros prove that the buffer
  // was wiped and not merely left alone.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 1000), Bytes(1000, 0));
  // One byte short: the sealed frame is 1,016 bytes and opens to 1,000.
  std::vector<uint8_t> small(999);
  EXPECT_EQ(open_frame_into(f.dek, f.nonce, f.context(), 1, true, sealed, small).error().kind,
            ParcelError::Kind::Integrity);
}

TEST(FrameSealing, TamperedFramesDoNotOpen) {
  Fixture f;
  const Bytes plain(kFramePlainSize, 0x5A);
  const uint32_t index = 0;
  auto sealed = seal_frame(f.dek, f.nonce, f.context(), index, false, plain);
  ASSERT_TRUE(sealed.ok());

  // One attempt at opening the same sealed frame. `opens` is true for the unchanged inputs and for
  // swapped peers, since the context orders the peers itself; the other rows change one input and
  // must fail.
  struct Case {
    const char* name;
    FrameContext context;
    uint32_t index;
    bool last;
    bool opens;
  };
  const Case cases[] = {
      {"as sealed", f.context(), index, false, true},
      {"peers swapped", FrameContext(f.group, f.hi, f.lo, f.attachment, f.txn, f.size), index, false, true},
      {"index + 1", f.context(), index + 1, false, false},
      {"last flag flipped", f.context(), index, true, false},
      {"txn + 1", FrameContext(f.group, f.lo, f.hi, f.attachment, f.txn + 1, f.size), index, false, false},
      {"txn - 1", FrameContext(f.group, f.lo, f.hi, f.attachment, f.txn - 1, f.size), index, false, false},
      {"size + 1", FrameContext(f.group, f.lo, f.hi, f.attachment, f.txn, f.size + 1), index, false, false},
      {"size - 1", FrameContext(f.group, f.lo, f.hi, f.attachment, f.txn, f.size - 1), index, false, false},
      {"another group", FrameContext(tagged<GroupId>(0x62, 1), f.lo, f.hi, f.attachment, f.txn, f.size), index, false,
       false},
      {"another attachment", FrameContext(f.group, f.lo, f.hi, tagged<AttachmentId>(0x33, 5), f.txn, f.size), index,
       false, false},
      {"another peer", FrameContext(f.group, f.lo, tagged<ParticipantId>(0x23, 3), f.attachment, f.txn, f.size), index,
       false, false},
  };
  for (const Case& c : cases) {
    auto opened = open_frame(f.dek, f.nonce, c.context, c.index, c.last, *sealed);
    EXPECT_EQ(opened.ok(), c.opens) << c.name;
    if (opened.ok()) {
      EXPECT_EQ(Bytes(opened->begin(), opened->end()), plain) << c.name;
    } else
      EXPECT_EQ(opened.error().kind, ParcelError::Kind::Integrity) << c.name;
  }

  SecretBytes other_key = f.dek;
  other_key[0] ^= 1;
  EXPECT_FALSE(open_frame(other_key, f.nonce, f.context(), index, false, *sealed).ok());
  StreamNonce other_nonce = f.nonce;
  other_nonce[6] ^= 1;
  EXPECT_FALSE(open_frame(f.dek, other_nonce, f.context(), index, false, *sealed).ok());
  // The first, middle and last bytes of the sealed frame, so damage is tried at both ends as well
  // as inside.
  for (size_t at : {size_t{0}, sealed->size() / 2, sealed->size() - 1}) {
    Bytes changed = *sealed;
    changed[at] ^= 0x80;
    EXPECT_FALSE(open_frame(f.dek, f.nonce, f.context(), index, false, changed).ok()) << at;
  }
  // Both are shorter than a tag, so they are refused by length before any size is computed from
  // them.
  for (size_t n : {size_t{0}, size_t{15}}) {
    EXPECT_EQ(open_frame(f.dek, f.nonce, f.context(), index, false, ByteView(sealed->data(), n)).error().kind,
              ParcelError::Kind::Integrity);
  }
}

// One cipher for a parcel's frames: each opens in place to what open_frame
// gives, and a frame that fails (wiped) leaves the cipher good for the next.
TEST(FrameSealing, OneCipherOpensFrameAfterFrameInPlace) {
  Fixture f;
  auto cipher = ParcelFrameCipher::create(f.dek, f.nonce, f.context());
  ASSERT_TRUE(cipher.ok());
  // The indexes skip ahead because the cipher keeps no counter; the caller names the index each
  // time. Index 7 is past the two frames of a 65,537-byte parcel, and the cipher does not compare
  // the two.
  for (uint32_t index : {0u, 1u, 7u}) {
    const Bytes plain(kFramePlainSize, static_cast<uint8_t>(index + 1));
    Bytes buffer = *seal_frame(f.dek, f.nonce, f.context(), index, false, plain);
    Bytes bad = buffer;
    bad[100] ^= 1;
    EXPECT_EQ(cipher->open_into(index, false, bad, bad).error().kind, ParcelError::Kind::Integrity) << index;
    // The wipe covers the plaintext length only, so the final 16 bytes of the buffer are left out
    // of the comparison.
    EXPECT_EQ(Bytes(bad.begin(), bad.begin() + kFramePlainSize), Bytes(kFramePlainSize, 0)) << index;
    // The sealed input is a copy, but `buffer` is the output, so this failure wipes it and the
    // frame has to be sealed again before the open that should succeed.
    EXPECT_FALSE(cipher->open_into(index + 1, false, Bytes(buffer), buffer).ok()) << index;
    buffer = *seal_frame(f.dek, f.nonce, f.context(), index, false, plain);
    ASSERT_EQ(cipher->open_into(index, false, buffer, buffer).value(), kFramePlainSize) << index;
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + kFramePlainSize), plain) << index;
  }
  EXPECT_EQ(ParcelFrameCipher::create(SecretBytes(16), f.nonce, f.context()).error().kind,
            ParcelError::Kind::Integrity);
}

}  // namespace frame_test
}  // namespace talvir::parcel
