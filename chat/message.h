#pragma once
// The plaintext of a chat message between two participants: compact JSON
// that the group's MLS application message carries. The sender's id is not
// in it; the MLS layer gives it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/result.h"
#include "chat/attachment_ref.h"
#include "chat/types.h"

namespace talvir::chat {

// An announced attachment: its reference and what the recipient needs to
// fetch and open the parcel.
struct AttachmentDescriptorV1 {
  AttachmentRef reference;
  std::string handle;
  std::string download_capability;
  uint64_t expires_unix = 0;
  uint64_t generation = 0;
  std::array<uint8_t, 32> dek{};
  std::array<uint8_t, 7> stream_nonce{};
  uint64_t part_count = 0;
  uint64_t frame_count = 0;
  bool operator==(const AttachmentDescriptorV1&) const = default;
};

struct DialogMessageV1 {
  ParticipantId peer_pid_bytes;  // the recipient
  std::string text;
  uint64_t sent_at_unix = 0;
  uint64_t client_txn_id = 0;
  MessageKind kind = MessageKind::Plain;
  std::vector<AttachmentDescriptorV1> attachments;
  bool caption_is_generated = false;
  bool operator==(const DialogMessageV1&) const = default;
};

Result<Bytes, ChatError> encode_v1(const DialogMessageV1& m);
// Every reading fault gives the same BadMessage error; the reader's own
// description is dropped.
Result<DialogMessageV1, ChatError> decode_v1(ByteView bytes);

// decode_v1's two readings, for the tests that hold them to each other: the
// direct one of the usual form (none when it cannot tell) and the parsed one
// of any form.
namespace detail {
std::optional<DialogMessageV1> decode_v1_direct(ByteView bytes);
Result<DialogMessageV1, ChatError> decode_v1_parsed(ByteView bytes);
}  // namespace detail

}  // namespace talvir::chat
