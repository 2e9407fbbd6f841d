/*
 * Sorts datagrams arriving on one shared port by their leading bytes, and reads and writes RTP
 * packets. The parser walks forward over the variable-length header parts, checking the size
 * before it reads them, then trims padding from the end; the payload is what remains between.
 */
#include "call/rtc/rtp.h"

#include "base/endian.h"

namespace talvir::rtc {
namespace {

// Neither helper checks bounds, so callers must test the size first.
uint16_t be16(ByteView b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t be32(ByteView b, size_t at) { return uint32_t(be16(b, at)) << 16 | be16(b, at + 2); }

}  // namespace

PacketKind classify(ByteView d) {
  if (d.empty()) return PacketKind::Unknown;
  uint8_t b = d[0];
  if (b <= 3) return PacketKind::Stun;
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 128 && b <= 191 && d.size() >= 2) {
    // RTCP packet types 192..223 sit where RTP's marker bit and payload type would.
    uint8_t pt = d[1];
    return pt >= 192 && pt <= 223 ? PacketKind::Rtcp : PacketKind::Rtp;
  }
  return PacketKind::Unknown;
}

Result<RtpPacket, std::string> parse_rtp(ByteView d) {
  auto fail = [](const char* e) { return err(std::string(e)); };
  if (d.size() < 12) return fail("rtp: short");
  if ((d[0] >> 6) != 2) return fail("rtp: bad version");
  // The low four bits count 4-byte CSRCs: 0x81 moves the offset from 12 to 16.
  size_t at = 12 + 4 * size_t(d[0] & 15);
  if (d.size() < at) return fail("rtp: short");
  if (d[0] & 0x10) {
    if (d.size() < at + 4) return fail("rtp: short");
    at += 4 + 4 * size_t(be16(d, at + 2));
    if (d.size() < at) return fail("rtp: short");
  }
  size_t end = d.size();
  if (d[0] & 0x20) {
    size_t pad = d[end - 1];
    // The padding count includes its own byte, so zero is invalid.
    if (pad == 0 || pad > end - at) return fail("rtp: bad padding");
    end -= pad;
  }
  RtpPacket p;
  p.header.marker = d[1] & 0x80;
  p.header.payload_type = d[1] & 0x7f;
  p.header.sequence = be16(d, 2);
  p.header.timestamp = be32(d, 4);
  p.header.ssrc = be32(d, 8);
  // This is a view into d, whose bytes must outlive the packet.
  p.payload = d.subspan(at, end - at);
  return p;
}

Bytes write_rtp(const RtpHeader& h, ByteView payload) {
  ByteWriter w(12 + payload.size());
  w.u8(0x80).u8(static_cast<uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7f)));
  w.u16be(h.sequence).u32be(h.timestamp).u32be(h.ssrc).bytes(payload);
  return w.take();
}

}  // namespace talvir::rtc
