#pragma once
// Nickname and avatar meta records: the whole plaintext of one MLS
// application message of the group. An 8-byte header (six magic letters,
// version 1, kind) and a body that runs to the end: a compact JSON body for
// nicknames, the raw image for avatars. Integers are big-endian.
//
// Every decoder answers one of five outcomes. "Not this record" lets the
// caller try its next kind of handler; a malformed record is dropped
// silently by the caller.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/ids.h"
#include "core/bridge/state/display_name.h"
#include "core/bridge/state/participant_maps.h"

namespace talvir::core::messaging {

inline constexpr size_t kMetaHeaderSize = 8;
inline constexpr uint8_t kMetaVersion = 1;
inline constexpr std::array<uint8_t, 6> kNicknameMagic = {'T', 'V', 'R', 'N', 'I', 'C'};
inline constexpr std::array<uint8_t, 6> kAvatarMagic = {'T', 'V', 'R', 'A', 'V', 'A'};
inline constexpr size_t kAvatarMaxBytes = state::kAvatarMaxBytes;
inline constexpr size_t kNicknameMaxBytes = state::kDisplayNameMaxBytes;
inline constexpr size_t kNicknameMaxChars = state::kDisplayNameMaxChars;

enum class MetaType : uint8_t { Nickname, Avatar };
enum class MetaKind : uint8_t { Update = 1, Request = 2, Relay = 3 };

struct NotMetaRecord {
  bool operator==(const NotMetaRecord&) const = default;
};
struct MalformedMetaRecord {
  bool operator==(const MalformedMetaRecord&) const = default;
};
// The header alone: asks for the receiver's own record and those it holds
// of the other members.
struct MetaRequest {
  bool operator==(const MetaRequest&) const = default;
};

// The sender's own avatar; the revision is never 0 and the image holds
// 1..32,768 bytes, carried unexamined.
struct AvatarUpdate {
  uint64_t revision = 0;
  Bytes image;
  bool operator==(const AvatarUpdate&) const = default;
};
// Another member's avatar passed on; same limits.
struct AvatarRelay {
  ParticipantId subject;
  uint64_t revision = 0;
  Bytes image;
  bool operator==(const AvatarRelay&) const = default;
};
// A nickname as the display-name rule leaves it (trimmed), or none. Any
// revision is carried, 0 included.
struct NicknameUpdate {
  uint64_t revision = 0;
  std::optional<std::string> nickname;
  bool operator==(const NicknameUpdate&) const = default;
};
struct NicknameRelay {
  ParticipantId subject;
  uint64_t revision = 0;
  std::optional<std::string> nickname;
  bool operator==(const NicknameRelay&) const = default;
};

using AvatarRecord = std::variant<NotMetaRecord, MalformedMetaRecord, AvatarUpdate, MetaRequest, AvatarRelay>;
using NicknameRecord = std::variant<NotMetaRecord, MalformedMetaRecord, NicknameUpdate, MetaRequest, NicknameRelay>;

// None for a revision of 0 or an image outside 1..32,768 bytes; the caller
// then sends nothing.
std::optional<Bytes> encode_avatar_record(uint64_t revision, ByteView image);
std::optional<Bytes> encode_peer_avatar_record(const ParticipantId& subject, uint64_t revision, ByteView image);
// {"revision":R,"nickname":"…"|null}; nothing is checked.
Bytes encode_nickname_update(uint64_t revision, std::optional<std::string_view> nickname);
// {"subject":[16 bytes],"revision":R,"nickname":"…"|null}; nothing is checked.
Bytes encode_nickname_peer(const ParticipantId& subject, uint64_t revision, std::optional<std::string_view> nickname);
// The eight header bytes of a request.
Bytes encode_meta_request(MetaType type);

AvatarRecord decode_avatar_record(ByteView plaintext);
NicknameRecord decode_nickname_record(ByteView plaintext);

}  // namespace talvir::core::messaging
