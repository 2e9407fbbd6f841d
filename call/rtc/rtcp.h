#pragma once
// RTCP of one audio stream: compound sender or receiver reports with the
// CNAME, the receive statistics they carry, and a bounded reader of what
// the peer sends (everything but SR and RR is skipped).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace talvir::rtc {

struct SenderInfo {
  uint64_t ntp = 0;  // 32.32 fixed point seconds since 1900
  uint32_t rtp_timestamp = 0;
  uint32_t packets = 0;
  uint32_t octets = 0;
  bool operator==(const SenderInfo&) const = default;
};

struct ReportBlock {
  uint32_t ssrc = 0;
  uint8_t fraction_lost = 0;
  int32_t cumulative_lost = 0;  // 24 bits, signed
  uint32_t highest_sequence = 0;
  uint32_t jitter = 0;
  uint32_t last_sr = 0;
  uint32_t delay_since_last_sr = 0;  // 1/65536 s
  bool operator==(const ReportBlock&) const = default;
};

struct RtcpReport {
  uint32_t ssrc = 0;
  std::optional<SenderInfo> sender;  // an SR
  std::vector<ReportBlock> blocks;
};

// An SR when `sender` is given, else an RR, then SDES with the CNAME.
Bytes write_rtcp_report(uint32_t ssrc, const std::optional<SenderInfo>& sender, const std::optional<ReportBlock>& block,
                        std::string_view cname);
// The SR and RR packets of a compound packet. Errors start with "rtcp: ".
Result<std::vector<RtcpReport>, std::string> parse_rtcp(ByteView compound);

uint64_t ntp_from_wall_ms(int64_t wall_ms);

// What a receiver report says about one incoming stream (RFC 3550 A.3, A.8).
class ReceiveStats {
 public:
  // One packet: its sequence number, RTP timestamp and arrival in clock units.
  void received(uint16_t sequence, uint32_t timestamp, uint32_t arrival);
  // The peer's latest SR: the middle of its NTP time and when it arrived (ms).
  void sender_report(uint64_t ntp, int64_t arrival_ms);
  std::optional<ReportBlock> report(uint32_t ssrc, int64_t now_ms);
  uint64_t packets() const { return received_; }

 private:
  bool started_ = false;
  uint16_t max_seq_ = 0;
  uint32_t cycles_ = 0;
  uint32_t base_seq_ = 0;
  uint64_t received_ = 0;
  uint64_t expected_prior_ = 0;
  uint64_t received_prior_ = 0;
  double jitter_ = 0;
  std::optional<int64_t> last_transit_;
  uint32_t last_sr_ = 0;
  int64_t last_sr_arrival_ms_ = 0;
};

}  // namespace talvir::rtc
