/*
 * Checks the record codec against bytes assembled by hand. The small builders below spell out
 * magic and version as literals and refuse nothing, so they can produce both the exact expected
 * encoding and records that the real encoders would never write. Decoder results are compared as
 * whole variants, which checks the chosen outcome and its contents together. The tests go from the
 * header through requests and avatars to nicknames, mostly as tables of named cases.
 */
#include "core/bridge/messaging/meta_records.h"

#include <gtest/gtest.h>

#include <string>

#include "base/endian.h"
#include "base/test_ids.h"

namespace talvir::core::messaging {
namespace meta_records_test {

using test_ids::pid;

// Version and kind are free parameters, so that tests can build headers the decoders must refuse.
Bytes header(std::string_view magic, uint8_t version, uint8_t kind) {
  return ByteWriter().bytes(as_bytes(magic)).u8(version).u8(kind).take();
}
// Leaves the subject out when none is given and takes revision 0 or an empty image as they come.
// The image is filled with 0x89, which the expected values repeat.
Bytes avatar(uint8_t kind, std::optional<ParticipantId> subject, uint64_t revision, size_t image) {
  ByteWriter w;
  w.bytes(header("TVRAVA", 1, kind));
  if (subject) w.bytes(subject->view());
  return w.u64be(revision).bytes(Bytes(image, 0x89)).take();
}
// The body goes in verbatim, so it need not be valid JSON or even UTF-8.
Bytes nickname(uint8_t kind, std::string_view body) {
  return ByteWriter().bytes(header("TVRNIC", 1, kind)).bytes(as_bytes(body)).take();
}
// Appends zero bytes: used to overrun a request, or to give a header a body of a chosen length.
Bytes grown(Bytes b, size_t extra) {
  b.insert(b.end(), extra, 0);
  return b;
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
// Writes `count` consecutive numbers: subject_json(16) is [7,8,...,22]. They are ints rather than
// bytes, so that a first value of 241 reaches 241 + 15 = 256, one more than a byte holds.
std::string subject_json(size_t count, int first = 7) {
  std::string s = "[";
  for (size_t i = 0; i < count; ++i) s += (i ? "," : "") + std::to_string(first + static_cast<int>(i));
  return s + "]";
}
// The bytes 7 to 22, the id that subject_json(16) spells out; the two have to change together.
ParticipantId subject_id() {
  std::array<uint8_t, 16> b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(7 + i);
  return ParticipantId(b);
}

TEST(MetaRecordTest, HeaderDecidesWhoseRecordItIs) {
  const Bytes other_magic = header("TVRXYZ", 1, 2);
  // Magic and version are right but the kind byte is missing, so this is shorter than a header and
  // counts as another record, not as a malformed one.
  const Bytes seven = Bytes{'T', 'V', 'R', 'N', 'I', 'C', 1};
  EXPECT_EQ(decode_nickname_record(seven), NicknameRecord{NotMetaRecord{}});
  EXPECT_EQ(decode_avatar_record(Bytes{'T', 'V', 'R', 'A', 'V', 'A', 1}), AvatarRecord{NotMetaRecord{}});
  EXPECT_EQ(decode_nickname_record(other_magic), NicknameRecord{NotMetaRecord{}});
  EXPECT_EQ(decode_avatar_record(other_magic), AvatarRecord{NotMetaRecord{}});
  EXPECT_EQ(decode_nickname_record(Bytes{}), NicknameRecord{NotMetaRecord{}});
  // Each decoder leaves the other type's records to their own handler.
  EXPECT_EQ(decode_avatar_record(encode_meta_request(MetaType::Nickname)), AvatarRecord{NotMetaRecord{}});
  // Without this split, a caller trying one decoder after the other would drop a valid record of
  // the other type as malformed.
  EXPECT_EQ(decode_nickname_record(encode_meta_request(MetaType::Avatar)), NicknameRecord{NotMetaRecord{}});

  for (uint8_t kind : {1, 2, 3}) {
    SCOPED_TRACE(int(kind));
    // The version is judged before the kind, so version 2 is malformed under every kind, a request
    // included.
    EXPECT_EQ(decode_avatar_record(grown(header("TVRAVA", 2, kind), 40)), AvatarRecord{MalformedMetaRecord{}});
    // Only a request may have an empty body; for the other two kinds an empty text is not JSON.
    const NicknameRecord empty_body = kind == 2 ? NicknameRecord{MetaRequest{}} : NicknameRecord{MalformedMetaRecord{}};
    EXPECT_EQ(decode_nickname_record(nickname(kind, "")), empty_body);
    Bytes v0 = nickname(kind, R"({"revision":1})");
    // Byte 6 is the version, right behind the six magic letters.
    v0[6] = 0;
    EXPECT_EQ(decode_nickname_record(v0), NicknameRecord{MalformedMetaRecord{}});
  }
  // Kind bytes just outside 1..3 and the largest one. The bodies would be valid in an update, so
  // the kind alone causes the refusal.
  for (uint8_t kind : {0, 4, 255}) {
    EXPECT_EQ(decode_avatar_record(avatar(kind, std::nullopt, 1, 4)), AvatarRecord{MalformedMetaRecord{}});
    EXPECT_EQ(decode_nickname_record(nickname(kind, R"({"revision":1})")), NicknameRecord{MalformedMetaRecord{}});
  }
}

TEST(MetaRecordTest, RequestsAreTheHeaderAlone) {
  EXPECT_EQ(encode_meta_request(MetaType::Avatar), header("TVRAVA", 1, 2));
  EXPECT_EQ(encode_meta_request(MetaType::Nickname), header("TVRNIC", 1, 2));
  EXPECT_EQ(decode_avatar_record(encode_meta_request(MetaType::Avatar)), AvatarRecord{MetaRequest{}});
  EXPECT_EQ(decode_nickname_record(encode_meta_request(MetaType::Nickname)), NicknameRecord{MetaRequest{}});
  // One byte too many turns a request into a malformed record; it is not ignored.
  EXPECT_EQ(decode_avatar_record(grown(header("TVRAVA", 1, 2), 1)), AvatarRecord{MalformedMetaRecord{}});
  EXPECT_EQ(decode_nickname_record(grown(header("TVRNIC", 1, 2), 1)), NicknameRecord{MalformedMetaRecord{}});
}

TEST(MetaRecordTest, AvatarLengthAndRevisionLimits) {
  const ParticipantId s = pid(4);
  // The cases sit on both sides of each limit: no image and one byte, the maximum and one more.
  // The cut update is 8 + 7 = 15 bytes, one short of a complete revision, and must be refused by
  // length before the revision is read.
  struct Case {
    const char* name;
    Bytes record;
    size_t image;  // 0: malformed
  } cases[] = {
      {"update without image", avatar(1, std::nullopt, 5, 0), 0},
      {"update with one byte", avatar(1, std::nullopt, 5, 1), 1},
      {"update at the limit", avatar(1, std::nullopt, 5, kAvatarMaxBytes), kAvatarMaxBytes},
      {"update one over", avatar(1, std::nullopt, 5, kAvatarMaxBytes + 1), 0},
      {"update of revision 0", avatar(1, std::nullopt, 0, 10), 0},
      {"update cut inside its revision", grown(header("TVRAVA", 1, 1), 7), 0},
      {"relay without image", avatar(3, s, 5, 0), 0},
      {"relay with one byte", avatar(3, s, 5, 1), 1},
      {"relay at the limit", avatar(3, s, 5, kAvatarMaxBytes), kAvatarMaxBytes},
      {"relay one over", avatar(3, s, 5, kAvatarMaxBytes + 1), 0},
      {"relay of revision 0", avatar(3, s, 0, 10), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AvatarRecord got = decode_avatar_record(c.record);
    // The kind is taken from the record itself, so the table needs no column for it.
    const bool relay = c.record[7] == 3;
    if (c.image == 0) {
      EXPECT_EQ(got, AvatarRecord{MalformedMetaRecord{}});
    } else if (relay) {
      // Every accepted case in the table was built with revision 5, hence the constant here and
      // below.
      EXPECT_EQ(got, AvatarRecord(AvatarRelay{s, 5, Bytes(c.image, 0x89)}));
    } else {
      EXPECT_EQ(got, AvatarRecord(AvatarUpdate{5, Bytes(c.image, 0x89)}));
    }
  }
}

TEST(MetaRecordTest, AvatarEncodersWriteBigEndianAndRefuseWhatReadersRefuse) {
  const ParticipantId s = pid(4);
  const Bytes image{1, 2, 3};
  auto update = encode_avatar_record(0x0102, image);
  ASSERT_TRUE(update);
  EXPECT_EQ(*update, ByteWriter().bytes(header("TVRAVA", 1, 1)).u64be(0x0102).bytes(image).take());
  // The revision fills bytes 8 to 15 with its lowest byte last, so 0x0102 ends in 0x01 at 14 and
  // 0x02 at 15. These two checks use fixed positions and do not depend on ByteWriter, which builds
  // the expected record above.
  EXPECT_EQ((*update)[14], 0x01);
  EXPECT_EQ((*update)[15], 0x02);
  auto relay = encode_peer_avatar_record(s, 9, image);
  ASSERT_TRUE(relay);
  EXPECT_EQ(*relay, ByteWriter().bytes(header("TVRAVA", 1, 3)).bytes(s.view()).u64be(9).bytes(image).take());
  EXPECT_EQ(decode_avatar_record(*relay), AvatarRecord(AvatarRelay{s, 9, image}));

  // The largest image and the largest revision at once must survive the way out and back.
  const Bytes full(kAvatarMaxBytes, 0xA5);
  EXPECT_EQ(decode_avatar_record(*encode_avatar_record(UINT64_MAX, full)),
            AvatarRecord(AvatarUpdate{UINT64_MAX, full}));

  // Each case breaks one limit and leaves the other value valid, and both encoders must refuse it.
  struct Case {
    const char* name;
    uint64_t revision;
    size_t image;
  } refused[] = {{"revision 0", 0, 3}, {"no image", 1, 0}, {"image one over", 1, kAvatarMaxBytes + 1}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encode_avatar_record(c.revision, Bytes(c.image, 1)), std::nullopt);
    EXPECT_EQ(encode_peer_avatar_record(s, c.revision, Bytes(c.image, 1)), std::nullopt);
  }
}

TEST(MetaRecordTest, NicknameEncodersWriteCompactJsonInMemberOrder) {
  EXPECT_EQ(encode_nickname_update(7, std::nullopt), nickname(1, R"({"revision":7,"nickname":null})"));
  // The quote and the backslash must come out escaped; the comparison is byte for byte, so spaces
  // or another member order would fail as well.
  EXPECT_EQ(encode_nickname_update(0, "A\"b\\"), nickname(1, R"({"revision":0,"nickname":"A\"b\\"})"));
  // The largest 64-bit revision is written with all its digits, which a detour through a
  // floating-point number would lose.
  EXPECT_EQ(encode_nickname_peer(subject_id(), UINT64_MAX, "x"),
            nickname(3, R"({"subject":)" + subject_json(16) + R"(,"revision":18446744073709551615,"nickname":"x"})"));
  // The encoders check nothing: a nickname the rule refuses still goes out.
  EXPECT_EQ(encode_nickname_update(1, "  "), nickname(1, R"({"revision":1,"nickname":"  "})"));
}

// Bodies of kind-1 records unless the case says relay (kind 3).
struct NicknameCase {
  const char* name;
  std::string body;
  // An inner none stands for a valid record that carries no nickname.
  std::optional<std::optional<std::string>> nickname;  // outer none: malformed
  // Most cases leave this default alone, so their bodies have to say revision 5.
  uint64_t revision = 5;
  bool relay = false;
};

TEST(MetaRecordTest, NicknameBodiesAndTheDisplayNameRule) {
  // One character of four UTF-8 bytes. Sixty-four of them take 256 bytes and are accepted, while
  // 65 one-byte letters are refused, so this limit counts characters and not bytes.
  const std::string four_byte = "\xF0\x9F\x98\x80";
  // With five spaces on each side this is 70 characters, over the limit of 64, yet it is accepted
  // as 60: trimming comes before counting.
  const std::string sixty = repeat("n", 60);
  using N = std::optional<std::string>;
  // N() fills the outer optional with an empty inner one and expects a record without a nickname;
  // std::nullopt empties the outer one and expects a malformed record. Swapping them compiles but
  // reverses the case. The object form may omit the nickname, while the array form must hold a
  // value or null in its place, so [5] is refused and [5,null] is read.
  const NicknameCase cases[] = {
      {"revision only", R"({"revision":5})", N()},
      {"null nickname", R"({"revision":5,"nickname":null})", N()},
      {"only spaces", R"({"revision":5,"nickname":"   "})", N()},
      {"two spaces each side", R"({"revision":5,"nickname":"  Ann  "})", N("Ann")},
      {"members in another order", R"({"nickname":"Ann","revision":5})", N("Ann")},
      {"unknown member skipped", R"({"x":{"y":[1,2]},"revision":5,"nickname":"Ann"})", N("Ann")},
      {"bell inside", R"({"revision":5,"nickname":"a\u0007b"})", std::nullopt},
      {"next line inside",
       "{\"revision\":5,\"nickname\":\"a\xC2\x85"
       "b\"}",
       std::nullopt},
      {"next line at the ends is trimmed",
       "{\"revision\":5,\"nickname\":\"\xC2\x85"
       "ab\xC2\x85\"}",
       N("ab")},
      {"NUL escaped", R"({"revision":5,"nickname":"a\u0000"})", std::nullopt},
      {"65 characters", R"({"revision":5,"nickname":")" + repeat("c", 65) + "\"}", std::nullopt},
      {"64 four-byte characters", R"({"revision":5,"nickname":")" + repeat(four_byte, 64) + "\"}",
       N(repeat(four_byte, 64))},
      {"65 four-byte characters", R"({"revision":5,"nickname":")" + repeat(four_byte, 65) + "\"}", std::nullopt},
      {"70 with 10 spaces at the ends", R"({"revision":5,"nickname":"     )" + sixty + "     \"}", N(sixty)},
      {"revision 0", R"({"revision":0,"nickname":"a"})", N("a"), 0},
      {"largest revision", R"({"revision":18446744073709551615})", N(), UINT64_MAX},
      {"line feed after the body", "{\"revision\":5}\n", N()},
      {"whitespace around the body", " \t{\"revision\":5}\r\n ", N()},
      {"another character after the body", R"({"revision":5}x)", std::nullopt},
      {"two values", R"({"revision":5}{"revision":5})", std::nullopt},
      {"empty body", "", std::nullopt},
      {"missing revision", R"({"nickname":"a"})", std::nullopt},
      {"revision twice", R"({"revision":5,"revision":5})", std::nullopt},
      {"nickname twice", R"({"revision":5,"nickname":null,"nickname":"a"})", std::nullopt},
      {"negative revision", R"({"revision":-1})", std::nullopt},
      {"fractional revision", R"({"revision":5.0})", std::nullopt},
      {"exponent revision", R"({"revision":5e0})", std::nullopt},
      {"revision over 64 bits", R"({"revision":18446744073709551616})", std::nullopt},
      {"revision as text", R"({"revision":"5"})", std::nullopt},
      {"nickname as number", R"({"revision":5,"nickname":3})", std::nullopt},
      {"array form", R"([5,"Ann"])", N("Ann")},
      {"array form with null", R"([5,null])", N()},
      {"array form missing the nickname", R"([5])", std::nullopt},
      {"array form with a value after the last", R"([5,"a",1])", std::nullopt},
      {"string body", R"("Ann")", std::nullopt},
      {"null body", "null", std::nullopt},
      {"body not UTF-8", "{\"revision\":5,\"nickname\":\"\xFF\"}", std::nullopt},
      {"relay", R"({"subject":)" + subject_json(16) + R"(,"revision":5,"nickname":" Bo "})", N("Bo"), 5, true},
      {"relay array form", "[" + subject_json(16) + R"(,5,null])", N(), 5, true},
      {"relay without subject", R"({"revision":5,"nickname":"Bo"})", std::nullopt, 5, true},
      {"relay subject of 15", R"({"subject":)" + subject_json(15) + R"(,"revision":5})", std::nullopt, 5, true},
      {"relay subject of 17", R"({"subject":)" + subject_json(17) + R"(,"revision":5})", std::nullopt, 5, true},
      {"relay subject number over 255", R"({"subject":)" + subject_json(16, 241) + R"(,"revision":5})", std::nullopt, 5,
       true},
      {"relay with a refused nickname", R"({"subject":)" + subject_json(16) + R"(,"revision":5,"nickname":"a\u001fb"})",
       std::nullopt, 5, true},
      {"relay array form missing the nickname", "[" + subject_json(16) + ",5]", std::nullopt, 5, true},
  };
  for (const NicknameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The kind byte picks the body's fields: the same text without a subject is a valid update but
    // a malformed relay.
    const NicknameRecord got = decode_nickname_record(nickname(c.relay ? 3 : 1, c.body));
    // Tests the outer optional only; the branches below unwrap it once and compare the inner
    // value, which may itself be none.
    if (!c.nickname) {
      EXPECT_EQ(got, NicknameRecord{MalformedMetaRecord{}});
    } else if (c.relay) {
      EXPECT_EQ(got, NicknameRecord(NicknameRelay{subject_id(), c.revision, *c.nickname}));
    } else {
      EXPECT_EQ(got, NicknameRecord(NicknameUpdate{c.revision, *c.nickname}));
    }
  }
}

TEST(MetaRecordTest, NicknameRecordsReadBackWhatWasWritten) {
  // Each name is already trimmed and within the rule, otherwise it would not read back unchanged.
  // They cover no nickname, escaped quotes, a two-byte character and the full length of 64.
  const std::optional<std::string> names[] = {std::nullopt, "Ann", "Gr\xC3\xBCn \"quoted\"", repeat("z", 64)};
  for (const auto& n : names) {
    // Revision 0 is included because nickname records carry it, unlike avatar records.
    for (uint64_t rev : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
      EXPECT_EQ(decode_nickname_record(encode_nickname_update(rev, n)), NicknameRecord(NicknameUpdate{rev, n}));
      EXPECT_EQ(decode_nickname_record(encode_nickname_peer(pid(3), rev, n)),
                NicknameRecord(NicknameRelay{pid(3), rev, n}));
    }
  }
}

}  // namespace meta_records_test
}  // namespace talvir::core::messaging
