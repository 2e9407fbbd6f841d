#pragma once
// The shared types of the attachment store: the address of a record, the
// record itself with its relay capabilities and transfer state, and the one
// error of every parcel operation.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/ids.h"
#include "base/secret_bytes.h"

namespace talvir::parcel {

inline constexpr size_t kDekSize = 32;
inline constexpr size_t kStreamNonceSize = 7;
using StreamNonce = std::array<uint8_t, kStreamNonceSize>;
using BindingId = std::array<uint8_t, 16>;

// The address of a record. The two participants are put in order once, here,
// so no caller's order can change which record is found or which associated
// data a frame gets.
class ParcelKey {
 public:
  ParcelKey(const GroupId& group_id, const ParticipantId& peer_a, const ParticipantId& peer_b,
            const AttachmentId& attachment_id, uint64_t client_txn_id)
      : group_id_(group_id),
        peer_lo_(peer_a < peer_b ? peer_a : peer_b),
        peer_hi_(peer_a < peer_b ? peer_b : peer_a),
        attachment_id_(attachment_id),
        client_txn_id_(client_txn_id) {}

  const GroupId& group_id() const { return group_id_; }
  const ParticipantId& peer_lo() const { return peer_lo_; }
  const ParticipantId& peer_hi() const { return peer_hi_; }
  const AttachmentId& attachment_id() const { return attachment_id_; }
  uint64_t client_txn_id() const { return client_txn_id_; }

 private:
  GroupId group_id_;
  ParticipantId peer_lo_;
  ParticipantId peer_hi_;
  AttachmentId attachment_id_;
  uint64_t client_txn_id_;
};

// The relay capabilities this device holds for a parcel. A recipient's grant
// carries only `download`; `upload` and `revoke` stay empty.
struct ParcelGrant {
  enum class Kind : uint8_t { Sender, Recipient };
  Kind kind = Kind::Recipient;
  uint64_t expires_unix = 0;
  std::string upload;
  std::string download;
  std::string revoke;
  bool operator==(const ParcelGrant&) const = default;
};

enum class ParcelState : uint8_t {
  Preparing = 0,
  Uploading = 1,
  Committed = 2,
  DescriptorAcceptedByRelay = 3,
  Announced = 4,
  Downloading = 5,
  Ready = 6,
  Failed = 7,
  Cancelled = 8,
  Unavailable = 9,
};
// What a status query answers when no record matches.
inline constexpr uint8_t kParcelStateNoRecord = 10;
inline constexpr size_t kParcelStateCount = 10;
std::string_view parcel_state_name(ParcelState s);
// The names in value order, as the stored records write them.
std::span<const std::string_view> parcel_state_names();

struct ParcelRecord {
  AttachmentId attachment_id;
  BindingId binding_id{};  // all zero: the local store
  std::string locator;     // the part directory's name
  SecretBytes dek;         // kDekSize bytes
  StreamNonce stream_nonce{};
  uint64_t plain_size = 0;
  ParticipantId peer_lo;
  ParticipantId peer_hi;
  uint64_t client_txn_id = 0;
  std::optional<std::string> source_path;
  std::optional<std::string> handle;
  std::optional<ParcelGrant> grant;
  ParcelState state = ParcelState::Preparing;
  uint64_t generation = 0;
  bool operator==(const ParcelRecord&) const = default;
};

struct ParcelError {
  enum class Kind : uint8_t { Io, SourceUnreadable, StoreUnavailable, Integrity, NotFound, PartMissing };
  Kind kind = Kind::Io;
  std::string text;    // Io: the error kind's text, never a path
  uint8_t reason = 0;  // StoreUnavailable: the factory's reason

  static ParcelError io(int errno_value);
  static ParcelError io_eof();  // a file ended before the bytes it must hold
  static ParcelError of(Kind k) { return ParcelError{k, {}, 0}; }
  static ParcelError store_unavailable(uint8_t reason) { return ParcelError{Kind::StoreUnavailable, {}, reason}; }
  bool operator==(const ParcelError&) const = default;
};
// "Io(permission denied)", "NotFound", "StoreUnavailable(0)": for tools and tests.
std::string parcel_error_text(const ParcelError& e);
// The kind of an operating-system error as text ("not found", "permission
// denied", ...); the same text for every errno of one kind.
std::string_view io_kind_text(int errno_value);

}  // namespace talvir::parcel
