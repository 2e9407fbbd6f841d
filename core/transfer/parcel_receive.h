#pragma once
// The receiving side of attachments and the control messages both sides
// exchange about a parcel: announced parcels registered and downloaded, a
// lost parcel asked for again, and the sender's answers.
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/ids.h"
#include "chat/message.h"
#include "core/bridge/state/transfer_keys.h"
#include "parcel/types.h"

namespace talvir::core {

class TalvirBridge;

// The parcel store's address of a core parcel key.
parcel::ParcelKey to_parcel_key(const state::ParcelKey& k);

// ---- Control messages: a 56-byte header, then (Descriptor only) 1 to 512
// bytes of payload.
inline constexpr size_t kParcelControlHeaderSize = 56;
inline constexpr size_t kParcelControlMaxPayload = 512;
enum class ParcelControlKind : uint8_t { RequestAgain = 1, Descriptor = 2, Refused = 3 };

struct ParcelControl {
  ParcelControlKind kind = ParcelControlKind::RequestAgain;
  ParticipantId target;
  uint64_t client_txn_id = 0;
  AttachmentId attachment_id;
  uint64_t generation = 0;
  Bytes payload;  // Descriptor only
  bool operator==(const ParcelControl&) const = default;
};

struct ParcelControlParse {
  enum class Kind : uint8_t { NotControl, Invalid, Control };
  Kind kind = Kind::NotControl;
  ParcelControl control;  // Control only
};

Bytes build_parcel_control(uint8_t kind, const ParticipantId& target, uint64_t client_txn_id,
                           const AttachmentId& attachment_id, uint64_t generation, ByteView payload);
ParcelControlParse parse_parcel_control(ByteView bytes);

// The "handle,expires,download" text of a Descriptor.
struct DescriptorPayload {
  std::string handle;
  uint64_t expires_unix = 0;
  std::string download;
};
// None unless it has three fields, a decimal expiry, and a handle and
// capability that may steer a relay request.
std::optional<DescriptorPayload> parse_descriptor_payload(ByteView payload);

// One attempt at the addressee's mailbox; the outcome is not reported.
void send_parcel_control(TalvirBridge& b, const GroupId& group, const ParticipantId& addressee, ByteView message);

// The attachment a control message from `sender` speaks of, when it is
// addressed to this device, the sender is a member, and the dialog's message
// carrying the attachment has that transaction id.
std::optional<parcel::ParcelKey> incoming_parcel_target(TalvirBridge& b, const GroupId& group,
                                                        const ParticipantId& sender, const ParticipantId& target,
                                                        uint64_t client_txn_id, const AttachmentId& attachment_id);

// ---- Receiving.

// A descriptor this device may act on: a handle and capability within the
// relay client's rules, a size no larger than an attachment may be, and
// counts that agree with that size.
bool descriptor_acceptable(const chat::AttachmentDescriptorV1& d);

// Registers the announced attachments of a message the chat store kept and
// queues their downloads; rings the wake channel once when any was queued.
void register_announced_attachments(TalvirBridge& b, const GroupId& group, const ParticipantId& sender,
                                    const ParticipantId& own, const chat::DialogMessageV1& m);

// The pump's re-uploads asked for by recipients (after the upload phase).
void pump_parcel_reuploads(TalvirBridge& b);

}  // namespace talvir::core
