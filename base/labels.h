#pragma once
// Every label that separates the uses of one key or hash lives here, with its
// length checked at compile time, so that no two uses can share a label by
// accident. Each module appends its own section.
#include <initializer_list>
#include <string_view>

namespace talvir::labels {

// Returns the label unchanged; fails to compile when its length is not `n`.
template <size_t N>
consteval std::string_view fixed(const char (&s)[N], size_t n) {
  if (N - 1 != n) throw "label length mismatch";
  return std::string_view(s, N - 1);
}

// --- sections are appended below, one per module ---

// core snapshot: associated data of "bridge_state.bin".
inline constexpr std::string_view kBridgeStatePurpose = fixed("talvir-bridge-state-v1", 22);

// mls/protocol framing: SignWithLabel label of FramedContentTBS ("MLS 1.0 " is
// prepended by the labeled operations).
inline constexpr std::string_view kMlsFramedContentTbs = fixed("FramedContentTBS", 16);

// chat history logs: purpose labels in the associated data of the sealed
// files, each followed by the 16-byte group id (and, for a record, its
// sequence number).
inline constexpr std::string_view kChatFeedPurpose = fixed("talvir-chat-feed-v1:", 20);
inline constexpr std::string_view kChatManifestPurpose = fixed("talvir-chat-manifest-v2:", 24);
inline constexpr std::string_view kChatRecordPurpose = fixed("talvir-chat-rec-v1:", 19);

// MLS engine files: purpose labels in the associated data of the sealed
// identity, call-key, join-identity and roster files (each followed by the
// 16-byte id), and of the durable records (followed by 0x00 0x01 and the
// delivery key).
inline constexpr std::string_view kMlsIdentityPurpose = fixed("talvir-mls-ident-v1:", 20);
inline constexpr std::string_view kMlsCallKeyPurpose = fixed("talvir-mls-callkp-v1:", 21);
inline constexpr std::string_view kMlsJoinIdentityPurpose = fixed("talvir-joinid-v1:", 17);
inline constexpr std::string_view kMlsRosterPurpose = fixed("talvir-roster-v1:", 17);
inline constexpr std::string_view kMlsIncomingPurpose = fixed("TALVIR-MLS-INCOMING", 19);
inline constexpr std::string_view kMlsOutboundPurpose = fixed("TALVIR-MLS-OUTBOUND", 19);
inline constexpr std::string_view kMlsIncomingBatchPurpose = fixed("TALVIR-MLS-INCOMING-BATCH", 25);
// Relay mailbox statements signed by an MLS identity's key, each with its
// terminating NUL; the relay verifies them with the same labels.
inline constexpr std::string_view kMailboxProofLabel = fixed("TALVIR relay mailbox proof v1\0", 30);
inline constexpr std::string_view kMailboxRevokeLabel = fixed("TALVIR relay mailbox revoke v1\0", 31);

// call signalling: the signed statement (followed by one zero byte), the
// message signed when a call key is published, the HPKE info of every seal,
// the delivery and inbound dedupe key inputs (each followed by one zero byte),
// and the call trace id derivation. Peers must agree on every byte.
inline constexpr std::string_view kCallStatementLabel = fixed("TALVIR-CALL-SIG", 15);
inline constexpr std::string_view kCallCapabilityLabel = fixed("TALVIR-CALL-CAPS", 16);
inline constexpr std::string_view kCallHpkeInfo = fixed("TALVIR-CALL-HPKE-V1", 19);
inline constexpr std::string_view kCallDeliveryLabel = fixed("TALVIR-CALL-DELIVERY", 20);
inline constexpr std::string_view kCallDedupeLabel = fixed("TALVIR-CALL-INBOUND", 19);
inline constexpr std::string_view kCallTraceLabel = fixed("talvir-call-trace-v1", 20);
// The digest of a group's member mailboxes that a call capability is signed
// over; every device of the group must compute the same value.
inline constexpr std::string_view kCallMembershipLabel = fixed("TALVIR-CALL-MEMBERSHIP-GENERATION", 33);

// parcel store: associated data of a group's sealed "MANIFEST", followed by
// the 16-byte group id. Fixed for every version that must read stored files.
inline constexpr std::string_view kParcelManifestPurpose = fixed("talvir-parcel-manifest-v1:", 26);

// invitation rendezvous: prefixes hashed before the 8 code characters (and,
// for a hint, the 16-byte participant id). Inviter and joiner must agree on
// every byte; the mailbox statements use the relay labels above.
inline constexpr std::string_view kRendezvousKeyLabel = fixed("TALVIR invite rendezvous seed v1", 32);
inline constexpr std::string_view kMembershipHintLabel = fixed("TALVIR invite membership hint v1", 32);
inline constexpr std::string_view kJoinParticipantLabel = fixed("TALVIR join participant id (invite code) v1", 43);

// A signature or digest made under one label must never pass for another, so
// no two labels of this header may be equal.
consteval bool labels_distinct(std::initializer_list<std::string_view> all) {
  for (auto a = all.begin(); a != all.end(); ++a)
    for (auto b = a + 1; b != all.end(); ++b)
      if (*a == *b) return false;
  return true;
}
static_assert(
    labels_distinct({kBridgeStatePurpose,  kMlsFramedContentTbs,   kChatFeedPurpose,    kChatManifestPurpose,
                     kChatRecordPurpose,   kMlsIdentityPurpose,    kMlsCallKeyPurpose,  kMlsJoinIdentityPurpose,
                     kMlsRosterPurpose,    kMlsIncomingPurpose,    kMlsOutboundPurpose, kMlsIncomingBatchPurpose,
                     kMailboxProofLabel,   kMailboxRevokeLabel,    kCallStatementLabel, kCallCapabilityLabel,
                     kCallHpkeInfo,        kCallDeliveryLabel,     kCallDedupeLabel,    kCallTraceLabel,
                     kCallMembershipLabel, kParcelManifestPurpose, kRendezvousKeyLabel, kMembershipHintLabel,
                     kJoinParticipantLabel}),
    "two labels are equal");

}  // namespace talvir::labels
