/*
 * Checks the relay frame writers and readers against wire bytes assembled by hand. kind_cases
 * pairs a decoded frame of each variant alternative with its expected bytes, and three tests walk
 * that table to check round trips, cuts, extra bytes and foreign kind bytes. join_raw and call_raw
 * build frames whose length fields may disagree with their contents, which the writers would not
 * produce. refusal turns any outcome into text, so acceptance and each refusal reason can be
 * compared in the same way. The remaining tests cover flags, names, hint counts and call length
 * limits.
 */
#include "core/bridge/messaging/relay_frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/endian.h"
#include "base/test_ids.h"
#include "core/bridge/messaging/testing/any_frame_encoding.h"

namespace talvir::core::messaging {
namespace relay_frames_test {

using test_ids::gid;
using test_ids::pid;

// Ids whose bytes all differ, so that a field written at the wrong offset
// or in the wrong order shows.
template <class Id>
Id counting_id(uint8_t first) {
  // With first = 0x10 the bytes run from 0x10 to 0x1F. Callers space their starting values 16
  // apart or more, so ids within one frame share no byte.
  std::array<uint8_t, 16> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return Id(b);
}

// The parts are views, often of temporaries in the call itself. Those live until the full
// expression ends, by which time the bytes have been copied; a list of such views must not be
// stored for later.
Bytes cat(std::initializer_list<ByteView> parts) {
  ByteWriter w;
  for (ByteView p : parts) w.bytes(p);
  return w.take();
}
// Uses the same ByteWriter as the code under test, so it cannot prove the byte order by itself.
// Literal bytes in kind_cases do that, such as 2, 1, 0... for 258.
Bytes le64(uint64_t v) { return ByteWriter().u64le(v).take(); }
Bytes text(std::string_view s) { return to_bytes(s); }

// The two arguments set only the tail lengths, and a length of 0 or beyond the limit is allowed,
// so that the writer's refusals can be tested as well.
CallSignalFrame call_packet(size_t sealed, size_t signature) {
  CallSignalFrame p;
  p.group_id = counting_id<GroupId>(0x10);
  p.sender = counting_id<ParticipantId>(0x20);
  p.recipient = counting_id<ParticipantId>(0x30);
  for (size_t i = 0; i < p.call_id.size(); ++i) p.call_id[i] = static_cast<uint8_t>(0x40 + i);
  p.kind = 3;
  // Eight different bytes, so a wrong byte order cannot go unnoticed.
  p.sequence = 0x0102030405060708;
  p.expires_at = 1'800'000'000;
  p.key_id = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  // The two tails have different fill bytes, so bytes that slip from one into the other show up in
  // a comparison.
  p.sealed = Bytes(sealed, 0x5E);
  p.signature = Bytes(signature, 0x51);
  return p;
}

JoinRequest join_request(size_t hints, size_t key_package) {
  JoinRequest j;
  // Two characters plus 64 make 66 bytes, the longest mailbox name the reader accepts.
  j.reply_mailbox = "p_" + std::string(64, 'a');
  for (size_t i = 0; i < hints; ++i) {
    MembershipHint h;
    // Each hint gets its own fill, 0x80 then 0x81, so that swapped hints are noticed.
    h.fill(static_cast<uint8_t>(0x80 + i));
    j.hints.push_back(h);
  }
  j.key_package = Bytes(key_package, 0x4B);
  return j;
}

// One valid frame per kind, each with tails as short as the kind allows
// where a longer tail would let a cut frame still read, and with every
// inner length field in use elsewhere.
struct KindCase {
  const char* name;
  DecodedFrame frame;
  // Expected bytes, put together without the frame writers, so a mistake shared by a writer and
  // its reader still fails.
  Bytes wire;
  bool exact_length;  // one byte more is refused too
};

std::vector<KindCase> kind_cases() {
  const GroupId g = counting_id<GroupId>(0x10);
  Bytes gb = g.to_vec();
  // A single welcome byte: with two, the frame cut by one byte would still be accepted and the cut
  // test would fail.
  WelcomeEnvelope welcome{g, 1, 12, "ab", Bytes{0x77}};
  // The version 258 is 2 + 1 * 256, so its first two wire bytes are 2 and 1.
  GroupSettingsFrame settings{g, 8, 3, "Team", 258, 1'700'000'000};
  // plain and priority differ, so exchanging the two flag bytes changes the result.
  BlockRecord block{g, true, false, 1'900'000'000, true, counting_id<ParticipantId>(0x60)};
  JoinRequest join = join_request(2, 1);
  // Unequal tail lengths, 3 and 2, expose length fields that are swapped. The whole frame is 96 +
  // 3 + 2 = 101 bytes.
  CallSignalFrame call = call_packet(3, 2);

  // Braces list the bytes themselves while parentheses give a count and a fill: Bytes{2, 0} is the
  // little-endian hint count 2, Bytes(32, 0x80) is one whole hint.
  Bytes join_wire =
      cat({Bytes{10, 66}, text(join.reply_mailbox), Bytes{2, 0}, Bytes(32, 0x80), Bytes(32, 0x81), Bytes{0x4B}});
  Bytes call_wire =
      cat({Bytes{12}, gb, call.sender.view(), call.recipient.view(), call.call_id, Bytes{3}, le64(call.sequence),
           le64(call.expires_at), call.key_id, Bytes{3, 0, 0, 0}, Bytes(3, 0x5E), Bytes{2, 0}, Bytes(2, 0x51)});
  return {
      {"application", ApplicationFrame{g, {0xAA}}, cat({Bytes{2}, gb, Bytes{0xAA}}), false},
      {"commit", CommitFrame{g, {0xCC}}, cat({Bytes{3}, gb, Bytes{0xCC}}), false},
      {"proposal", ProposalFrame{g, {0xDD}}, cat({Bytes{4}, gb, Bytes{0xDD}}), false},
      {"welcome", welcome, cat({Bytes{5}, gb, Bytes{1, 12, 2, 'a', 'b', 0x77}}), false},
      {"settings", settings,
       cat({Bytes{6}, gb, Bytes{8, 3, 4}, text("Team"), Bytes{2, 1, 0, 0, 0, 0, 0, 0}, le64(1'700'000'000)}), false},
      {"priority ack", PriorityAckFrame{g, 0x0102030405060708}, cat({Bytes{7}, gb, Bytes{8, 7, 6, 5, 4, 3, 2, 1}}),
       true},
      {"block", block, cat({Bytes{9}, gb, Bytes{1, 0}, le64(1'900'000'000), Bytes{1}, block.blocker.view()}), true},
      {"join request", join, join_wire, false},
      {"admission notice", AdmissionNotice{g}, cat({Bytes{11}, gb}), true},
      {"call signal", call, call_wire, true},
  };
}

Bytes encode_any(const DecodedFrame& f) { return encode_any_frame(f).value(); }

// The kind's own reader, answering through the common variant.
std::function<Result<DecodedFrame, FrameRefusal>(ByteView)> own_reader(const DecodedFrame& f) {
  // The inner lambda holds the reader by value, so the returned std::function stays usable after
  // own_reader has returned.
  auto wrap = [](auto read) {
    return [read](ByteView b) -> Result<DecodedFrame, FrameRefusal> {
      auto r = read(b);
      if (!r) return err(r.error());
      return DecodedFrame(std::move(r).value());
    };
  };
  // The numbers are positions in the DecodedFrame variant. Reordering its alternatives requires
  // the same change here; default stands for index 9, the call frame.
  switch (f.index()) {
    case 0: return wrap(decode_application_frame);
    case 1: return wrap(decode_commit_frame);
    case 2: return wrap(decode_proposal_frame);
    case 3: return wrap(decode_welcome_envelope);
    case 4: return wrap(decode_group_settings);
    case 5: return wrap(decode_priority_ack);
    case 6: return wrap(decode_block_record);
    case 7: return wrap(decode_join_request);
    case 8: return wrap(decode_admission_notice);
    default: return wrap(decode_call_frame);
  }
}

// "accepted" matches none of the refusal texts, so one string comparison covers both outcomes.
std::string refusal(const Result<DecodedFrame, FrameRefusal>& r) {
  return r ? "accepted" : std::string(frame_refusal_text(r.error()));
}

TEST(RelayFrameTest, EveryKindHasItsWireFormAndReadsBack) {
  for (const KindCase& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    // Comparing the bytes as well as the round trip matters: a writer and reader that agreed on a
    // wrong layout would pass the checks below.
    EXPECT_EQ(encode_any(c.frame), c.wire);
    auto own = own_reader(c.frame)(c.wire);
    ASSERT_TRUE(own) << refusal(own);
    EXPECT_EQ(*own, c.frame);
    auto any = decode_relay_frame(c.wire);
    ASSERT_TRUE(any) << refusal(any);
    EXPECT_EQ(*any, c.frame);
  }
}

// Every cut of a frame is refused as too short, by the kind's reader and
// by the dispatching one; the cuts are exact-size buffers so that a read
// past the end shows under the address sanitizer.
TEST(RelayFrameTest, EveryCutIsTooShortAndOneByteMoreOnlyFitsOpenTails) {
  for (const KindCase& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    auto read = own_reader(c.frame);
    // Starts at the empty frame and stops one byte before the full length. For the 101-byte call
    // frame, cuts below 98 fail the minimum, 98 fails the sealed length, and 99 and 100 fail the
    // signature length.
    for (size_t len = 0; len < c.wire.size(); ++len) {
      SCOPED_TRACE(len);
      Bytes cut(c.wire.begin(), c.wire.begin() + static_cast<std::ptrdiff_t>(len));
      EXPECT_EQ(refusal(read(cut)), "frame too short");
      EXPECT_EQ(refusal(decode_relay_frame(cut)), "frame too short");
    }
    Bytes longer = c.wire;
    longer.push_back(0xEE);
    auto r = read(longer);
    // The call frame has no fixed size, yet belongs here: its signature length says 2, three bytes
    // remain, and that is refused as too long.
    if (c.exact_length) {
      EXPECT_EQ(refusal(r), "frame too long");
    } else {
      ASSERT_TRUE(r) << refusal(r);
      // The open tail takes the extra byte; the settings frame ignores it.
      if (std::holds_alternative<GroupSettingsFrame>(c.frame)) {
        EXPECT_EQ(*r, c.frame);
      } else {
        EXPECT_NE(*r, c.frame);
      }
    }
  }
}

TEST(RelayFrameTest, AnotherKindByteIsRefusedByEveryReader) {
  for (const KindCase& c : kind_cases()) {
    SCOPED_TRACE(c.name);
    auto read = own_reader(c.frame);
    const uint8_t own = c.wire[0];
    for (int k = 0; k < 256; ++k) {
      // Skips the bytes the reader accepts: its own kind, and for a join request also 1, the short
      // form read by the same function.
      if (k == own || (std::holds_alternative<JoinRequest>(c.frame) && k == 1)) continue;
      // The length stays valid, because most readers check it before the kind and would otherwise
      // answer with a length refusal.
      Bytes other = c.wire;
      other[0] = static_cast<uint8_t>(k);
      EXPECT_EQ(refusal(read(other)), "wrong frame kind") << k;
    }
  }
  // The value below the first kind, the gap at 8, the first one past the last kind, and the
  // largest byte.
  for (uint8_t k : {0, 8, 13, 255}) {
    Bytes frame(200, 1);
    frame[0] = k;
    EXPECT_EQ(refusal(decode_relay_frame(frame)), "wrong frame kind") << int(k);
  }
}

// n and count are written as given, whatever the sizes of name and hint_bytes, so a case can make
// them disagree. A count of nullopt leaves the field out, as the short form does.
Bytes join_raw(uint8_t kind, uint8_t n, ByteView name, std::optional<uint16_t> count, size_t hint_bytes,
               size_t key_package) {
  ByteWriter w;
  w.u8(kind).u8(n).bytes(name);
  if (count) w.u16le(*count);
  return w.bytes(Bytes(hint_bytes, 0x33)).bytes(Bytes(key_package, 0x4B)).take();
}

Bytes call_raw(uint32_t sealed_len, size_t sealed, std::optional<uint16_t> sig_len, size_t signature) {
  Bytes head = encode_call_frame(call_packet(1, 1)).value();
  // Keeps what precedes the sealed length: the kind byte, 64 bytes of ids, the call kind and three
  // 8-byte fields, 90 bytes in all. The tails are then written with lengths that may not match.
  head.resize(90);
  ByteWriter w;
  w.bytes(head).u32le(sealed_len).bytes(Bytes(sealed, 0x5E));
  if (sig_len) w.u16le(*sig_len);
  return w.bytes(Bytes(signature, 0x51)).take();
}

// Content and length-field checks, each case one step past the checks
// before it, so that the table also pins the order.
TEST(RelayFrameTest, LengthFieldsAndContentChecks) {
  const Bytes gb = gid(1).to_vec();
  // Sits on the upper limit and must be accepted; the cases with 67 lie just beyond it.
  const Bytes name66(66, 'n');
  struct Case {
    const char* name;
    Bytes frame;
    const char* expected;
  } cases[] = {
      {"join: name length 0", join_raw(10, 0, {}, 0, 0, 3), "name length out of range"},
      {"join: name length 67 before any length check", Bytes{10, 67, 'a', 'b', 'c'}, "name length out of range"},
      {"join: name longer than the frame", join_raw(10, 5, text("abc"), std::nullopt, 0, 0), "frame too short"},
      {"join: name byte 0x7F", join_raw(10, 3, Bytes{'a', 0x7F, 'b'}, 0, 0, 1), "name not printable ASCII"},
      {"join: name byte 0x1F", join_raw(10, 3, Bytes{'a', 0x1F, 'b'}, 0, 0, 1), "name not printable ASCII"},
      {"join: name of 66 bytes", join_raw(10, 66, name66, 0, 0, 1), "accepted"},
      {"join: hints reach the end", join_raw(10, 1, text("m"), 2, 64, 0), "frame too short"},
      {"join: one key package byte after the hints", join_raw(10, 1, text("m"), 2, 64, 1), "accepted"},
      {"short join: name byte 0x7F", join_raw(1, 1, Bytes{0x7F}, std::nullopt, 0, 1), "name not printable ASCII"},
      {"short join: name length 67", join_raw(1, 67, Bytes(67, 'a'), std::nullopt, 0, 1), "name length out of range"},
      {"short join: no key package", join_raw(1, 2, text("ab"), std::nullopt, 0, 0), "frame too short"},
      {"short join: one-byte name and key package", join_raw(1, 1, text("m"), std::nullopt, 0, 1), "accepted"},
      {"call: sealed length 0", call_raw(0, 0, 1, 2), "sealed length out of range"},
      {"call: sealed length 0 in a long frame", call_raw(0, 5, 1, 1), "sealed length out of range"},
      {"call: sealed length past the end", call_raw(0xFFFFFFFF, 4, 1, 1), "frame too short"},
      {"call: signature length 0", call_raw(2, 2, 0, 1), "signature length out of range"},
      {"call: signature one short", call_raw(2, 2, 3, 2), "frame too short"},
      {"call: signature one over", call_raw(2, 2, 3, 4), "frame too long"},
      {"welcome: no welcome byte", cat({Bytes{5}, gb, Bytes{0, 3, 2, 'a', 'b'}}), "frame too short"},
      {"welcome: name length past the end", cat({Bytes{5}, gb, Bytes{0, 3, 200}, Bytes(50, 'w')}), "frame too short"},
      {"settings: one byte short of its name and stamp", cat({Bytes{6}, gb, Bytes{0, 0, 2, 'a', 'b'}, Bytes(15, 0)}),
       "frame too short"},
  };
  // Two traces: "sealed length 0" is 90 + 4 + 2 + 2 = 98 bytes, just enough to pass the minimum
  // and reach the sealed check. "hints reach the end" has 64 bytes left for two 32-byte hints and
  // none for the key package, hence too short.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal(decode_relay_frame(c.frame)), c.expected);
  }
}

TEST(RelayFrameTest, BlockFlagsAreAnyNonZeroByteAndZeroExpiryIsNone) {
  Bytes wire = encode_block_record({gid(1), false, false, std::nullopt, false, pid(2)});
  ASSERT_EQ(wire.size(), kBlockRecordSize);
  // Bytes 17 to 27 are the two flags, the 8-byte expiry and for_all: 1 + 1 + 8 + 1 = 11.
  EXPECT_EQ(Bytes(wire.begin() + 17, wire.begin() + 28), Bytes(11, 0));
  // None of these three values is 1, and 2 and 0x80 have a clear low bit, so a reader testing for
  // 1 or for the lowest bit would fail.
  wire[17] = 2;
  wire[18] = 0x80;
  wire[27] = 0xFF;
  auto b = decode_block_record(wire);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (BlockRecord{gid(1), true, true, std::nullopt, true, pid(2)}));
  // A stated expiry of 0 cannot be told from none.
  auto zero = decode_block_record(encode_block_record({gid(1), true, true, 0, false, pid(2)}));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->expires_at, std::nullopt);
}

TEST(RelayFrameTest, NamesAreCutTo255BytesAndUnreadableNamesDropped) {
  const std::string long_name(300, 'x');
  Bytes w = encode_welcome_envelope({gid(1), 0, 4, long_name, Bytes{9}});
  ASSERT_EQ(w.size(), 20u + 255 + 1);
  EXPECT_EQ(w[19], 255);
  auto back = decode_welcome_envelope(w);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->name, std::string(255, 'x'));
  // The tail comes back intact only if the length byte matches the cut name; otherwise leftover
  // name bytes would run into it.
  EXPECT_EQ(back->welcome, Bytes{9});
  EXPECT_FALSE(back->is_channel_plus_one());

  // 254 ASCII bytes and a two-byte letter: the cut splits the letter.
  const std::string split = std::string(254, 'y') + "\xC3\xA9";
  // 256 bytes go in and 255 are kept, ending in a lone 0xC3, which is not valid UTF-8.
  auto s = decode_group_settings(encode_group_settings({gid(1), 4, 5, split, 1, 2}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->name, std::nullopt);
  // The stamp follows the name on the wire, so these values show that a dropped name is still
  // stepped over by its full length.
  EXPECT_EQ(s->version, 1u);
  EXPECT_EQ(s->updated_unix, 2u);

  struct Case {
    const char* name;
    std::optional<std::string> written;
    std::optional<std::string> read;
  } cases[] = {
      {"absent", std::nullopt, std::nullopt},
      {"empty", std::string(), std::nullopt},
      {"not UTF-8", std::string("\xFF\xFE"), std::nullopt},
      {"UTF-8", std::string("Gr\xC3\xBCn"), std::string("Gr\xC3\xBCn")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The writer copies the name's bytes as they are.
    Bytes wire = encode_welcome_envelope({gid(1), 1, 2, c.written, Bytes{1, 2, 3}});
    // The two invalid bytes are still written with length 2; the name is lost only on reading.
    EXPECT_EQ(wire[19], c.written ? c.written->size() : 0);
    auto d = decode_welcome_envelope(wire);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->name, c.read);
    EXPECT_EQ(d->welcome, (Bytes{1, 2, 3}));
    auto g = decode_group_settings(encode_group_settings({gid(1), 2, 9, c.written, 0, 0}));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->name, c.read);
    EXPECT_EQ(g->lifetime_code, 9);
  }
}

TEST(RelayFrameTest, JoinRequestKeepsAtMost65535Hints) {
  JoinRequest j = join_request(0, 2);
  j.hints.assign(70'000, MembershipHint{});
  // Marks the last hint that is kept and, on the next line, the first that is left out, so an
  // error of one in the cap shows.
  j.hints[65'534].fill(0x0E);
  j.hints[65'535].fill(0x0F);
  Bytes wire = encode_join_request(j);
  const size_t n = j.reply_mailbox.size();
  // Kind, name length and the two count bytes make 4; then come the 66-byte name, 2,097,120 bytes
  // of hints and the key package.
  ASSERT_EQ(wire.size(), 4 + n + 32 * 65'535 + 2);
  EXPECT_EQ(wire[2 + n], 0xFF);
  EXPECT_EQ(wire[3 + n], 0xFF);
  auto back = decode_join_request(wire);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->hints.size(), 65'535u);
  // 0x0E at the end shows that the first 65,535 hints were kept, not the last.
  EXPECT_EQ(back->hints.back()[0], 0x0E);
  EXPECT_EQ(back->key_package, (Bytes{0x4B, 0x4B}));

  // The short form reads with no hints.
  auto short_form = decode_join_request(join_raw(1, 2, text("ab"), std::nullopt, 0, 3));
  ASSERT_TRUE(short_form);
  EXPECT_EQ(*short_form, (JoinRequest{"ab", {}, Bytes(3, 0x4B)}));
}

// The sealed limit is tested only at its lower end; passing the upper one would take a buffer of 4
// GiB.
TEST(RelayFrameTest, CallFrameLengthLimitsOfTheWriter) {
  struct Case {
    const char* name;
    size_t sealed, signature;
    const char* expected;
  } cases[] = {
      {"no sealed bytes", 0, 5, "sealed length out of range"},
      {"no signature", 5, 0, "signature length out of range"},
      {"signature over 65535", 5, 65'536, "signature length out of range"},
      {"signature of 65535", 5, 65'535, "accepted"},
      {"one byte each", 1, 1, "accepted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallSignalFrame p = call_packet(c.sealed, c.signature);
    auto w = encode_call_frame(p);
    EXPECT_EQ(w ? "accepted" : std::string(frame_refusal_text(w.error())), c.expected);
    // A refused packet has produced no bytes to measure or read back.
    if (!w) continue;
    EXPECT_EQ(w->size(), kCallFrameFixedSize + c.sealed + c.signature);
    auto back = decode_call_frame(*w);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
  }
}

TEST(RelayFrameTest, CallFrameWithTheLargestSealedLengthIsShort) {
  auto w = encode_call_frame(call_packet(1, 1));
  ASSERT_TRUE(w);
  Bytes frame = *w;
  // The sealed length sits after the kind byte, four ids, the call frame
  // kind and three 8-byte fields.
  const size_t at = 1 + 4 * 16 + 1 + 3 * 8;
  // The frame would now need 96 + 4,294,967,295 bytes. In 32-bit arithmetic that sum wraps to 95,
  // which the 162 bytes present after the resize would satisfy, so Short depends on the 64-bit
  // sum.
  for (size_t i = 0; i < 4; ++i) frame[at + i] = 0xFF;
  frame.resize(frame.size() + 64, 0);
  auto back = decode_call_frame(frame);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), FrameRefusal::Short);
}

}  // namespace relay_frames_test
}  // namespace talvir::core::messaging
