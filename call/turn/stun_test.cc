/*
 * Checks the STUN encoder and decoder, the integrity and fingerprint checks, XOR-coded addresses
 * and stream framing. The published samples are decoded and verified, and some are encoded again,
 * so that both directions are held to outside bytes and not just to each other. Messages built
 * here add padding, malformed input and split reads. The samples are shared constants, so a test
 * that alters one works on its own copy.
 */
#include <gtest/gtest.h>

#include "base/hex.h"
#include "call/turn/stun.h"
#include "crypto/hash.h"

namespace talvir::turn {
namespace stun_test {

// Drops spaces and newlines before decoding, so a sample may be broken at any point, even inside a
// byte.
Bytes hex(std::string_view s) {
  std::string clean;
  for (char c : s)
    if (c != ' ' && c != '\n') clean += c;
  return *hex_decode(clean);
}

// The sample messages of RFC 5769.
const Bytes kRequest =
    hex("000100582112a442b7e7a701bc34d686fa87dfae802200105354554e20746573742063"
        "6c69656e74002400046e0001ff80290008932ff9b151263b36000600096576746a3a68"
        "3676592020200008001 49aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
const Bytes kIpv4Response =
    hex("0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f72"
        "20002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06b"
        "e7d780280004c07d4c96");
const Bytes kIpv6Response =
    hex("010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f72"
        "20002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be6"
        "7bf11784c97c8292c275bfe3ed4180280004c8fb0b4c");
const Bytes kLongTermRequest =
    hex("000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae383"
        "83e382afe382b9000000150 01c662f2f3439396b393534643 64f4c33346f4c39465354"
        "7679363473410014000b6578616d706c652e6f72670000080014f67024656dd64a3e02"
        "b8e0712e85c9a28ca89666");

// Serves as the HMAC key as it stands, without hashing, for the request and both responses.
constexpr std::string_view kShortTermPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(Stun, SampleMessagesDecodeAndTheirIntegrityVerifies) {
  auto req = stun_decode(kRequest);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, 0x001);
  EXPECT_EQ(req->cls, StunClass::Request);
  EXPECT_EQ(hex_encode(req->transaction_id), "b7e7a701bc34d686fa87dfae");
  // The six include MESSAGE-INTEGRITY and FINGERPRINT, which decoding keeps as ordinary
  // attributes; a test that encodes a sample again has to remove them first.
  ASSERT_EQ(req->attributes.size(), 6u);
  EXPECT_EQ(to_string(*req->first(attr::kSoftware)), "STUN test client");
  // The name is 9 bytes, padded to 12 in the message; the value must come back without the 3
  // padding bytes.
  EXPECT_EQ(to_string(*req->first(attr::kUsername)), "evtj:h6vY");
  EXPECT_TRUE(stun_integrity_verifies(kRequest, as_bytes(kShortTermPassword)));
  EXPECT_FALSE(stun_integrity_verifies(kRequest, as_bytes("wrong")));

  struct {
    const Bytes& bytes;
    const char* address;
  } responses[] = {{kIpv4Response, "192.0.2.1:32853"}, {kIpv6Response, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const auto& r : responses) {
    auto m = stun_decode(r.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->cls, StunClass::Success);
    EXPECT_EQ(to_string(*m->first(attr::kSoftware)), "test vector");
    auto a = stun_decode_xor_address(*m->first(0x0020), m->transaction_id);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->to_string(), r.address);
    // Encoding the decoded address must give the attribute's exact bytes, so an error made the
    // same way in both directions cannot pass.
    EXPECT_EQ(stun_encode_xor_address(*a, m->transaction_id), *m->first(0x0020));
    EXPECT_TRUE(stun_integrity_verifies(r.bytes, as_bytes(kShortTermPassword)));
  }

  // Long-term credentials: the key is MD5 of user:realm:password.
  auto lt = stun_decode(kLongTermRequest);
  ASSERT_TRUE(lt);
  EXPECT_EQ(to_string(*lt->first(attr::kRealm)), "example.org");
  EXPECT_EQ(to_string(*lt->first(attr::kNonce)), "f//499k954d6OL34oL9FSTvy64sA");
  auto key = crypto::md5(as_bytes(to_string(*lt->first(attr::kUsername)) + ":example.org:TheMatrIX"));
  EXPECT_TRUE(stun_integrity_verifies(kLongTermRequest, key));
  Bytes tampered = kLongTermRequest;
  // The message header and the first attribute's header take 24 bytes, so byte 30 is attribute
  // content, which the HMAC covers.
  tampered[30] ^= 1;
  EXPECT_FALSE(stun_integrity_verifies(tampered, key));
}

TEST(Stun, FingerprintOfTheSamplesAndOfOurOwnMessages) {
  for (const Bytes* sample : {&kRequest, &kIpv4Response, &kIpv6Response}) {
    EXPECT_TRUE(stun_fingerprint_verifies(*sample));
    Bytes flipped = *sample;
    // Byte 25 is the second byte of the first attribute's value: the framing stays valid and only
    // the CRC can reveal the change.
    flipped[25] ^= 0x01;
    EXPECT_FALSE(stun_fingerprint_verifies(flipped));
  }
  // The long-term sample carries none.
  EXPECT_FALSE(stun_fingerprint_verifies(kLongTermRequest));

  // Ours: integrity first, then the fingerprint over everything before it,
  // both verifying; the integrity still verifies with the fingerprint after it.
  StunMessage m = *stun_decode(kRequest);
  // Keeps the four attributes before the sample's MESSAGE-INTEGRITY and FINGERPRINT. Left in, the
  // old integrity would come first, and the first one is what verification checks.
  m.attributes.resize(4);
  Bytes again = stun_encode(m, as_bytes(kShortTermPassword));
  stun_append_fingerprint(again);
  // Only the size is compared. STUN leaves the content of padding bytes open, and they feed both
  // the HMAC and the CRC, so the bytes may differ from the sample's.
  EXPECT_EQ(again.size(), kRequest.size());
  EXPECT_TRUE(stun_fingerprint_verifies(again));
  // The fingerprint raised the length in the header, so this passes only if the HMAC is computed
  // with the length that ends at MESSAGE-INTEGRITY.
  EXPECT_TRUE(stun_integrity_verifies(again, as_bytes(kShortTermPassword)));
  EXPECT_EQ(stun_decode(again)->attributes.back().type, attr::kFingerprint);
  // Bytes beyond the declared length are not a fingerprinted message.
  again.push_back(0);
  EXPECT_FALSE(stun_fingerprint_verifies(again));
}

TEST(Stun, EncodingReproducesTheSampleAndSignsLast) {
  // Re-encoding the long-term sample's attributes under its key gives the
  // same bytes, padding and MESSAGE-INTEGRITY included.
  auto lt = *stun_decode(kLongTermRequest);
  auto key = crypto::md5(as_bytes(to_string(*lt.first(attr::kUsername)) + ":example.org:TheMatrIX"));
  StunMessage unsigned_copy = lt;
  // Removes the sample's MESSAGE-INTEGRITY, its last attribute, because encoding with a key
  // appends a new one.
  unsigned_copy.attributes.pop_back();
  EXPECT_EQ(stun_encode(unsigned_copy, ByteView(key)), kLongTermRequest);

  StunMessage m;
  m.method = method::kCreatePermission;
  m.cls = StunClass::Error;
  m.transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.add(attr::kData, Bytes{1, 2, 3, 4, 5});
  Bytes plain = stun_encode(m);
  EXPECT_EQ(plain.size(), 20u + 4 + 8);
  // The class bits sit at 0x0010 and 0x0100 among the method bits. Error sets both, so method
  // 0x008 becomes 0x0118; the length 0x000c is the 4-byte attribute header plus 5 bytes padded to
  // 8.
  EXPECT_EQ(hex_encode(ByteView(plain).first(4)), "0118000c");
  auto back = stun_decode(plain);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->method, method::kCreatePermission);
  EXPECT_EQ(back->cls, StunClass::Error);
  EXPECT_EQ(*back->first(attr::kData), (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(back->attributes.size(), 1u);
}

TEST(Stun, DecodeRefusesMalformedHeadersAndOverrunningAttributes) {
  // Six bytes of value 7, padded to eight: the declared length is 12 and the message 32 bytes.
  // Each case below spoils one thing in a copy of it.
  Bytes ok = stun_encode(StunMessage{method::kData, StunClass::Indication, {}, {{attr::kData, Bytes(6, 7)}}});
  ASSERT_TRUE(stun_decode(ok));
  struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"short", Bytes(ok.begin(), ok.begin() + 19)},
      {"first byte 64",
       [&] {
         // A STUN message has its top two bits clear; 0x40 is the lowest first byte that breaks
         // this.
         Bytes b = ok;
         b[0] = 0x40;
         return b;
       }()},
      {"cookie",
       [&] {
         // Byte 4 is the first byte of the magic cookie.
         Bytes b = ok;
         b[4] ^= 1;
         return b;
       }()},
      {"length past the bytes",
       [&] {
         // Declares 16 bytes where 12 follow the header. Adding 4 keeps the length a multiple of
         // four, so the overrun is the only reason to refuse.
         Bytes b = ok;
         b[3] += 4;
         return b;
       }()},
      {"attribute past the message",
       [&] {
         // Byte 23 is the low byte of the attribute's length. After its header 8 bytes remain, so
         // 13 runs past the end even before padding.
         Bytes b = ok;
         b[23] = 13;
         return b;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(stun_decode(c.bytes)) << c.name;
  // A message cut short of its padding still decodes; trailing bytes beyond
  // the declared length are not read.
  Bytes unpadded = ok;
  // Length 10 is the attribute header and the six value bytes; the two padding bytes go from both
  // the length and the buffer.
  unpadded[3] = 4 + 6;
  unpadded.resize(20 + 10);
  EXPECT_TRUE(stun_decode(unpadded));
  Bytes trailing = ok;
  trailing.push_back(0xFF);
  EXPECT_EQ(stun_decode(trailing)->attributes.size(), 1u);
  // A 0-byte datagram is nothing.
  EXPECT_FALSE(stun_decode({}));
}

TEST(Stun, XorAddressesNeedTheirFamilysLength) {
  TransactionId id{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
  SocketAddress v4 = *SocketAddress::parse("127.0.0.1:50000");
  SocketAddress v6 = *SocketAddress::parse("[2001:db8::7]:1");
  Bytes e4 = stun_encode_xor_address(v4, id);
  Bytes e6 = stun_encode_xor_address(v6, id);
  // Both forms start with 4 bytes for family and port, followed by 4 address bytes for IPv4 or 16
  // for IPv6.
  EXPECT_EQ(e4.size(), 8u);
  EXPECT_EQ(e6.size(), 20u);
  EXPECT_EQ(stun_decode_xor_address(e4, id), v4);
  EXPECT_EQ(stun_decode_xor_address(e6, id), v6);
  EXPECT_FALSE(stun_decode_xor_address(ByteView(e4).first(7), id));
  EXPECT_FALSE(stun_decode_xor_address(ByteView(e6).first(19), id));
  Bytes bad_family = e4;
  // Byte 1 holds the family, 1 for IPv4 and 2 for IPv6; with 3 the length is still enough, so the
  // family alone causes the refusal.
  bad_family[1] = 3;
  EXPECT_FALSE(stun_decode_xor_address(bad_family, id));
}

TEST(Stun, StreamFramingCutsStunAndChannelDataFrames) {
  Bytes stun = stun_encode(StunMessage{method::kData, StunClass::Indication, {}, {{attr::kData, Bytes(3, 1)}}});
  Bytes channel = {0x40, 0x00, 0x00, 0x05, 1, 2, 3, 4, 5, 0, 0, 0};  // length 5: 12 bytes
  Bytes stream = stun;
  stream.insert(stream.end(), channel.begin(), channel.end());
  stream.insert(stream.end(), stun.begin(), stun.end());

  // Fed in every possible split of two reads, the same frames come out in
  // order and nothing is left over.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    // The buffer outlives the first call, so a frame cut in two must stay in it until the second
    // read completes it. The cuts at 0 and at the full size make one of the reads empty.
    Bytes buffer(stream.begin(), stream.begin() + cut);
    auto frames = take_stream_frames(buffer);
    buffer.insert(buffer.end(), stream.begin() + cut, stream.end());
    auto rest = take_stream_frames(buffer);
    frames.insert(frames.end(), rest.begin(), rest.end());
    ASSERT_EQ(frames.size(), 3u) << cut;
    EXPECT_EQ(frames[0], stun);
    EXPECT_EQ(frames[1], channel);
    EXPECT_EQ(frames[2], stun);
    EXPECT_TRUE(buffer.empty());
  }
  // A header announcing more than is there waits.
  Bytes partial = {0x00, 0x17, 0xFF, 0xFF, 0x21, 0x12, 0xA4, 0x42};
  // The first byte is below 64, so this is read as STUN, with a length of 0xFFFF. The 8 bytes must
  // stay in the buffer for the next read.
  EXPECT_TRUE(take_stream_frames(partial).empty());
  EXPECT_EQ(partial.size(), 8u);
}

}  // namespace stun_test
}  // namespace talvir::turn
