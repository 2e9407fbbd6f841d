/*
 * Writes and reads the nickname and avatar records. Encoders start from the shared header and
 * append the body. Decoders first let check_header judge the magic and version, then switch on the
 * kind byte; a body that is refused breaks out of that switch to the one malformed return at the
 * end. Avatar limits are enforced on both sides, while nicknames are checked only when read, by
 * the JSON specs and then the display-name rule.
 */
#include "core/bridge/messaging/meta_records.h"

#include <algorithm>

#include "base/endian.h"
#include "base/json.h"
#include "base/json_read.h"

namespace talvir::core::messaging {

namespace {

constexpr size_t kRevisionSize = 8;
// Bytes in front of the image: 8 + 8 = 16 for an update, 8 + 16 + 8 = 32 for a relay.
constexpr size_t kAvatarUpdateFixed = kMetaHeaderSize + kRevisionSize;
constexpr size_t kAvatarRelayFixed = kMetaHeaderSize + ParticipantId::kSize + kRevisionSize;

const std::array<uint8_t, 6>& magic_of(MetaType type) {
  return type == MetaType::Nickname ? kNicknameMagic : kAvatarMagic;
}

// `reserve` is the size of the whole record, header included; the caller appends the body to the
// returned writer.
ByteWriter header(MetaType type, MetaKind kind, size_t reserve) {
  ByteWriter w(reserve);
  w.bytes(magic_of(type)).u8(kMetaVersion).u8(static_cast<uint8_t>(kind));
  return w;
}

// Shared by both avatar encoders. The decoders state the same limits as record lengths, so a
// change here has to be matched there, or records would be sent that receivers drop.
bool image_ok(uint64_t revision, ByteView image) {
  return revision != 0 && !image.empty() && image.size() <= kAvatarMaxBytes;
}

// What the magic and the version decide before the kind byte is looked at.
enum class HeaderVerdict { NotRecord, Malformed, Kind };
// Length is tested before any byte is read, and a Kind verdict promises the caller that p[7]
// exists. Seven bytes with the right magic are therefore NotRecord, while a full header with
// version 2 is Malformed.
HeaderVerdict check_header(ByteView p, MetaType type) {
  const auto& magic = magic_of(type);
  if (p.size() < kMetaHeaderSize || !std::equal(magic.begin(), magic.end(), p.begin())) return HeaderVerdict::NotRecord;
  if (p[6] != kMetaVersion) return HeaderVerdict::Malformed;
  return HeaderVerdict::Kind;
}

// Needs eight bytes from `offset` on, since the result is dereferenced unchecked; both callers
// have already compared the record's length with its fixed part.
uint64_t revision_at(ByteView p, size_t offset) { return *ByteReader(p.subspan(offset)).u64be(); }

// A missing nickname is written as an explicit null, so the key is present in every body.
void write_nickname(JsonWriter& w, std::optional<std::string_view> nickname) {
  w.key("nickname");
  if (nickname)
    w.value(*nickname);
  else
    w.null();
}

// For an update body `subject` keeps its default value, and the caller does not use it.
struct NicknameBody {
  ParticipantId subject;
  uint64_t revision = 0;
  std::optional<std::string> nickname;
};

// The order of the fields matters: the reading callback picks its case by index, and a body in
// array form is matched by position.
constexpr JsonField kUpdateFields[] = {{"revision"}, {"nickname", JsonPresence::Optional}};
constexpr JsonRecordSpec kUpdateSpec{"NicknameUpdateBody", kUpdateFields};
constexpr JsonField kPeerFields[] = {{"subject"}, {"revision"}, {"nickname", JsonPresence::Optional}};
constexpr JsonRecordSpec kPeerSpec{"NicknamePeerBody", kPeerFields};

// The body read, then its nickname passed through the display-name rule;
// none when either refuses.
std::optional<NicknameBody> read_nickname_body(ByteView body, bool with_subject) {
  auto doc = parse_json(body);
  if (!doc) return std::nullopt;
  const JsonReader r = JsonReader::stored();
  NicknameBody out;
  // The peer body's fields are the update body's behind the subject.
  const size_t shift = with_subject ? 0 : 1;
  auto read = [&](size_t i, const JsonValue& v) -> Result<void, JsonError> {
    // In an update body index 0 becomes case 1 (revision) and index 1 the default case (nickname);
    // a relay body starts at case 0 with the subject.
    switch (i + shift) {
      case 0: {
        TALVIR_TRY(b, r.byte_array<ParticipantId::kSize>(v));
        out.subject = ParticipantId(b);
        return {};
      }
      case 1: {
        TALVIR_TRY(rev, r.u64(v));
        out.revision = rev;
        return {};
      }
      default: {
        TALVIR_TRY(name, r.optional_string(&v));
        out.nickname = std::move(name);
        return {};
      }
    }
  };
  if (!r.record(*doc, with_subject ? kPeerSpec : kUpdateSpec, read)) return std::nullopt;
  // The result has two layers: the outer one says whether the rule accepts the nickname, the inner
  // one holds the trimmed text or none. "  Ann  " becomes "Ann", spaces alone become none, and a
  // control character inside refuses the whole body.
  auto name = state::validate_display_name(out.nickname);
  if (!name) return std::nullopt;
  out.nickname = std::move(*name);
  return out;
}

}  // namespace

std::optional<Bytes> encode_avatar_record(uint64_t revision, ByteView image) {
  if (!image_ok(revision, image)) return std::nullopt;
  ByteWriter w = header(MetaType::Avatar, MetaKind::Update, kAvatarUpdateFixed + image.size());
  w.u64be(revision).bytes(image);
  return w.take();
}

std::optional<Bytes> encode_peer_avatar_record(const ParticipantId& subject, uint64_t revision, ByteView image) {
  if (!image_ok(revision, image)) return std::nullopt;
  ByteWriter w = header(MetaType::Avatar, MetaKind::Relay, kAvatarRelayFixed + image.size());
  w.bytes(subject.view()).u64be(revision).bytes(image);
  return w.take();
}

Bytes encode_nickname_update(uint64_t revision, std::optional<std::string_view> nickname) {
  JsonWriter j;
  j.begin_object().field("revision", revision);
  write_nickname(j, nickname);
  j.end_object();
  ByteWriter w = header(MetaType::Nickname, MetaKind::Update, kMetaHeaderSize + j.str().size());
  w.bytes(as_bytes(j.str()));
  return w.take();
}

Bytes encode_nickname_peer(const ParticipantId& subject, uint64_t revision, std::optional<std::string_view> nickname) {
  JsonWriter j;
  j.begin_object().bytes_field("subject", subject.view()).field("revision", revision);
  write_nickname(j, nickname);
  j.end_object();
  ByteWriter w = header(MetaType::Nickname, MetaKind::Relay, kMetaHeaderSize + j.str().size());
  w.bytes(as_bytes(j.str()));
  return w.take();
}

Bytes encode_meta_request(MetaType type) { return header(type, MetaKind::Request, kMetaHeaderSize).take(); }

AvatarRecord decode_avatar_record(ByteView p) {
  switch (check_header(p, MetaType::Avatar)) {
    case HeaderVerdict::NotRecord: return NotMetaRecord{};
    case HeaderVerdict::Malformed: return MalformedMetaRecord{};
    case HeaderVerdict::Kind: break;
  }
  switch (static_cast<MetaKind>(p[7])) {
    case MetaKind::Update: {
      // Accepts 17 to 16 + 32,768 = 32,784 bytes. The lower bound also guarantees that the
      // revision can be read in full.
      if (p.size() <= kAvatarUpdateFixed || p.size() > kAvatarUpdateFixed + kAvatarMaxBytes) break;
      const uint64_t revision = revision_at(p, kMetaHeaderSize);
      if (revision == 0) break;
      ByteView image = p.subspan(kAvatarUpdateFixed);
      // The image is copied out, so the record stays valid after the plaintext buffer is gone.
      return AvatarUpdate{revision, Bytes(image.begin(), image.end())};
    }
    case MetaKind::Request:
      if (p.size() != kMetaHeaderSize) break;
      return MetaRequest{};
    case MetaKind::Relay: {
      // The same rule behind the longer fixed part: 33 to 32,800 bytes. It also makes the
      // subject's span complete, which the unchecked dereference of from_bytes below relies on.
      if (p.size() <= kAvatarRelayFixed || p.size() > kAvatarRelayFixed + kAvatarMaxBytes) break;
      const uint64_t revision = revision_at(p, kMetaHeaderSize + ParticipantId::kSize);
      if (revision == 0) break;
      ByteView image = p.subspan(kAvatarRelayFixed);
      return AvatarRelay{*ParticipantId::from_bytes(p.subspan(kMetaHeaderSize, ParticipantId::kSize)), revision,
                         Bytes(image.begin(), image.end())};
    }
  }
  // Reached by every refused body and also by kind bytes without a case, such as 0 or 4.
  return MalformedMetaRecord{};
}

NicknameRecord decode_nickname_record(ByteView p) {
  switch (check_header(p, MetaType::Nickname)) {
    case HeaderVerdict::NotRecord: return NotMetaRecord{};
    case HeaderVerdict::Malformed: return MalformedMetaRecord{};
    case HeaderVerdict::Kind: break;
  }
  ByteView body = p.subspan(kMetaHeaderSize);
  switch (static_cast<MetaKind>(p[7])) {
    case MetaKind::Update: {
      auto b = read_nickname_body(body, false);
      if (!b) break;
      return NicknameUpdate{b->revision, std::move(b->nickname)};
    }
    case MetaKind::Request:
      // A request has no body, so even one trailing byte makes it malformed.
      if (!body.empty()) break;
      return MetaRequest{};
    case MetaKind::Relay: {
      auto b = read_nickname_body(body, true);
      if (!b) break;
      return NicknameRelay{b->subject, b->revision, std::move(b->nickname)};
    }
  }
  return MalformedMetaRecord{};
}

}  // namespace talvir::core::messaging
