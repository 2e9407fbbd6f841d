#pragma once
// The values every part of the chat history shares: message kinds and
// statuses with their stored codes, dialog keys and the store's error.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "base/ids.h"

namespace talvir::chat {

// Written as the variant name between participants and as the number in
// stored rows.
enum class MessageKind : uint8_t { Plain = 0, Priority = 1 };

// In-memory values; stored rows carry a different code (see below).
enum class MessageStatus : uint8_t { Sending = 0, Pending = 1, Sent = 2, Failed = 3, Received = 4 };

// Stored code of a status: Pending was added after the others and so is 4.
uint8_t status_code(MessageStatus s);
// Codes above 4 come from versions we do not know: treat them as Sending.
MessageStatus status_from_code(uint8_t code);
inline uint8_t kind_code(MessageKind k) { return static_cast<uint8_t>(k); }
inline MessageKind kind_from_code(uint8_t code) { return code == 1 ? MessageKind::Priority : MessageKind::Plain; }
// The status table of allowed moves; a move to the same status is refused.
bool status_move_allowed(MessageStatus from, MessageStatus to);

// A dialog: the group and its two members, pair_lo <= pair_hi as unsigned
// big-endian numbers (the bytewise order). A dialog with oneself has equal
// members.
struct DialogKey {
  GroupId group_id;
  ParticipantId pair_lo;
  ParticipantId pair_hi;
  auto operator<=>(const DialogKey&) const = default;

  // Orders the two members.
  static DialogKey of(const GroupId& group, const ParticipantId& a, const ParticipantId& b) {
    return a <= b ? DialogKey{group, a, b} : DialogKey{group, b, a};
  }
  // The member that is not `who` (pair_hi when who is pair_lo).
  const ParticipantId& other_than(const ParticipantId& who) const { return who == pair_lo ? pair_hi : pair_lo; }
};

enum class ChatErrorKind : uint8_t { InvalidInput = 0, BadMessage = 1, DialogDestroyed = 3 };

struct ChatError {
  ChatErrorKind kind;
  std::string_view text;  // always one of the fixed texts below
  bool operator==(const ChatError&) const = default;
};

namespace texts {
inline constexpr std::string_view kTextEmpty = "text пустой";
inline constexpr std::string_view kNoAttachments = "вложений нет";
inline constexpr std::string_view kTooManyAttachments = "вложений больше предела сообщения";
inline constexpr std::string_view kPeerMismatch = "peer_pid != my_pid";
inline constexpr std::string_view kAppendDestroyed = "append: диалог уничтожен, запись отклонена";
inline constexpr std::string_view kReceivedTooLong = "append_received: текст длиннее предела, входящее не принято";
inline constexpr std::string_view kReceivedDestroyed = "append_received: диалог уничтожен, входящее не принято";
inline constexpr std::string_view kReceivedTooManyAttachments =
    "append_received: вложений больше предела сообщения, входящее не принято";
inline constexpr std::string_view kReceivedFieldTooLong =
    "append_received: поле вложения длиннее предела, входящее не принято";
inline constexpr std::string_view kReceivedRepeatedParcel =
    "append_received: вложение или его посылка названы дважды, входящее не принято";
inline constexpr std::string_view kDecodeFailed = "decode_v1: message is not a readable DialogMessageV1";
inline constexpr std::string_view kEncodeFailed = "encode_v1: message cannot be written";
}  // namespace texts

// Most attachments one message may carry.
inline constexpr size_t kMaxAttachmentsPerMessage = 10;
// The longest text, in UTF-8 bytes, that senders let a message carry; a
// received one above it is refused, so that no member can hand the window a
// text it cannot draw.
inline constexpr size_t kMaxTextBytes = 24000;
// The longest media type: a type and a subtype of 127 characters each.
inline constexpr size_t kMaxMimeBytes = 255;
// The longest BlurHash: 9 by 9 components, 2 + 4 + 80 * 2 characters.
inline constexpr size_t kMaxBlurhashBytes = 166;
// The longest relay handle or capability a received descriptor may carry: no
// longer than the relay client sends in a path, and than a descriptor's whole
// control payload.
inline constexpr size_t kMaxParcelTokenBytes = 512;

}  // namespace talvir::chat

template <>
struct std::hash<talvir::chat::DialogKey> {
  size_t operator()(const talvir::chat::DialogKey& k) const noexcept {
    std::hash<talvir::GroupId> hg;
    std::hash<talvir::ParticipantId> hp;
    size_t h = hg(k.group_id);
    h = h * 0x9e3779b97f4a7c15ULL ^ hp(k.pair_lo);
    h = h * 0x9e3779b97f4a7c15ULL ^ hp(k.pair_hi);
    return h;
  }
};
