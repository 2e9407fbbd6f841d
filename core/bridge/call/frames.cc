/*
 * Encodes and decodes call frames and their payloads. One set of readers holds the payload rules:
 * the parser, the frame writer, the payload decoders and the offer, answer and candidates encoders
 * go through them, so both directions accept the same bytes. Parsing checks the magic, then the
 * header, then the payload, and fills a CallFrame only once everything has passed. The readers
 * hand out views into the caller's bytes, which must outlive them; the decoders turn these into
 * owned copies.
 */
#include "core/bridge/call/frames.h"

#include <cstring>

#include "base/endian.h"
#include "base/json.h"

namespace talvir::core::call {
namespace {

using E = CallFrameError;

constexpr std::array<uint8_t, kCallMagicSize> kMagic = {'T', 'A', 'L', 'V', 'I', 'R', '/', 'C', 'A', 'L', 'L', 0};
constexpr uint16_t kVersion = 1;

// Needed because a cast from a raw byte can give an enum value that has no name.
bool valid_kind(CallFrameKind k) {
  auto v = static_cast<uint8_t>(k);
  return v >= 1 && v <= 9;
}

bool utf8(ByteView b) { return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }

std::string text_of(ByteView b) { return std::string(b.begin(), b.end()); }

// Each reader checks one payload layout in the documented order and, on
// success, leaves views into the input; the decoders copy only from those, so
// nothing is allocated beyond what the input holds.

// An SDP length, its text, and nothing after it.
E read_sdp(ByteReader& r, ByteView& sdp) {
  auto s = r.u32be();
  if (!s) return E::Truncated;
  if (*s > kCallSdpMax) return E::OverLimit;
  auto text = r.bytes(*s);
  if (!text) return E::Truncated;
  if (!r.empty() || !utf8(*text)) return E::Invalid;
  sdp = *text;
  return E::Ok;
}

struct OfferView {
  ByteView grant;
  ByteView sdp;
};

// The epoch comes from the frame header, so a payload cannot be judged alone. At epoch 0 an empty
// grant makes both sides true and is Invalid; at epoch 1 a non-empty grant makes both false and is
// Invalid as well.
E read_offer(ByteView p, uint32_t epoch, OfferView& out) {
  ByteReader r(p);
  auto g = r.u32be();
  if (!g) return E::Truncated;
  if (*g > kCallGrantMax) return E::OverLimit;
  auto grant = r.bytes(*g);
  if (!grant) return E::Truncated;
  // The first offer carries the grant at epoch 0; a restart offer neither.
  if (grant->empty() == (epoch == 0)) return E::Invalid;
  out.grant = *grant;
  return read_sdp(r, out.sdp);
}

E read_answer(ByteView p, ByteView& sdp) {
  ByteReader r(p);
  return read_sdp(r, sdp);
}

struct CandidateView {
  ByteView candidate;
  uint32_t m_line_index = 0;
  ByteView mid;
};
// Room for the largest permitted count is part of the struct, so reading candidates needs no
// allocation.
struct CandidatesView {
  std::array<CandidateView, kCallCandidatesMax> entries;
  size_t count = 0;
  bool end = false;
};

// An empty text is reported as OverLimit, not Invalid. The length is 64 bits wide so that the
// 16-bit candidate length and the 32-bit mid length can share this check.
E read_text(ByteReader& r, uint64_t length, ByteView& out) {
  if (length == 0 || length > kCallCandidateTextMax) return E::OverLimit;
  auto text = r.bytes(length);
  if (!text) return E::Truncated;
  if (!utf8(*text)) return E::Invalid;
  out = *text;
  return E::Ok;
}

E read_candidates(ByteView p, CandidatesView& out) {
  ByteReader r(p);
  auto n = r.u16be();
  if (!n) return E::Truncated;
  // Must come before the loop, because the count from the input becomes the index into the 32
  // entries.
  if (*n > kCallCandidatesMax) return E::OverLimit;
  for (size_t i = 0; i < *n; ++i) {
    CandidateView& c = out.entries[i];
    auto c_len = r.u16be();
    if (!c_len) return E::Truncated;
    if (E e = read_text(r, *c_len, c.candidate); e != E::Ok) return e;
    // The two 4-byte integers that follow are dereferenced without a test of their own, so both
    // must be known to be there.
    if (r.remaining() < 8) return E::Truncated;
    c.m_line_index = *r.u32be();
    uint32_t d_len = *r.u32be();
    if (E e = read_text(r, d_len, c.mid); e != E::Ok) return e;
  }
  auto flag = r.u8();
  if (!flag) return E::Truncated;
  if (*flag > 1 || !r.empty()) return E::Invalid;
  // Count and end flag are set only after the whole payload has passed. On a refusal entries may
  // be partly filled while count is still 0.
  out.count = *n;
  out.end = *flag == 1;
  return E::Ok;
}

}  // namespace

bool is_call_frame(ByteView bytes) {
  // The length test has to come first, since memcmp reads 12 bytes. The version is not looked at,
  // so a frame of another version still counts as a call frame.
  return bytes.size() >= kCallMagicSize && std::memcmp(bytes.data(), kMagic.data(), kCallMagicSize) == 0;
}

CallFrameError check_candidates_payload(ByteView payload) {
  CandidatesView v;
  return read_candidates(payload, v);
}

// The epoch matters only for Offer and Ringing; for the other kinds it is ignored. The switch has
// no default, so a byte that names no kind drops out of it and gives BadKind.
CallFrameError check_call_payload(CallFrameKind kind, uint32_t media_epoch, ByteView payload) {
  // Only Offer, Answer and Candidates may exceed 4,096 bytes; every other
  // kind's own rule bounds its payload far below that.
  switch (kind) {
    case CallFrameKind::Offer: {
      OfferView v;
      return read_offer(payload, media_epoch, v);
    }
    case CallFrameKind::Ringing: return payload.empty() && media_epoch == 0 ? E::Ok : E::Invalid;
    case CallFrameKind::RestartRequest: return payload.empty() ? E::Ok : E::Invalid;
    case CallFrameKind::Answer: {
      ByteView sdp;
      return read_answer(payload, sdp);
    }
    case CallFrameKind::Candidates: return check_candidates_payload(payload);
    case CallFrameKind::Declined:
    case CallFrameKind::Busy:
    case CallFrameKind::Cancelled:
    case CallFrameKind::Hangup: return payload.size() == 2 ? E::Ok : E::Invalid;
  }
  return E::BadKind;
}

// The order of the tests decides which code is reported: with sequence 0 and a wrong length the
// result is Invalid, not LengthMismatch.
Result<CallFrame, CallFrameError> parse_call_signal(ByteView bytes) {
  if (!is_call_frame(bytes)) return err(E::NotCallFrame);
  if (bytes.size() < kCallHeaderSize) return err(E::Truncated);
  // These 52 bytes hold exactly the fields read below: 2 + 1 + 16 + 16 + 8 + 4 + 1 + 4. That is
  // why the reads are dereferenced unchecked; a new field would need a larger header size.
  ByteReader r(bytes.subspan(kCallMagicSize, kCallHeaderSize - kCallMagicSize));
  if (*r.u16be() != kVersion) return err(E::UnsupportedVersion);
  auto kind = static_cast<CallFrameKind>(*r.u8());
  if (!valid_kind(kind)) return err(E::BadKind);
  ByteView call_id = *r.bytes(16);
  ByteView recipient = *r.bytes(16);
  uint64_t sequence = *r.u64be();
  if (sequence == 0) return err(E::Invalid);
  uint32_t epoch = *r.u32be();
  if (*r.u8() != 0) return err(E::ReservedNotZero);
  // Held in 64 bits so that adding the header cannot wrap. In 32 bits a length of 0xFFFFFFFF plus
  // 64 would become 63.
  uint64_t length = *r.u32be();
  if (length + kCallHeaderSize != bytes.size()) return err(E::LengthMismatch);
  if (bytes.size() > kCallFrameMax) return err(E::OverLimit);
  ByteView payload = bytes.subspan(kCallHeaderSize);
  if (E e = check_call_payload(kind, epoch, payload); e != E::Ok) return err(e);

  CallFrame f;
  f.kind = kind;
  std::memcpy(f.call_id.data(), call_id.data(), f.call_id.size());
  f.recipient = *ParticipantId::from_bytes(recipient);
  f.sequence = sequence;
  f.media_epoch = epoch;
  f.payload.assign(payload.begin(), payload.end());
  return f;
}

Result<Bytes, CallFrameError> frame_call_signal(const CallFrame& f) {
  if (!valid_kind(f.kind)) return err(E::BadKind);
  if (f.sequence == 0) return err(E::Invalid);
  if (E e = check_call_payload(f.kind, f.media_epoch, f.payload); e != E::Ok) return err(e);
  // Only Candidates can get here too large. An offer ends at 8 + 4,096 + 32,768 = 36,872 bytes,
  // below the 61,376 allowed, but 32 candidates with the longest texts would pass their own limits
  // and take far more.
  if (f.payload.size() > kCallPayloadMax) return err(E::OverLimit);
  ByteWriter w(kCallHeaderSize + f.payload.size());
  w.bytes(kMagic)
      .u16be(kVersion)
      .u8(static_cast<uint8_t>(f.kind))
      .bytes(f.call_id)
      .bytes(f.recipient.view())
      .u64be(f.sequence)
      .u32be(f.media_epoch)
      .u8(0)
      .u32be(static_cast<uint32_t>(f.payload.size()))
      .bytes(f.payload);
  return w.take();
}

std::optional<Bytes> encode_offer_payload(ByteView grant, std::string_view sdp, uint32_t media_epoch) {
  // Sizes first, so that no length is cut down to 32 bits.
  if (grant.size() > kCallGrantMax || sdp.size() > kCallSdpMax) return std::nullopt;
  ByteWriter w(8 + grant.size() + sdp.size());
  w.u32be(static_cast<uint32_t>(grant.size()))
      .bytes(grant)
      .u32be(static_cast<uint32_t>(sdp.size()))
      .bytes(as_bytes(sdp));
  // Running the reader over the finished bytes applies the UTF-8 rule and the grant and epoch
  // rule, which the size test above does not cover.
  if (check_call_payload(CallFrameKind::Offer, media_epoch, w.view()) != E::Ok) return std::nullopt;
  return w.take();
}

std::optional<OfferPayload> decode_offer_payload(ByteView payload, uint32_t media_epoch) {
  OfferView v;
  if (read_offer(payload, media_epoch, v) != E::Ok) return std::nullopt;
  return OfferPayload{Bytes(v.grant.begin(), v.grant.end()), text_of(v.sdp)};
}

std::optional<Bytes> encode_answer_payload(std::string_view sdp) {
  if (sdp.size() > kCallSdpMax) return std::nullopt;
  ByteWriter w(4 + sdp.size());
  w.u32be(static_cast<uint32_t>(sdp.size())).bytes(as_bytes(sdp));
  // The epoch passed is 0 because the Answer check does not use it.
  if (check_call_payload(CallFrameKind::Answer, 0, w.view()) != E::Ok) return std::nullopt;
  return w.take();
}

std::optional<std::string> decode_answer_payload(ByteView payload) {
  ByteView sdp;
  if (read_answer(payload, sdp) != E::Ok) return std::nullopt;
  return text_of(sdp);
}

std::optional<Bytes> encode_candidates_payload(std::span<const CallCandidate> candidates, bool end_of_candidates) {
  if (candidates.size() > kCallCandidatesMax) return std::nullopt;
  // Tested before the casts below: 8,192 fits in the 16-bit candidate length, whereas a text of
  // 65,537 bytes would be written with length 1.
  auto fits = [](const std::string& t) { return !t.empty() && t.size() <= kCallCandidateTextMax; };
  ByteWriter w;
  w.u16be(static_cast<uint16_t>(candidates.size()));
  for (const CallCandidate& c : candidates) {
    if (!fits(c.candidate) || !fits(c.mid)) return std::nullopt;
    w.u16be(static_cast<uint16_t>(c.candidate.size()))
        .bytes(as_bytes(c.candidate))
        .u32be(c.m_line_index)
        .u32be(static_cast<uint32_t>(c.mid.size()))
        .bytes(as_bytes(c.mid));
  }
  w.u8(end_of_candidates ? 1 : 0);
  // Four candidates with two full texts each take 4 * 16,394 = 65,576 bytes. Each meets its own
  // limits, but the total exceeds the payload limit, so the whole list is refused.
  if (check_candidates_payload(w.view()) != E::Ok || w.size() > kCallPayloadMax) return std::nullopt;
  return w.take();
}

std::optional<CandidatesPayload> decode_candidates_payload(ByteView payload) {
  CandidatesView v;
  if (read_candidates(payload, v) != E::Ok) return std::nullopt;
  CandidatesPayload out;
  out.end_of_candidates = v.end;
  out.candidates.reserve(v.count);
  for (size_t i = 0; i < v.count; ++i) {
    const CandidateView& c = v.entries[i];
    out.candidates.push_back({text_of(c.candidate), c.m_line_index, text_of(c.mid)});
  }
  return out;
}

Bytes encode_end_payload(uint16_t end_code) { return ByteWriter(2).u16be(end_code).take(); }

// Anything but two bytes is refused; the code itself is returned whatever its value, so 01 02
// gives 0x0102.
std::optional<uint16_t> decode_end_payload(ByteView payload) {
  if (payload.size() != 2) return std::nullopt;
  return ByteReader(payload).u16be();
}

}  // namespace talvir::core::call
