#pragma once
// Relay frames: the bytes one member posts to another member's relay mailbox.
// Byte 0 names the kind and fixes the layout; every integer is little-endian.
// The relay carries the bytes unchanged and one inbox item is one frame.
//
// Writers are pure and cannot fail, apart from the call frame's length
// limits. Readers are pure, take the whole frame, check in a fixed order
// (minimum length and kind byte, then the length fields, then the content)
// so that no byte past the end is ever read, and copy everything they return.
// A refusal carries a stable code; the inbox treats any refusal the same way
// (the item is consumed), the code only says why.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/result.h"
#include "core/bridge/call/call_hpke.h"

namespace talvir::core::messaging {

// Kind 8 does not exist; kind 1 (a join request without hints) is read but
// never written.
enum class FrameKind : uint8_t {
  ShortJoinRequest = 1,
  Application = 2,
  Commit = 3,
  Proposal = 4,
  Welcome = 5,
  GroupSettings = 6,
  PriorityAck = 7,
  Block = 9,
  JoinRequest = 10,
  AdmissionNotice = 11,
  CallSignal = 12,
};

enum class FrameRefusal : uint8_t {
  Short,            // "frame too short"
  Long,             // "frame too long"
  Kind,             // "wrong frame kind"
  NameLength,       // "name length out of range"
  NameBytes,        // "name not printable ASCII"
  SealedLength,     // "sealed length out of range"
  SignatureLength,  // "signature length out of range"
};
std::string_view frame_refusal_text(FrameRefusal r);

inline constexpr size_t kGroupFrameHeaderSize = 17;  // kind, group id
inline constexpr size_t kShortTextMax = 255;         // one length byte
inline constexpr size_t kPriorityAckFrameSize = 25;
inline constexpr size_t kBlockRecordSize = 44;
inline constexpr size_t kAdmissionNoticeSize = 17;
inline constexpr size_t kReplyMailboxMaxBytes = 66;
inline constexpr size_t kMembershipHintSize = 32;
inline constexpr size_t kMaxMembershipHints = 65'535;      // u16 count
inline constexpr size_t kCallFrameFixedSize = 96;          // all but the two tails
inline constexpr uint64_t kCallSealedMax = 4'294'967'295;  // u32 length
inline constexpr size_t kCallSignatureMax = 65'535;        // u16 length

// Kinds 2, 3 and 4: a group id and an MLS message running to the end. A
// writer accepts an empty body; every reader refuses it.
template <FrameKind K>
struct GroupMessageFrame {
  static constexpr FrameKind kKind = K;
  GroupId group;
  Bytes body;
  bool operator==(const GroupMessageFrame&) const = default;
};
using ApplicationFrame = GroupMessageFrame<FrameKind::Application>;  // MLS application message
using CommitFrame = GroupMessageFrame<FrameKind::Commit>;            // MLS commit
using ProposalFrame = GroupMessageFrame<FrameKind::Proposal>;        // MLS proposal

inline constexpr uint8_t kEntityKindChannelPlusOne = 1;  // every other byte: a group

// Kind 5, to a joiner's reply mailbox. Names longer than 255 bytes are cut
// to their first 255 bytes; a name that is then (or was) not UTF-8 reads
// back as none, as does an empty one.
struct WelcomeEnvelope {
  GroupId group;
  uint8_t entity_kind = 0;
  uint8_t size_limit = 0;
  std::optional<std::string> name;
  Bytes welcome;  // the MLS welcome, at least one byte to be read
  bool is_channel_plus_one() const { return entity_kind == kEntityKindChannelPlusOne; }
  bool operator==(const WelcomeEnvelope&) const = default;
};

// Kind 6, the owner's settings, outside MLS. The lifetime code is carried
// unchecked (the receiver judges it); version and updated_unix are the
// settings' last-writer-wins stamp, 0 and 0 when none is stored. Name rules
// as for the welcome envelope. Bytes after updated_unix are ignored.
struct GroupSettingsFrame {
  GroupId group;
  uint8_t size_limit = 0;
  uint8_t lifetime_code = 0;
  std::optional<std::string> name;
  uint64_t version = 0;
  uint64_t updated_unix = 0;
  bool operator==(const GroupSettingsFrame&) const = default;
};

// Kind 7, exactly 25 bytes: acknowledges one priority message by its
// client_txn_id within the group.
struct PriorityAckFrame {
  GroupId group;
  uint64_t client_txn_id = 0;
  bool operator==(const PriorityAckFrame&) const = default;
};

// Kind 9, exactly 44 bytes. Flags are written as 0 or 1 and any non-zero
// byte reads as true; an expiry of 0 means none. Both restrictions false
// lifts the block.
struct BlockRecord {
  GroupId group;
  bool plain = false;
  bool priority = false;
  std::optional<uint64_t> expires_at;  // Unix seconds
  bool for_all = false;                // toward every member, not just the blocker
  ParticipantId blocker;
  bool operator==(const BlockRecord&) const = default;
};

using MembershipHint = std::array<uint8_t, kMembershipHintSize>;

// Kinds 10 and 1. Always written as kind 10 with at most 65,535 hints (the
// rest are left out) and the name cut to 255 bytes; callers pass a relay
// mailbox name, which readers require to be 1..66 printable ASCII bytes.
// Kind 1 reads with no hints.
struct JoinRequest {
  std::string reply_mailbox;
  std::vector<MembershipHint> hints;
  Bytes key_package;  // at least one byte to be read
  bool operator==(const JoinRequest&) const = default;
};

// Kind 11, exactly 17 bytes: the joiner is already a member of the group.
struct AdmissionNotice {
  GroupId group;
  bool operator==(const AdmissionNotice&) const = default;
};

// Kind 12 carries the sealed and signed call packet as the call code builds
// it: group, sender, recipient and call id; the call frame kind; sequence,
// expiry and the recipient's key id (its eight bytes as they stand); then
// the sealed bytes and the signature, each behind its length.
using CallSignalFrame = call::CallPacket;

Bytes encode_application_frame(const ApplicationFrame& f);
Bytes encode_commit_frame(const CommitFrame& f);
Bytes encode_proposal_frame(const ProposalFrame& f);
Bytes encode_welcome_envelope(const WelcomeEnvelope& f);
Bytes encode_group_settings(const GroupSettingsFrame& f);
Bytes encode_priority_ack(const PriorityAckFrame& f);
Bytes encode_block_record(const BlockRecord& f);
Bytes encode_join_request(const JoinRequest& f);
Bytes encode_admission_notice(const AdmissionNotice& f);
// SealedLength when the sealed bytes are empty or longer than the u32
// length; SignatureLength when the signature is empty or longer than 65,535.
Result<Bytes, FrameRefusal> encode_call_frame(const CallSignalFrame& f);

Result<ApplicationFrame, FrameRefusal> decode_application_frame(ByteView frame);
Result<CommitFrame, FrameRefusal> decode_commit_frame(ByteView frame);
Result<ProposalFrame, FrameRefusal> decode_proposal_frame(ByteView frame);
Result<WelcomeEnvelope, FrameRefusal> decode_welcome_envelope(ByteView frame);
Result<GroupSettingsFrame, FrameRefusal> decode_group_settings(ByteView frame);
Result<PriorityAckFrame, FrameRefusal> decode_priority_ack(ByteView frame);
Result<BlockRecord, FrameRefusal> decode_block_record(ByteView frame);
// Kind 1 or 10; any other kind byte is Kind.
Result<JoinRequest, FrameRefusal> decode_join_request(ByteView frame);
Result<AdmissionNotice, FrameRefusal> decode_admission_notice(ByteView frame);
Result<CallSignalFrame, FrameRefusal> decode_call_frame(ByteView frame);

// Any frame, by its kind byte: the reader of that kind, or Short for an
// empty frame and Kind for a byte that names no kind.
using DecodedFrame = std::variant<ApplicationFrame, CommitFrame, ProposalFrame, WelcomeEnvelope, GroupSettingsFrame,
                                  PriorityAckFrame, BlockRecord, JoinRequest, AdmissionNotice, CallSignalFrame>;
Result<DecodedFrame, FrameRefusal> decode_relay_frame(ByteView frame);

}  // namespace talvir::core::messaging
