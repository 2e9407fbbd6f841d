/*
 * Pins down the first-byte ranges that classify uses, including their edges, and checks that RTP
 * packets read back as written. A hand-built packet covers the optional parts write_rtp does not
 * produce, and the last test ties each kind of damage to its error text.
 */
#include "call/rtc/rtp.h"

#include <gtest/gtest.h>

namespace talvir::rtc {
namespace rtp_test {

TEST(Demux, ByFirstBytes) {
  struct Case {
    Bytes d;
    PacketKind want;
  };
  const Case cases[] = {
      {{0x00, 0x01}, PacketKind::Stun},  {{0x03}, PacketKind::Stun},
      {{0x04}, PacketKind::Unknown},     {{20, 0xfe}, PacketKind::Dtls},
      {{63}, PacketKind::Dtls},          {{64, 0}, PacketKind::Unknown},
      {{0x80, 111}, PacketKind::Rtp},    {{0x80, 0x80 | 111}, PacketKind::Rtp},
      {{0x81, 200}, PacketKind::Rtcp},   {{0x80, 201}, PacketKind::Rtcp},
      {{0x80, 223}, PacketKind::Rtcp},   {{0x80, 224}, PacketKind::Rtp},
      {{0x80}, PacketKind::Unknown},     {{}, PacketKind::Unknown},
      {{192, 111}, PacketKind::Unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.d), c.want) << int(c.d.empty() ? -1 : c.d[0]);
}

TEST(Rtp, RoundTripAndOptionalParts) {
  RtpHeader h{true, 96, 65535, 0xdeadbeef, 0x01020304};
  Bytes payload = {1, 2, 3};
  Bytes d = write_rtp(h, payload);
  auto p = parse_rtp(d);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->header, h);
  EXPECT_EQ(Bytes(p->payload.begin(), p->payload.end()), payload);

  // One CSRC, a one-word extension and two bytes of padding around the payload.
  Bytes full = {0xb1, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 9, 9, 9, 9, 0xbe, 0xde, 0, 1, 7, 7, 7, 7, 5, 6, 0, 2};
  // 0xb1 sets version 2, padding, extension and one CSRC. The offset goes 12, 16 after the CSRC,
  // 24 after the extension; the final 2 cuts the end from 28 to 26, leaving bytes 24 and 25.
  auto q = parse_rtp(full);
  ASSERT_TRUE(q.ok()) << q.error();
  EXPECT_EQ(Bytes(q->payload.begin(), q->payload.end()), (Bytes{5, 6}));
}

TEST(Rtp, Refused) {
  struct Case {
    Bytes d;
    const char* error;
  };
  const Case cases[] = {
      {{0x80, 96, 0, 1}, "rtp: short"},
      {{0x40, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, "rtp: bad version"},
      {{0x81, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, "rtp: short"},
      {{0x90, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xbe, 0xde, 0, 2, 0, 0, 0, 0}, "rtp: short"},
      {{0xa0, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 9}, "rtp: bad padding"},
      {{0xa0, 96, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 1, 0}, "rtp: bad padding"},
  };
  // In the padding cases two bytes follow the header, so a count of 9 reaches too far back and 0
  // does not count itself.
  for (const auto& c : cases) {
    auto p = parse_rtp(c.d);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error(), c.error);
  }
}

}  // namespace rtp_test
}  // namespace talvir::rtc
