#pragma once
// Work that outlives one action or one receiver pass, and the targets that a
// two-step action keeps between its request and its confirmation. Memory only.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/locked.h"
#include "base/rng.h"
#include "base/secret_bytes.h"
#include "core/bridge/state/codes.h"
#include "core/bridge/state/lock_ranks.h"
#include "core/bridge/state/transfer_keys.h"

namespace talvir::core::state {

// An outgoing attachment of an own message still to be sealed, uploaded,
// committed and announced.
struct PendingSend {
  std::optional<std::string> source_path;  // none once the parts are sealed
  ParcelKey key;
  DialogKey dialog;
  ParticipantId recipient;
  bool priority = false;
  bool operator==(const PendingSend&) const = default;
};

// An incoming attachment still to be fetched.
struct FollowUp {
  std::optional<std::string> handle;
  ParcelKey key;
  uint64_t plain_size = 0;
  DialogKey dialog;
  bool operator==(const FollowUp&) const = default;
};

// A sent parcel to upload again under generation + 1, as a recipient holding
// `generation` asked; `key.peer_pid` is the recipient.
struct Reupload {
  ParcelKey key;
  uint64_t generation = 0;
  bool operator==(const Reupload&) const = default;
};

// An inbox acknowledgement to send again. The relay token is a credential, so
// it is wiped when the record goes away.
struct InboxAck {
  std::string base_url;
  SecretBytes token;
  Bytes body;
  std::optional<std::string> cursor;
  GroupId group;
  // The durable incoming record of the item's plaintext: removed only once
  // the persist cycle after its handling has written what it changed.
  std::optional<std::string> record;
  // The group the frame itself names when it acts on one (an MLS message,
  // proposal or commit). Its records go to that group's log, which need not
  // be the inbox's, and must be on disk before the item is acknowledged.
  std::optional<GroupId> named_group;
};

inline constexpr size_t kMaxQueuedAcks = 256;

// Keyed with fresh random keys per core, so the set's layout cannot be steered
// from outside.
class GroupIdHasher {
 public:
  GroupIdHasher() = default;
  explicit GroupIdHasher(Rng& rng) : k0_(rng.next_u64()), k1_(rng.next_u64()) {}
  size_t operator()(const GroupId& id) const noexcept;

 private:
  uint64_t k0_ = 0;
  uint64_t k1_ = 0;
};

struct EntityTarget {
  EntityList list = EntityList::Groups;
  GroupId group;
  bool operator==(const EntityTarget&) const = default;
};
struct ParticipantTarget {
  GroupId group;
  ParticipantId participant;
  bool operator==(const ParticipantTarget&) const = default;
};
struct SlotTarget {
  GroupId group;
  uint8_t slot = 0;
  bool operator==(const SlotTarget&) const = default;
};

struct Pending {
  // The fetch set's hasher takes its keys from rng.
  explicit Pending(Rng& rng);
  Pending();  // keys from the operating system

  Locked<std::vector<FollowUp>> followups{"pending.followups"};
  Locked<std::vector<PendingSend>> pending_sends{"pending.pending_sends", rank::kPendingSendList};
  Locked<std::vector<Reupload>> reuploads{"pending.reuploads"};
  Locked<std::vector<InboxAck>> acks{"pending.acks"};
  Locked<std::optional<EntityTarget>> removal_target{"pending.removal_target"};
  Locked<std::monostate> send_lock{"pending.send_lock", rank::kPendingSend};
  Locked<std::monostate> pump_lock{"pending.pump_lock", rank::kPendingPump};
  Locked<std::optional<ParticipantTarget>> participant_removal{"pending.participant_removal"};
  Locked<std::optional<GroupId>> leave_target{"pending.leave_target"};
  Locked<std::optional<SlotTarget>> owner_restriction_target{"pending.owner_restriction_target"};
  Locked<std::optional<SlotTarget>> personal_mute_target{"pending.personal_mute_target"};
  Locked<std::unordered_set<GroupId, GroupIdHasher>> inbox_fetches;
  // The last download phase left its downloads waiting: the file system had
  // too little room left.
  std::atomic<bool> downloads_wait_for_room{false};
};

// Transfer lists. A record for a (group, attachment id) already queued is
// dropped; the requeue forms append without looking.
void queue_followup(Pending& p, FollowUp f);
std::vector<FollowUp> take_followups(Pending& p);
void requeue_followup(Pending& p, FollowUp f);
void queue_pending_send(Pending& p, PendingSend s);
// Priority first, then ascending client_txn_id; equal keys keep queue order.
// Never sees half of a message whose send-files worker holds the send lock.
std::vector<PendingSend> take_pending_sends(Pending& p);
void requeue_pending_send(Pending& p, PendingSend s);
void drop_group_transfers(Pending& p, const GroupId& group);
// One per (group, attachment, generation); a repeat is dropped.
void queue_reupload(Pending& p, Reupload r);
std::vector<Reupload> take_reuploads(Pending& p);
void requeue_reupload(Pending& p, Reupload r);
// Queued acknowledgements do not count.
bool pending_has_work(Pending& p);

// Acknowledgement queue.
void queue_ack(Pending& p, InboxAck ack);
std::vector<InboxAck> take_acks(Pending& p);
void requeue_acks(Pending& p, std::vector<InboxAck> acks);
void drop_acks_for(Pending& p, const GroupId& group);

// The group stays claimed while the claim lives.
class InboxFetchClaim {
 public:
  InboxFetchClaim(InboxFetchClaim&& o) noexcept : pending_(std::exchange(o.pending_, nullptr)), group_(o.group_) {}
  InboxFetchClaim& operator=(InboxFetchClaim&&) = delete;
  InboxFetchClaim(const InboxFetchClaim&) = delete;
  ~InboxFetchClaim() { release(); }
  const GroupId& group() const { return group_; }
  void release();

 private:
  friend std::optional<InboxFetchClaim> claim_inbox_fetch(Pending& p, const GroupId& group);
  InboxFetchClaim(Pending* p, const GroupId& g) : pending_(p), group_(g) {}
  Pending* pending_;
  GroupId group_;
};
// None while a fetch of the group is in progress.
std::optional<InboxFetchClaim> claim_inbox_fetch(Pending& p, const GroupId& group);
inline void release_inbox_fetch(InboxFetchClaim claim) { claim.release(); }

// Held across a whole send-files worker, and by the pump around its uploads.
inline auto lock_sends(Pending& p) { return p.send_lock.lock(); }
inline auto lock_pump(Pending& p) { return p.pump_lock.lock(); }

// Targets: one slot each; a new value replaces the old one.
void set_removal_target(Pending& p, EntityList list, const GroupId& group);
std::optional<EntityTarget> removal_target(Pending& p);
void clear_removal_target(Pending& p);
void clear_removal_target_if(Pending& p, const GroupId& group);

void set_participant_removal(Pending& p, const GroupId& group, const ParticipantId& participant);
std::optional<ParticipantTarget> participant_removal(Pending& p);
void clear_participant_removal(Pending& p);
void clear_participant_removal_if(Pending& p, const GroupId& group);

void set_leave_target(Pending& p, const GroupId& group);
std::optional<GroupId> take_leave_target(Pending& p);
void clear_leave_target(Pending& p);
void clear_leave_target_if(Pending& p, const GroupId& group);

void set_owner_restriction_target(Pending& p, const GroupId& group, uint8_t slot);
void set_personal_mute_target(Pending& p, const GroupId& group, uint8_t slot);
// The stored slot only when its group is the one the caller expects.
std::optional<uint8_t> owner_restriction_slot(Pending& p, const GroupId& group);
std::optional<uint8_t> personal_mute_slot(Pending& p, const GroupId& group);
void clear_participant_targets(Pending& p);

}  // namespace talvir::core::state
