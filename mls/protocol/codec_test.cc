/*
 * Checks Reader and Writer against each other, against byte strings written out by hand and
 * against deserialization.json. Many refusal tests compare the exact CodecErrc, so reordering the
 * checks inside Reader can break them. Input buffers are named locals because a Reader only keeps
 * a view of its input.
 */
#include "mls/protocol/codec.h"

#include <gtest/gtest.h>

#include "mls/protocol/testing/test_vectors.h"

namespace talvir::mls::protocol {
namespace codec_test {

using testing::hex;
using testing::unhex;

TEST(Codec, DeserializationVectors) {
  TALVIR_LOAD_MLS_VECTORS(cases, "deserialization.json");
  // An empty case list would let the loop pass without testing anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    Bytes header = unhex(c["vlbytes_header"]);
    uint64_t length = c["length"].get<uint64_t>();
    Reader r(header);
    auto v = r.varint("len");
    ASSERT_TRUE(v.ok()) << hex(header);
    EXPECT_EQ(*v, length);
    EXPECT_TRUE(r.empty());
    // Comparing the re-encoded bytes works because each value has just one accepted header.
    EXPECT_EQ(hex(encode_varint(length)), hex(header));
  }
}

TEST(Codec, VarintRefusals) {
  struct Case {
    const char* hex;
    CodecErrc code;
  };
  // The reserved prefix is refused from the first byte alone, so c0 needs nothing after it. 403f
  // and 80003fff hold 63 and 16383, the largest values that still fit the next shorter form. 40
  // and 800040 announce two and four bytes but end one byte early.
  const Case cases[] = {
      {"c0", CodecErrc::kReservedLengthPrefix},
      {"ffffffffffffffff", CodecErrc::kReservedLengthPrefix},
      {"4000", CodecErrc::kNonMinimalLength},
      {"403f", CodecErrc::kNonMinimalLength},
      {"80000000", CodecErrc::kNonMinimalLength},
      {"80003fff", CodecErrc::kNonMinimalLength},
      {"40", CodecErrc::kTruncated},
      {"800040", CodecErrc::kTruncated},
      {"", CodecErrc::kTruncated},
  };
  for (const auto& c : cases) {
    Bytes in = unhex(std::string(c.hex));
    Reader r(in);
    auto v = r.varint("len");
    ASSERT_FALSE(v.ok()) << c.hex;
    EXPECT_EQ(v.error().code, c.code) << c.hex;
  }
}

TEST(Codec, OpaqueRefusesLengthBeyondInputAndHardMaximum) {
  // The header declares five bytes and only four follow.
  Bytes beyond = {0x05, 1, 2, 3, 4};
  Reader r1(beyond);
  auto a = r1.opaque("data");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().code, CodecErrc::kTooLarge);
  EXPECT_EQ(r1.remaining(), 4u);  // nothing past the header is consumed

  // A huge declared size with little input fails without allocating.
  Bytes huge = {0xbf, 0xff, 0xff, 0xff, 0};
  // The header bf ff ff ff declares 2^30 - 1 bytes, the largest size it can express, with one byte
  // left.
  Reader r2(huge);
  EXPECT_EQ(r2.opaque("data").error().code, CodecErrc::kTooLarge);

  Bytes ok4 = {0x04, 1, 2, 3, 4};
  // All four bytes are present, so only the cap of 3 can cause the refusal. The cap of 4 below
  // shows that a vector exactly at the limit passes.
  Reader capped(ok4, 3);
  EXPECT_EQ(capped.opaque("data").error().code, CodecErrc::kTooLarge);
  Reader fits(ok4, 4);
  auto b = fits.opaque("data");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(hex(*b), "01020304");
  EXPECT_TRUE(fits.finish("x").ok());

  // The cap carries into nested readers.
  Bytes nested = {0x06, 0x04, 1, 2, 3, 4, 0};
  // Six content bytes just meet the cap of 6, so the outer vector is accepted and the inner reader
  // must report 6 instead of the default.
  Reader outer(nested, 6);
  auto inner = outer.vector("outer");
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->max_vector_size(), 6u);
}

TEST(Codec, IntegersAreBigEndianAndBounded) {
  Writer w;
  w.u8(0x01);
  w.u16(0x0203);
  w.u32(0x04050607);
  w.u64(0x08090a0b0c0d0e0fULL);
  Bytes enc = w.bytes();
  // The bytes count up from 01 to 0f, so any swapped pair would show.
  EXPECT_EQ(hex(enc), "0102030405060708090a0b0c0d0e0f");
  Reader r(enc);
  EXPECT_EQ(*r.u8("a"), 0x01);
  EXPECT_EQ(*r.u16("b"), 0x0203);
  EXPECT_EQ(*r.u32("c"), 0x04050607u);
  EXPECT_EQ(*r.u64("d"), 0x08090a0b0c0d0e0fULL);
  EXPECT_TRUE(r.finish("end").ok());
  // A refused read at the end gives an error value, and finish has not closed the reader.
  EXPECT_EQ(r.u8("past end").error().code, CodecErrc::kTruncated);

  Bytes short_u64 = {1, 2, 3, 4, 5, 6, 7};
  Reader r2(short_u64);
  EXPECT_EQ(r2.u64("x").error().code, CodecErrc::kTruncated);
}

TEST(Codec, PresenceAcceptsOnlyZeroOrOne) {
  Bytes in = {0, 1, 2};
  Reader r(in);
  EXPECT_FALSE(*r.presence("p"));
  EXPECT_TRUE(*r.presence("p"));
  EXPECT_EQ(r.presence("p").error().code, CodecErrc::kInvalidValue);
}

TEST(Codec, FixedVectorsMustDivideEvenly) {
  // Three content bytes make one and a half uint16 elements.
  Bytes odd = {0x03, 0, 1, 0};
  Reader r(odd);
  EXPECT_FALSE(decode_u16_vector(r, "list").ok());
  Writer w;
  encode_u16_vector(w, {1, 0xfffe});
  EXPECT_EQ(hex(w.bytes()), "040001fffe");
  // back views the buffer inside w, so w must not be written to while back is in use.
  Reader back(w.bytes());
  auto v = decode_u16_vector(back, "list");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, (std::vector<uint16_t>{1, 0xfffe}));
}

TEST(Codec, WriterUsesMinimalHeadersAcrossBoundaries) {
  // The sizes sit on both sides of each header step: 63 takes one header byte, 64 and 16383 take
  // two, and 16384 takes four.
  for (size_t n : {size_t{0}, size_t{63}, size_t{64}, size_t{16383}, size_t{16384}}) {
    Bytes data(n, 0xab);
    Writer w;
    w.opaque(data);
    Bytes enc = std::move(w).finish().value();
    EXPECT_EQ(enc.size(), n + (n < 64 ? 1 : n < 16384 ? 2 : 4));
    Reader r(enc);
    auto back = r.opaque("d");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->size(), n);
    EXPECT_TRUE(r.empty());
  }
  Writer bad;
  // 2^30 is the first value that does not fit the 30 value bits of a four-byte header. varint
  // itself returns nothing, so the failure shows only in finish.
  bad.varint(kMaxVarint + 1);
  EXPECT_FALSE(std::move(bad).finish().ok());
}

TEST(Codec, ErrorMessagesNameTheField) {
  CodecError e{CodecErrc::kTruncated, "group_id"};
  EXPECT_EQ(e.message(), "truncated input in group_id");
}

}  // namespace codec_test
}  // namespace talvir::mls::protocol
