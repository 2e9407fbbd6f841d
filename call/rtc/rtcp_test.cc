/*
 * Checks that compound reports survive writing and reading back, that damaged ones are refused
 * with an exact error text, and that receive statistics hold across a sequence wrap. Apart from
 * the empty input, the refusal cases each damage a copy of one well-formed report. ReceiveStats
 * carries state from call to call, so the order of calls in its test matters.
 */
#include "call/rtc/rtcp.h"

#include <gtest/gtest.h>

#include "call/rtc/rtp.h"

namespace talvir::rtc {
namespace rtcp_test {

TEST(Rtcp, ReportsReadBackAndStartTheCompoundPacket) {
  const SenderInfo sender{ntp_from_wall_ms(1'700'000'000'250), 48000, 250, 20000};
  const ReportBlock block{0xCAFEBABE, 12, -3, 0x1FFFF, 44, 0x12345678, 65536};
  struct {
    std::optional<SenderInfo> sender;
    std::optional<ReportBlock> block;
  } cases[] = {{sender, block}, {sender, std::nullopt}, {std::nullopt, block}, {std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    Bytes b = write_rtcp_report(0x01020304, c.sender, c.block, "talvir-cname");
    EXPECT_EQ(b.size() % 4, 0u);
    EXPECT_EQ(classify(b), PacketKind::Rtcp);
    EXPECT_EQ(b[1], c.sender ? 200 : 201);
    auto r = parse_rtcp(b);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 1u);  // the SDES is skipped
    EXPECT_EQ((*r)[0].ssrc, 0x01020304u);
    EXPECT_EQ((*r)[0].sender, c.sender);
    ASSERT_EQ((*r)[0].blocks.size(), c.block ? 1u : 0u);
    if (c.block) {
      EXPECT_EQ((*r)[0].blocks[0], *c.block);
    }
  }
  // NTP: seconds since 1900 and a quarter second.
  EXPECT_EQ(sender.ntp >> 32, 1'700'000'000ULL + 2208988800ULL);
  // The 250 ms beyond the whole second are a quarter of 2^32, which makes the low word 0x40000000.
  EXPECT_EQ(static_cast<uint32_t>(sender.ntp), 0x40000000u);
}

TEST(Rtcp, MalformedCompoundsAreRefused) {
  Bytes good = write_rtcp_report(1, SenderInfo{}, ReportBlock{}, "c");
  struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"empty", {}, "rtcp: short"},
      {"version 1",
       [&] {
         Bytes b = good;
         b[0] = 0x41;
         return b;
       }(),
       "rtcp: bad version"},
      {"length past the end",
       [&] {
         Bytes b = good;
         // RTCP counts its length in 32-bit words, so this claims 80 bytes more than the packet
         // had.
         b[3] += 20;
         return b;
       }(),
       "rtcp: short"},
      {"block count beyond the packet",
       [&] {
         Bytes b = good;
         // The version bits stay valid while the count claims five blocks, though only one was
         // written.
         b[0] = 0x80 | 5;
         return b;
       }(),
       "rtcp: short"},
      {"trailing bytes",
       [&] {
         Bytes b = good;
         b.push_back(0x80);
         return b;
       }(),
       "rtcp: short"},
  };
  for (const auto& c : cases) {
    auto r = parse_rtcp(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(Rtcp, ReceiveStatsCountLossAcrossTheSequenceWrapAndReportDelay) {
  ReceiveStats s;
  EXPECT_FALSE(s.report(7, 0));
  // 65530 .. 65535, 0 .. 9 with 2 and 3 lost, and 65533 arriving late.
  std::vector<uint16_t> seqs = {65530, 65531, 65532, 65534, 65535, 0, 1, 4, 5, 6, 7, 8, 9, 65533};
  // The expected range runs from 65530 to 65536 + 9, which is 16 packets. 14 arrive, the late
  // 65533 among them, so 2 are lost and the fraction is 2 * 256 / 16 = 32.
  for (uint16_t q : seqs) s.received(q, 0, 0);
  s.sender_report(0x0000'1234'5678'0000ULL, 1000);
  auto r = s.report(7, 1500);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->highest_sequence, 0x10009u);
  EXPECT_EQ(r->cumulative_lost, 2);
  EXPECT_EQ(r->fraction_lost, 2 * 256 / 16);
  EXPECT_EQ(r->last_sr, 0x12345678u);
  EXPECT_EQ(r->delay_since_last_sr, 32768u);  // half a second
  // Nothing new: no loss in the next interval.
  EXPECT_EQ(s.report(7, 2000)->fraction_lost, 0);
}

}  // namespace rtcp_test
}  // namespace talvir::rtc
