/*
 * Checks the call frame format from both sides: bytes laid out by hand go through the reader, and
 * the same values held in a CallFrame go through the writer, and both must give the same result
 * code. The helpers build headers and payloads without the encoders under test, so a mistake
 * shared by an encoder and its decoder still shows. One table of cases feeds two tests, the first
 * with whole frames and the second with the bare payloads, which go to the checks and the
 * decoders. The remaining tests start from the encoders and cover round trips, the magic and the
 * input that encoders refuse.
 */
#include "core/bridge/call/frames.h"

#include <gtest/gtest.h>

#include "base/endian.h"

namespace talvir::core::call {
namespace frames_test {

using K = CallFrameKind;
using E = CallFrameError;

// Header fields as written on the wire, including the values the writer
// never produces, so that the reader's checks can be reached one by one.
struct Header {
  // The defaults together form a valid Ringing frame (kind 2, non-zero sequence, epoch 0, no
  // payload), so a case names only the fields it changes and a failure points at those.
  uint16_t version = 1;
  uint8_t kind = 2;
  uint64_t sequence = 7;
  uint32_t epoch = 0;
  uint8_t reserved = 0;
  int64_t length_delta = 0;  // added to the real payload length
};

// Eleven characters and a closing zero, 12 bytes in all. They are spelled out here so that a
// change of the magic in the library makes these tests fail.
const Bytes kMagic = {'T', 'A', 'L', 'V', 'I', 'R', '/', 'C', 'A', 'L', 'L', 0};

// Runs from 0xc0 to 0xcf, while recipient() runs from 0x10 to 0x1f. The two 16-byte ids lie side
// by side in the header, and distinct bytes reveal a swap or a shifted offset.
CallIdBytes call_id() {
  CallIdBytes c;
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<uint8_t>(0xc0 + i);
  return c;
}
ParticipantId recipient() {
  std::array<uint8_t, 16> a;
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<uint8_t>(0x10 + i);
  return ParticipantId(a);
}

// Writes the header in wire order, all numbers big-endian: 12 + 2 + 1 + 16 + 16 + 8 + 4 + 1 + 4 =
// 64 bytes, then the payload. The sum with length_delta is taken as signed, so a delta of -1 on a
// 2-byte payload declares 1.
Bytes raw_frame(const Header& h, ByteView payload) {
  ByteWriter w;
  w.bytes(kMagic).u16be(h.version).u8(h.kind).bytes(call_id()).bytes(recipient().view());
  w.u64be(h.sequence).u32be(h.epoch).u8(h.reserved);
  w.u32be(static_cast<uint32_t>(static_cast<int64_t>(payload.size()) + h.length_delta));
  w.bytes(payload);
  return w.take();
}

Bytes repeat(size_t n, uint8_t b = 'a') { return Bytes(n, b); }
// Works on its own copy and needs at least one byte, because pop_back on an empty vector is
// undefined.
Bytes drop_last(Bytes b) {
  b.pop_back();
  return b;
}

// Both length fields match the bytes that follow them, so an oversized grant or sdp breaks its
// limit and nothing else. The tail lands after the sdp, where a valid offer has ended.
Bytes offer(size_t grant, size_t sdp, const Bytes& tail = {}) {
  ByteWriter w;
  w.u32be(static_cast<uint32_t>(grant)).bytes(repeat(grant, 'g'));
  w.u32be(static_cast<uint32_t>(sdp)).bytes(repeat(sdp, 's')).bytes(tail);
  return w.take();
}

// The layout, a length and then the sdp, is also how an offer ends. The row for an offer with a
// malformed sdp relies on this and appends the result to a hand-made grant.
Bytes answer(ByteView sdp, const Bytes& tail = {}) {
  return ByteWriter().u32be(static_cast<uint32_t>(sdp.size())).bytes(sdp).bytes(tail).take();
}

// Holds raw bytes with no rules applied, so that empty or malformed text and mids can be written
// too.
struct RawCandidate {
  Bytes text;
  uint32_t index = 0;
  // One byte by default; candidates_of_size counts on a mid of that length.
  Bytes mid = {'0'};
};

// A given count replaces the real number of entries. With 33 and an empty list the reader has to
// refuse the count itself, as OverLimit, before it misses the entries and reports Truncated.
Bytes candidates(const std::vector<RawCandidate>& list, uint8_t flag = 1, const Bytes& tail = {},
                 std::optional<uint16_t> count = std::nullopt) {
  ByteWriter w;
  w.u16be(count.value_or(static_cast<uint16_t>(list.size())));
  for (const auto& c : list) {
    w.u16be(static_cast<uint16_t>(c.text.size())).bytes(c.text).u32be(c.index);
    w.u32be(static_cast<uint32_t>(c.mid.size())).bytes(c.mid);
  }
  return w.u8(flag).bytes(tail).take();
}

// A valid Candidates payload of exactly `total` bytes.
Bytes candidates_of_size(size_t total) {
  // 2 bytes of text length, 4 of index, 4 of mid length and 1 of mid.
  constexpr size_t kFixed = 11;  // two lengths, the index and a 1-byte mid
  std::vector<RawCandidate> list;
  // The 3 bytes taken off are the 2-byte count and the end flag. The total must be 3 or at least
  // 15, since the smallest entry takes 12 bytes and a smaller remainder would make the text length
  // wrap below zero.
  size_t left = total - 3;
  while (left > 0) {
    size_t entry = std::min(left, kFixed + kCallCandidateTextMax);
    // Keeps the last entry from being too short to hold any text. With 8210 bytes left, a full
    // entry of 8203 would leave 7, so this one shrinks to 8198 and leaves exactly 12.
    if (left - entry > 0 && left - entry < kFixed + 1) entry = left - (kFixed + 1);
    list.push_back({repeat(entry - kFixed), 0, {'0'}});
    left -= entry;
  }
  Bytes out = candidates(list);
  // Guards the helper itself: a wrong size here would make the size-limit row test something else.
  EXPECT_EQ(out.size(), total);
  return out;
}

// The byte 0xff occurs nowhere in UTF-8. Plain letters on both sides mean that a check of only the
// first or last byte would miss it.
const Bytes kBadUtf8 = {'a', 0xff, 'b'};

// One frame and the code expected for it. The same code applies to the reader and, where the
// writer can express the frame, to the writer.
struct Case {
  const char* name;
  Header header;
  Bytes payload;
  E want;
  bool writer = true;                       // the writer can express this frame
  std::optional<Bytes> raw = std::nullopt;  // bytes used instead of the header
};

std::vector<Case> cases() {
  Bytes magic_only = kMagic;
  Bytes wrong_magic = raw_frame({}, {});
  // Changes one byte inside the magic of an otherwise valid frame, so nothing else can be the
  // cause of the refusal.
  wrong_magic[10] = 'X';
  // An offer carries a grant at epoch 0 and must have an empty one at any later epoch; the rows
  // try both sides of that rule.
  Header offer0{.kind = 1}, offer1{.kind = 1, .epoch = 1}, offer3{.kind = 1, .epoch = 3};
  Header answer_h{.kind = 3, .epoch = 9}, cand{.kind = 4, .epoch = 2}, busy{.kind = 6};
  // Rows that break two rules at once pin the order of the checks. Version 2 with kind 0 must
  // report the version, sequence 0 with a reserved byte must report Invalid, and sequence 0 with a
  // 4097-byte grant must report Invalid and not OverLimit. Changing the order in the reader or the
  // writer changes these codes.
  return {
      {"ringing", {}, {}, E::Ok},
      {"ringing with epoch 1", {.epoch = 1}, {}, E::Invalid},
      {"ringing with a payload over 4096", {}, repeat(5000), E::Invalid},
      {"eleven bytes", {}, {}, E::NotCallFrame, false, repeat(11, 0xab)},
      {"magic differs", {}, {}, E::NotCallFrame, false, wrong_magic},
      {"magic alone", {}, {}, E::Truncated, false, magic_only},
      {"63 bytes", {}, {}, E::Truncated, false, drop_last(raw_frame({}, {}))},
      {"version 2 before kind", {.version = 2, .kind = 0}, {}, E::UnsupportedVersion, false},
      {"kind 0", {.kind = 0}, {}, E::BadKind},
      {"kind 10", {.kind = 10}, {}, E::BadKind},
      {"sequence 0 before reserved", {.sequence = 0, .reserved = 1}, {}, E::Invalid, false},
      {"reserved byte", {.reserved = 1}, {}, E::ReservedNotZero, false},
      {"length one larger", {.length_delta = 1}, {}, E::LengthMismatch, false},
      {"length one smaller", {.kind = 6, .length_delta = -1}, {0, 1}, E::LengthMismatch, false},
      {"61441 bytes", cand, candidates_of_size(kCallPayloadMax + 1), E::OverLimit},
      {"sequence 0 with an invalid payload", {.kind = 1, .sequence = 0}, offer(4097, 1), E::Invalid},
      // Offer
      {"offer at the limits", offer0, offer(4096, 32768), E::Ok},
      {"offer grant 4097", offer0, offer(4097, 1), E::OverLimit},
      {"offer empty grant epoch 0", offer0, offer(0, 1), E::Invalid},
      {"offer grant and epoch 1", offer1, offer(1, 1), E::Invalid},
      {"offer restart epoch 3", offer3, offer(0, 1), E::Ok},
      {"offer sdp 32769", offer0, offer(1, 32769), E::OverLimit},
      {"offer 3 bytes", offer0, {0, 0, 0}, E::Truncated},
      {"offer grant past the end", offer0, Bytes{0, 0, 0, 9, 'g'}, E::Truncated},
      {"offer without sdp length", offer0, Bytes{0, 0, 0, 1, 'g', 0, 0}, E::Truncated},
      {"offer sdp past the end", offer0, drop_last(offer(1, 5)), E::Truncated},
      {"offer byte after sdp", offer0, offer(1, 5, {0}), E::Invalid},
      {"offer sdp not utf-8", offer0, ByteWriter().u32be(1).u8('g').bytes(answer(kBadUtf8)).take(), E::Invalid},
      // Answer
      {"answer", answer_h, answer(as_bytes("v=0")), E::Ok},
      {"answer 3 bytes", answer_h, {0, 0, 0}, E::Truncated},
      {"answer sdp past the end", answer_h, Bytes{0, 0, 0, 4, 'v'}, E::Truncated},
      {"answer byte after sdp", answer_h, answer(as_bytes("v=0"), {'x'}), E::Invalid},
      {"answer sdp not utf-8", answer_h, answer(kBadUtf8), E::Invalid},
      {"answer sdp 32769", answer_h, answer(repeat(32769)), E::OverLimit},
      {"answer sdp 32768", answer_h, answer(repeat(32768)), E::Ok},
      // Candidates
      {"no candidates", cand, candidates({}, 1), E::Ok},
      {"end flag 2", cand, candidates({}, 2), E::Invalid},
      {"byte after the flag", cand, candidates({}, 0, {0}), E::Invalid},
      {"33 entries", cand, candidates({}, 1, {}, 33), E::OverLimit},
      {"candidate text empty", cand, candidates({{{}, 0}}), E::OverLimit},
      {"candidate text 8193", cand, candidates({{repeat(8193), 0}}), E::OverLimit},
      {"mid empty", cand, candidates({{repeat(4), 0, {}}}), E::OverLimit},
      {"candidate not utf-8", cand, candidates({{kBadUtf8, 0}}), E::Invalid},
      {"mid not utf-8", cand, candidates({{repeat(4), 0, kBadUtf8}}), E::Invalid},
      {"one byte", cand, {0}, E::Truncated},
      {"no flag", cand, {0, 0}, E::Truncated},
      {"entry past the end", cand, {0, 1, 0, 9, 'a'}, E::Truncated},
      {"index cut short", cand, {0, 1, 0, 1, 'a', 0, 0, 0, 0, 0, 0}, E::Truncated},
      {"two entries at the limits", cand,
       candidates({{repeat(8192), 4, repeat(8192)}, {repeat(1), 0xffffffff, repeat(1)}}, 0), E::Ok},
      // End codes and the empty kinds
      {"busy 65535", busy, {0xff, 0xff}, E::Ok},
      {"declined 1 byte", {.kind = 5}, {0}, E::Invalid},
      {"hangup 3 bytes", {.kind = 8}, {0, 0, 0}, E::Invalid},
      {"cancelled", {.kind = 7, .epoch = 4}, {0, 3}, E::Ok},
      {"restart", {.kind = 9, .epoch = 5}, {}, E::Ok},
      {"restart with a payload", {.kind = 9}, {0}, E::Invalid},
  };
}

TEST(CallFrames, ReaderAndWriterCodes) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Bytes bytes = c.raw ? *c.raw : raw_frame(c.header, c.payload);
    auto parsed = parse_call_signal(bytes);
    EXPECT_EQ(parsed.ok() ? E::Ok : parsed.error(), c.want);
    // A CallFrame has no place for the version, the reserved byte, a false length or loose bytes,
    // so such rows test the reader alone.
    if (!c.writer) continue;
    CallFrame f{static_cast<K>(c.header.kind), call_id(), recipient(), c.header.sequence, c.header.epoch, c.payload};
    auto written = frame_call_signal(f);
    EXPECT_EQ(written.ok() ? E::Ok : written.error(), c.want);
    if (!written.ok()) continue;
    // The expected bytes were laid out by hand, so this pins the wire layout itself and not merely
    // that writer and reader agree.
    EXPECT_EQ(*written, bytes);
    EXPECT_EQ(*parsed, f);
  }
}

// The decoders refuse exactly what the checks refuse, for every row.
TEST(CallFrames, DecodersAgreeWithTheChecks) {
  for (const Case& c : cases()) {
    // Rows with raw bytes have no payload of their own, and kinds outside 1 to 9 have no payload
    // rule. Rows with a bad version, sequence or length stay in, because only kind, epoch and
    // payload are used here.
    if (c.raw || c.header.kind < 1 || c.header.kind > 9) continue;
    SCOPED_TRACE(c.name);
    E code = check_call_payload(static_cast<K>(c.header.kind), c.header.epoch, c.payload);
    bool ok = code == E::Ok;
    switch (static_cast<K>(c.header.kind)) {
      case K::Offer: EXPECT_EQ(decode_offer_payload(c.payload, c.header.epoch).has_value(), ok); break;
      case K::Answer: EXPECT_EQ(decode_answer_payload(c.payload).has_value(), ok); break;
      case K::Candidates: EXPECT_EQ(decode_candidates_payload(c.payload).has_value(), ok); break;
      case K::Declined:
      case K::Busy:
      case K::Cancelled:
      // These four kinds share one decoder, which is not told the kind: each carries a two-byte
      // code and nothing more.
      case K::Hangup: EXPECT_EQ(decode_end_payload(c.payload).has_value(), ok); break;
      // Ringing and RestartRequest carry no payload and have no decoder to compare with.
      default: break;
    }
  }
}

TEST(CallFrames, AllNineKindsRoundTrip) {
  std::vector<CallCandidate> list = {{"candidate:1 1 udp 2122260223 10.0.0.2 50000 typ host", 0, "0"},
                                     {"candidate:2 1 udp 1686052607 203.0.113.9 3478 typ srflx", 1, "audio"}};
  // The payloads come from the encoders, whose optional results are dereferenced directly, so
  // these inputs must stay valid. The answer contains a two-byte UTF-8 character to show that text
  // beyond ASCII passes.
  struct Kind {
    K kind;
    uint32_t epoch;
    Bytes payload;
  } kinds[] = {
      {K::Offer, 0, *encode_offer_payload(as_bytes("grant"), "v=0\r\n", 0)},
      {K::Ringing, 0, {}},
      {K::Answer, 2, *encode_answer_payload("v=0\r\nя\r\n")},
      {K::Candidates, 2, *encode_candidates_payload(list, true)},
      {K::Declined, 0, encode_end_payload(1)},
      {K::Busy, 0, encode_end_payload(2)},
      {K::Cancelled, 1, encode_end_payload(3)},
      {K::Hangup, 0, encode_end_payload(0)},
      {K::RestartRequest, 7, {}},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(static_cast<int>(k.kind));
    // Counting down from the largest value gives each kind its own sequence and fills all eight
    // bytes, so a field cut to 32 bits would not survive the trip.
    CallFrame f{k.kind, call_id(), recipient(), UINT64_MAX - static_cast<uint8_t>(k.kind), k.epoch, k.payload};
    auto bytes = frame_call_signal(f);
    ASSERT_TRUE(bytes.ok());
    // The frame is the header and the payload, with no padding or trailer.
    EXPECT_EQ(bytes->size(), kCallHeaderSize + k.payload.size());
    EXPECT_TRUE(is_call_frame(*bytes));
    auto back = parse_call_signal(*bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, f);
  }
}

TEST(CallFrames, IsCallFrameLooksAtTheMagicOnly) {
  // Twelve bytes are enough here, although parsing the same bytes reports Truncated.
  EXPECT_TRUE(is_call_frame(kMagic));
  EXPECT_FALSE(is_call_frame(ByteView(kMagic).first(11)));
  Bytes other = kMagic;
  // The closing zero is part of the magic, so a text that merely begins with the same eleven
  // characters is not a call frame.
  other[11] = '!';
  EXPECT_FALSE(is_call_frame(other));
  EXPECT_FALSE(is_call_frame({}));
}

TEST(CallPayloads, RoundTrips) {
  auto o = encode_offer_payload(repeat(4096, 0), std::string(32768, 's'), 0);
  ASSERT_TRUE(o);
  // Both parts are at their limits: 4 + 4096 + 4 + 32768 bytes.
  EXPECT_EQ(o->size(), 36872u);
  EXPECT_EQ(decode_offer_payload(*o, 0), (OfferPayload{repeat(4096, 0), std::string(32768, 's')}));
  EXPECT_FALSE(decode_offer_payload(*o, 1));  // the grant belongs to epoch 0 only
  // At a later epoch the grant must be empty, and an empty sdp is accepted as well.
  auto restart = encode_offer_payload({}, "", 3);
  ASSERT_TRUE(restart);
  EXPECT_EQ(decode_offer_payload(*restart, 3), (OfferPayload{{}, ""}));

  auto a = encode_answer_payload("");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Bytes{0, 0, 0, 0}));
  // The result is present and holds an empty string, which differs from the empty optional of a
  // refused payload.
  EXPECT_EQ(decode_answer_payload(*a), "");

  std::vector<CallCandidate> list;
  // Fills the list to its limit, with different values in each entry so that a mixed-up order
  // would show.
  for (uint32_t i = 0; i < kCallCandidatesMax; ++i)
    list.push_back({"c" + std::to_string(i), i * 1000, std::to_string(i)});
  auto c = encode_candidates_payload(list, false);
  ASSERT_TRUE(c);
  EXPECT_EQ(decode_candidates_payload(*c), (CandidatesPayload{list, false}));
  auto none = encode_candidates_payload({}, true);
  // A zero count in two bytes, then the end flag.
  EXPECT_EQ(none, (Bytes{0, 0, 1}));
  EXPECT_EQ(decode_candidates_payload(*none), (CandidatesPayload{{}, true}));

  // The high byte goes first.
  EXPECT_EQ(encode_end_payload(0x1234), (Bytes{0x12, 0x34}));
  // The whole 16-bit range passes through; codes are not matched against a list of known ones.
  EXPECT_EQ(decode_end_payload(encode_end_payload(65535)), 65535);
}

// Each call breaks a single rule, usually by one step past a limit, and the encoder must return
// nothing instead of cutting the input to fit.
TEST(CallPayloads, EncodersRefuse) {
  EXPECT_FALSE(encode_offer_payload(repeat(4097), "v", 0));
  EXPECT_FALSE(encode_offer_payload(repeat(1), std::string(32769, 's'), 0));
  EXPECT_FALSE(encode_offer_payload({}, "v", 0));
  EXPECT_FALSE(encode_offer_payload(repeat(1), "v", 1));
  EXPECT_FALSE(encode_offer_payload(repeat(1), "\xff", 0));
  EXPECT_FALSE(encode_answer_payload(std::string(32769, 's')));
  // 0xc3 opens a two-byte character whose second byte is absent, so a check that ends with the
  // input must still refuse it.
  EXPECT_FALSE(encode_answer_payload("\xc3"));

  CallCandidate ok{"c", 0, "0"};
  EXPECT_FALSE(encode_candidates_payload(std::vector<CallCandidate>(33, ok), true));
  EXPECT_FALSE(encode_candidates_payload(std::vector<CallCandidate>{{"", 0, "0"}}, true));
  EXPECT_FALSE(encode_candidates_payload(std::vector<CallCandidate>{{"c", 0, ""}}, true));
  EXPECT_FALSE(encode_candidates_payload(std::vector<CallCandidate>{{std::string(8193, 'c'), 0, "0"}}, true));
  EXPECT_FALSE(encode_candidates_payload(std::vector<CallCandidate>{{"\xff", 0, "0"}}, true));
  // Each entry fits, the whole does not fit in one frame.
  CallCandidate big{std::string(8192, 'c'), 0, std::string(8192, 'm')};
  // An entry of this size takes 2 + 8192 + 4 + 4 + 8192 = 16394 bytes. Three of them with count
  // and flag make 49185, while four make 65579, which is over the payload limit.
  EXPECT_TRUE(encode_candidates_payload(std::vector<CallCandidate>(3, big), true));
  EXPECT_FALSE(encode_candidates_payload(std::vector<CallCandidate>(4, big), true));
}

}  // namespace frames_test
}  // namespace talvir::core::call
