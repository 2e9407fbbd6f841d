#pragma once
// Demultiplexing of one bundled port and the fixed RTP header.
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace talvir::rtc {

enum class PacketKind : uint8_t { Stun, Dtls, Rtp, Rtcp, Unknown };

// By the first byte (and, for RTP/RTCP, the second), as one muxed port sees them.
PacketKind classify(ByteView datagram);

struct RtpHeader {
  bool marker = false;
  uint8_t payload_type = 0;
  uint16_t sequence = 0;
  uint32_t timestamp = 0;
  uint32_t ssrc = 0;
  bool operator==(const RtpHeader&) const = default;
};

struct RtpPacket {
  RtpHeader header;
  ByteView payload;  // inside the parsed datagram: CSRCs, extension and padding removed
};

// Errors are stable texts starting with "rtp: ".
Result<RtpPacket, std::string> parse_rtp(ByteView datagram);
Bytes write_rtp(const RtpHeader& h, ByteView payload);

}  // namespace talvir::rtc
