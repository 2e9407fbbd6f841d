#pragma once
// The user's groups and channels: registration order, records, and what the
// core keeps per group beyond the record. Six parts, each behind its own lock.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/locked.h"
#include "core/bridge/state/codes.h"
#include "core/bridge/state/lock_ranks.h"

namespace talvir::core::state {

enum class EntityKind : uint8_t { Group = 0, ChannelPlusOne = 1 };
enum class EntityRole : uint8_t { Owner = 0, Member = 1 };

constexpr std::optional<EntityKind> entity_kind_from_code(uint8_t c) {
  if (c > 1) return std::nullopt;
  return static_cast<EntityKind>(c);
}
constexpr std::optional<EntityRole> entity_role_from_code(uint8_t c) {
  if (c > 1) return std::nullopt;
  return static_cast<EntityRole>(c);
}
inline constexpr uint8_t kMaxEntityStatus = 3;

struct EntityRecord {
  std::optional<std::string> name;
  EntityKind kind = EntityKind::Group;
  EntityRole my_role = EntityRole::Owner;
  uint8_t status = 0;  // 0..3; the core never changes it
  Lifetime lifetime = Lifetime::Unlimited;
  uint8_t size_limit = 2;
  bool operator==(const EntityRecord&) const = default;
};

// The list an entity belongs to: owned groups, joined groups, channels.
EntityList entity_list_of(const EntityRecord& record);

// Last-writer-wins stamp of a group's settings; a group without one counts as (0, 0).
struct MetaLww {
  uint64_t version = 0;
  uint64_t updated_unix = 0;
  bool dirty = false;  // a local change not yet sent
  bool operator==(const MetaLww&) const = default;
};

// A relay frame still owed to some members.
struct PendingTermination {
  GroupId gid;
  // Relay mailbox names, not participants: a removed member's mailbox can no
  // longer be looked up once the group has moved on without it.
  std::vector<std::string> recipients;
  Bytes envelope;
  bool operator==(const PendingTermination&) const = default;
};

// Wall-clock time since the Unix epoch.
struct UnixTime {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  auto operator<=>(const UnixTime&) const = default;
};

using EntityMap = std::map<GroupId, EntityRecord>;

struct Registry {
  Locked<std::vector<GroupId>> ordered{"registry.ordered", rank::kRegistryOrdered};
  Locked<std::vector<PendingTermination>> pending_membership_outbox{"registry.pending_membership_outbox",
                                                                    rank::kRegistryMembershipOutbox};
  Locked<EntityMap> entities{"registry.entities", rank::kRegistryEntities};
  Locked<std::map<GroupId, UnixTime>> expires_at{"registry.expires_at", rank::kRegistryExpiresAt};
  Locked<std::map<GroupId, MetaLww>> meta_lww{"registry.meta_lww", rank::kRegistryMetaLww};
  Locked<std::map<GroupId, PendingTermination>> pending_termination{"registry.pending_termination",
                                                                    rank::kRegistryPendingTermination};
};

struct EntityCounts {
  uint32_t groups = 0;
  uint32_t memberships = 0;
  uint32_t channels = 0;
  bool operator==(const EntityCounts&) const = default;
};

// Stores the record (replacing one under the same id) and appends the id to
// the registration order unless it is already listed. Callers pass fresh ids.
void registry_insert(Registry& registry, const GroupId& id, EntityRecord record);
// Ids listed without a record are skipped.
EntityCounts registry_counts(Registry& registry);
// The id at a 0-based position of one list, in registration order.
std::optional<GroupId> entity_at(Registry& registry, EntityList list, uint32_t index);

// Applies group settings received from another member when their
// (version, updated_unix) is greater than the stored stamp, version first. An
// unregistered group changes nothing. A lifetime code of 6 or more keeps the
// stored lifetime and the expiry. Otherwise, unless the user owns the group,
// the expiry becomes updated_unix plus the lifetime (none for Unlimited): the
// owner sends the time its lifetime began there. The stamp's dirty flag stays
// as it was. Returns whether the settings were applied.
bool apply_group_meta(Registry& registry, const GroupId& id, uint8_t size_limit, uint8_t lifetime_code,
                      std::optional<std::string> name, uint64_t version, uint64_t updated_unix);

// A settings frame comes outside MLS and unsigned: whoever knows a member's
// mailbox name can post one. What became of one received.
enum class ReceivedSettings : uint8_t { Applied, NotNewer, Refused };
// How far a received stamp may stray: its time from `arrived`, and its
// version past the stored one (no owner saves 2^32 times).
inline constexpr uint64_t kSettingsStampSlackSecs = 86'400;
inline constexpr uint64_t kSettingsMaxVersionStep = uint64_t{1} << 32;
// The least time a received lifetime leaves a group.
inline constexpr uint64_t kReceivedLifetimeGraceSecs = 86'400;
// As apply_group_meta, for a frame received at `arrived` (the clock the
// lifetime sweep reads). Refused on the owner's own device, which alone sends
// them; refused when no honest owner sends that stamp: a lifetime that begins
// more than a day after `arrived` or ran out more than a day before it, or a
// version more than 2^32 past the stored one. A lifetime it brings never
// makes the group end sooner than a day after `arrived`, unless the stored
// deadline was sooner already.
ReceivedSettings apply_received_group_meta(Registry& registry, const GroupId& id, uint8_t size_limit,
                                           uint8_t lifetime_code, std::optional<std::string> name, uint64_t version,
                                           uint64_t updated_unix, UnixTime arrived);

// The expiry of a group created or saved at `at` with this lifetime; none for Unlimited.
std::optional<UnixTime> expiry_after(UnixTime at, Lifetime lifetime);

inline auto lock_ordered(Registry& r) { return r.ordered.lock(); }
inline auto lock_entities(Registry& r) { return r.entities.lock(); }
inline auto lock_expires_at(Registry& r) { return r.expires_at.lock(); }
inline auto lock_group_meta(Registry& r) { return r.meta_lww.lock(); }
inline auto lock_pending_termination(Registry& r) { return r.pending_termination.lock(); }
inline auto lock_membership_outbox(Registry& r) { return r.pending_membership_outbox.lock(); }

}  // namespace talvir::core::state
