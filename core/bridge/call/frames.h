#pragma once
// Call signalling frames: a 64-byte header (big-endian integers) and a
// kind-specific payload. Pure codec: every refusal is a code, nothing is
// logged, and a refused frame copies nothing out.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/result.h"

namespace talvir::core::call {

using CallIdBytes = std::array<uint8_t, 16>;

// The underlying byte may hold any value: the writer refuses those outside 1..9.
enum class CallFrameKind : uint8_t {
  Offer = 1,
  Ringing = 2,
  Answer = 3,
  Candidates = 4,
  Declined = 5,
  Busy = 6,
  Cancelled = 7,
  Hangup = 8,
  RestartRequest = 9,
};

// Result codes of the reader and the checks; Ok (8) is success.
enum class CallFrameError : uint8_t {
  NotCallFrame = 0,
  Truncated = 1,
  UnsupportedVersion = 2,
  BadKind = 3,
  ReservedNotZero = 4,
  LengthMismatch = 5,
  OverLimit = 6,
  Invalid = 7,
  Ok = 8,
};

inline constexpr size_t kCallMagicSize = 12;
inline constexpr size_t kCallHeaderSize = 64;
inline constexpr size_t kCallFrameMax = 61'440;
inline constexpr size_t kCallPayloadMax = kCallFrameMax - kCallHeaderSize;
inline constexpr size_t kCallSmallPayloadMax = 4'096;
inline constexpr size_t kCallGrantMax = 4'096;
inline constexpr size_t kCallSdpMax = 32'768;
inline constexpr size_t kCallCandidatesMax = 32;
inline constexpr size_t kCallCandidateTextMax = 8'192;

struct CallFrame {
  CallFrameKind kind = CallFrameKind::Ringing;
  CallIdBytes call_id{};
  ParticipantId recipient;
  uint64_t sequence = 0;
  uint32_t media_epoch = 0;
  Bytes payload;
  bool operator==(const CallFrame&) const = default;
};

Result<CallFrame, CallFrameError> parse_call_signal(ByteView bytes);
// Codes 1, 3, 6 or 7 on refusal; what it writes always parses back equal.
Result<Bytes, CallFrameError> frame_call_signal(const CallFrame& frame);
CallFrameError check_call_payload(CallFrameKind kind, uint32_t media_epoch, ByteView payload);
CallFrameError check_candidates_payload(ByteView payload);
bool is_call_frame(ByteView bytes);

struct OfferPayload {
  Bytes grant;
  std::string sdp;
  bool operator==(const OfferPayload&) const = default;
};

struct CallCandidate {
  std::string candidate;
  uint32_t m_line_index = 0;
  std::string mid;
  bool operator==(const CallCandidate&) const = default;
};

struct CandidatesPayload {
  std::vector<CallCandidate> candidates;
  bool end_of_candidates = false;
  bool operator==(const CandidatesPayload&) const = default;
};

// Payload operations for the call media; a refusal is an empty result. Each
// encoder's output passes the same check its decoder applies.
std::optional<Bytes> encode_offer_payload(ByteView grant, std::string_view sdp, uint32_t media_epoch);
std::optional<OfferPayload> decode_offer_payload(ByteView payload, uint32_t media_epoch);
std::optional<Bytes> encode_answer_payload(std::string_view sdp);
std::optional<std::string> decode_answer_payload(ByteView payload);
std::optional<Bytes> encode_candidates_payload(std::span<const CallCandidate> candidates, bool end_of_candidates);
std::optional<CandidatesPayload> decode_candidates_payload(ByteView payload);
Bytes encode_end_payload(uint16_t end_code);
std::optional<uint16_t> decode_end_payload(ByteView payload);

}  // namespace talvir::core::call
