/*
 * Writes and parses RTCP reports and keeps the reception statistics that go into them. A written
 * packet is a sender or receiver report followed by a source description with the CNAME; the
 * parser walks such a compound and keeps only the reports. ReceiveStats is fed each RTP packet and
 * the NTP time of each sender report, and report() turns its counters into a block. Each call of
 * report() also closes the interval that the loss fraction covers.
 */
#include "call/rtc/rtcp.h"

#include <algorithm>
#include <cmath>

#include "base/endian.h"

namespace talvir::rtc {
namespace {

constexpr uint8_t kSr = 200;
constexpr uint8_t kRr = 201;
constexpr uint8_t kSdes = 202;
constexpr uint8_t kCname = 1;
// Seconds from the NTP epoch, 1900, to the Unix epoch, 1970.
constexpr uint64_t kNtpUnixOffset = 2208988800ULL;

void put_block(ByteWriter& w, const ReportBlock& b) {
  w.u32be(b.ssrc).u8(b.fraction_lost);
  // Keeps the low 24 bits in two's complement: -1 goes out as 0xFFFFFF.
  const uint32_t lost = static_cast<uint32_t>(b.cumulative_lost) & 0xFFFFFF;
  w.u8(static_cast<uint8_t>(lost >> 16)).u16be(static_cast<uint16_t>(lost));
  w.u32be(b.highest_sequence).u32be(b.jitter).u32be(b.last_sr).u32be(b.delay_since_last_sr);
}

// The length field counts 32-bit words less one: a receiver report with one block has 32 bytes and
// gets 7. It measures to the end of `b`, so call it before anything follows the packet.
void set_length(Bytes& b, size_t start) {
  const size_t words = (b.size() - start) / 4 - 1;
  b[start + 2] = static_cast<uint8_t>(words >> 8);
  b[start + 3] = static_cast<uint8_t>(words);
}

}  // namespace

uint64_t ntp_from_wall_ms(int64_t wall_ms) {
  const uint64_t secs = static_cast<uint64_t>(wall_ms / 1000) + kNtpUnixOffset;
  // Milliseconds as a 32-bit binary fraction: 500 gives 0x80000000. wall_ms must not be negative,
  // or the remainder would be too.
  const uint64_t frac = (static_cast<uint64_t>(wall_ms % 1000) << 32) / 1000;
  return secs << 32 | frac;
}

Bytes write_rtcp_report(uint32_t ssrc, const std::optional<SenderInfo>& sender, const std::optional<ReportBlock>& block,
                        std::string_view cname) {
  ByteWriter w;
  w.u8(static_cast<uint8_t>(0x80 | (block ? 1 : 0))).u8(sender ? kSr : kRr).u16be(0).u32be(ssrc);
  if (sender) w.u64be(sender->ntp).u32be(sender->rtp_timestamp).u32be(sender->packets).u32be(sender->octets);
  if (block) put_block(w, *block);
  Bytes out = w.take();
  set_length(out, 0);

  const size_t sdes = out.size();
  // The item's length is a single byte, so a longer name is cut.
  const std::string_view name = cname.substr(0, 255);
  ByteWriter s;
  s.u8(0x81).u8(kSdes).u16be(0).u32be(ssrc).u8(kCname).u8(static_cast<uint8_t>(name.size())).bytes(as_bytes(name));
  // The item list ends with a zero byte, then pads to a word.
  s.u8(0);
  while (s.size() % 4) s.u8(0);
  out.insert(out.end(), s.view().begin(), s.view().end());
  // A 3-byte name makes 8 + 2 + 3 + 1 = 14 bytes, padded to 16, so the length is 3.
  set_length(out, sdes);
  return out;
}

// All or nothing: one malformed packet discards the reports already read. Well-formed packets of
// other types are skipped by their length.
Result<std::vector<RtcpReport>, std::string> parse_rtcp(ByteView b) {
  auto fail = [](const char* e) { return err(std::string(e)); };
  std::vector<RtcpReport> reports;
  size_t at = 0;
  if (b.size() < 4) return fail("rtcp: short");
  while (at < b.size()) {
    if (b.size() - at < 4) return fail("rtcp: short");
    if ((b[at] >> 6) != 2) return fail("rtcp: bad version");
    // At least 4, even for a length field of 0, so the loop always advances.
    const size_t len = 4 * (size_t(b[at + 2] << 8 | b[at + 3]) + 1);
    if (len > b.size() - at) return fail("rtcp: short");
    const uint8_t pt = b[at + 1];
    const size_t count = b[at] & 31;
    if (pt == kSr || pt == kRr) {
      // Bounded to this packet, so a count too large for it fails instead of reading into the next
      // one.
      ByteReader r(b.subspan(at + 4, len - 4));
      RtcpReport rep;
      auto ssrc = r.u32be();
      if (!ssrc) return fail("rtcp: short");
      rep.ssrc = *ssrc;
      if (pt == kSr) {
        auto ntp = r.u64be();
        auto ts = r.u32be();
        auto packets = r.u32be();
        auto octets = r.u32be();
        // Testing the last read is enough: where an earlier one ran short, too few bytes remain
        // for this one.
        if (!octets) return fail("rtcp: short");
        rep.sender = SenderInfo{*ntp, *ts, *packets, *octets};
      }
      for (size_t i = 0; i < count; ++i) {
        ReportBlock blk;
        auto s = r.u32be();
        auto lost = r.u32be();
        auto hi = r.u32be();
        auto jit = r.u32be();
        auto lsr = r.u32be();
        auto dlsr = r.u32be();
        if (!dlsr) return fail("rtcp: short");
        blk.ssrc = *s;
        blk.fraction_lost = static_cast<uint8_t>(*lost >> 24);
        const uint32_t cum = *lost & 0xFFFFFF;
        // Extends the sign of the 24-bit value: 0xFFFFFF becomes -1.
        blk.cumulative_lost = cum & 0x800000 ? static_cast<int32_t>(cum) - 0x1000000 : static_cast<int32_t>(cum);
        blk.highest_sequence = *hi;
        blk.jitter = *jit;
        blk.last_sr = *lsr;
        blk.delay_since_last_sr = *dlsr;
        rep.blocks.push_back(blk);
      }
      reports.push_back(std::move(rep));
    }
    at += len;
  }
  return reports;
}

void ReceiveStats::received(uint16_t seq, uint32_t timestamp, uint32_t arrival) {
  if (!started_) {
    started_ = true;
    max_seq_ = seq;
    base_seq_ = seq;
  } else {
    // The distance modulo 65536; below 0x8000 it counts as forward. From 65535 to 0 it is 1, and
    // the smaller number then adds a cycle. Late packets and duplicates leave the maximum alone
    // but are still counted as received.
    const uint16_t delta = static_cast<uint16_t>(seq - max_seq_);
    if (delta != 0 && delta < 0x8000) {
      if (seq < max_seq_) cycles_ += 0x10000;
      max_seq_ = seq;
    }
  }
  ++received_;
  // Both must be in RTP timestamp units. A transit change of 160 lifts a jitter of 0 to 10.
  const int64_t transit = static_cast<int64_t>(arrival) - static_cast<int64_t>(timestamp);
  if (last_transit_) {
    const double d = std::abs(static_cast<double>(transit - *last_transit_));
    jitter_ += (d - jitter_) / 16.0;
  }
  last_transit_ = transit;
}

void ReceiveStats::sender_report(uint64_t ntp, int64_t arrival_ms) {
  // The middle 32 bits: the low half of the seconds and the high half of the fraction.
  last_sr_ = static_cast<uint32_t>(ntp >> 16);
  last_sr_arrival_ms_ = arrival_ms;
}

std::optional<ReportBlock> ReceiveStats::report(uint32_t ssrc, int64_t now_ms) {
  if (!started_) return std::nullopt;
  ReportBlock b;
  b.ssrc = ssrc;
  const uint64_t extended = cycles_ + max_seq_;
  const uint64_t expected = extended - base_seq_ + 1;
  // Duplicates can make this negative.
  const int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
  b.cumulative_lost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  const int64_t expected_interval = static_cast<int64_t>(expected - expected_prior_);
  const int64_t lost_interval = expected_interval - static_cast<int64_t>(received_ - received_prior_);
  expected_prior_ = expected;
  received_prior_ = received_;
  // In 1/256ths: 25 lost of 100 expected gives 64. A total loss would give 256, which does not fit
  // the byte, hence the cap.
  b.fraction_lost = expected_interval > 0 && lost_interval > 0
                        ? static_cast<uint8_t>(std::min<int64_t>((lost_interval << 8) / expected_interval, 255))
                        : 0;
  b.highest_sequence = static_cast<uint32_t>(extended);
  b.jitter = static_cast<uint32_t>(jitter_);
  b.last_sr = last_sr_;
  // In units of 1/65536 s, so 1500 ms gives 98304. A last_sr_ of 0 stands for no sender report
  // yet.
  if (last_sr_ != 0)
    b.delay_since_last_sr = static_cast<uint32_t>(std::max<int64_t>(0, now_ms - last_sr_arrival_ms_) * 65536 / 1000);
  return b;
}

}  // namespace talvir::rtc
