#pragma once
// Session descriptions for one bundled Opus audio line, as JSEP peers write
// them. The reader is tolerant of what browsers and media frameworks add
// (other codecs, rtcp-fb, extmap, ssrc lines, LF or CRLF) and bounded.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talvir::rtc {

inline constexpr uint8_t kOpusPayloadType = 111;
inline constexpr size_t kMaxRemoteCandidates = 32;
inline constexpr size_t kMaxSdpBytes = 64 * 1024;

using Fingerprint = std::array<uint8_t, 32>;  // SHA-256 of the DTLS certificate

enum class DtlsSetup : uint8_t { ActPass, Active, Passive };

// A media line the answer refuses (port 0), kept as the offer wrote it.
struct RejectedLine {
  std::string media;  // "video", "application", a second "audio"
  std::string proto;
  std::string formats;
  std::string mid;  // empty when the offer gave none
  bool operator==(const RejectedLine&) const = default;
};

struct LocalDescription {
  uint64_t session_id = 0;
  uint64_t version = 1;
  std::string ufrag;
  std::string pwd;
  Fingerprint fingerprint{};
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid = "0";
  uint8_t payload_type = kOpusPayloadType;
  uint32_t ssrc = 0;
  std::string cname;
  std::vector<std::string> candidates;  // "candidate:..." attribute values
  // Lines of an answer: the audio line's place among the offer's lines and
  // the offer's other lines, refused in the answer.
  size_t audio_index = 0;
  std::vector<RejectedLine> rejected;
};

std::string write_sdp(const LocalDescription& d);

struct RemoteDescription {
  std::string ufrag;
  std::string pwd;
  Fingerprint fingerprint{};
  DtlsSetup setup = DtlsSetup::ActPass;
  std::string mid;
  uint8_t payload_type = kOpusPayloadType;  // the peer's Opus payload type
  std::optional<uint32_t> ssrc;
  std::vector<std::string> candidates;  // at most kMaxRemoteCandidates
  bool end_of_candidates = false;
  size_t audio_index = 0;
  std::vector<RejectedLine> rejected;  // every other media line, in order
};

// Errors are stable texts starting with "sdp: ".
Result<RemoteDescription, std::string> parse_sdp(std::string_view text);

// One ICE candidate line ("candidate:" prefix optional).
struct Candidate {
  std::string foundation;
  uint32_t component = 1;
  std::string transport;  // lower case: "udp", "tcp"
  uint32_t priority = 0;
  std::string address;
  uint16_t port = 0;
  std::string type;  // "host", "srflx", "prflx", "relay"
  bool operator==(const Candidate&) const = default;
};

Result<Candidate, std::string> parse_candidate(std::string_view line);
std::string write_candidate(const Candidate& c);

std::string format_fingerprint(const Fingerprint& f);  // "AB:CD:..."
std::optional<Fingerprint> parse_fingerprint(std::string_view text);

}  // namespace talvir::rtc
