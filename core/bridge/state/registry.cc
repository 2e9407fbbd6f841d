#include "core/bridge/state/registry.h"

#include <algorithm>
#include <limits>

namespace talvir::core::state {

EntityList entity_list_of(const EntityRecord& record) {
  if (record.kind != EntityKind::Group) return EntityList::Channels;
  return record.my_role == EntityRole::Member ? EntityList::Membership : EntityList::Groups;
}

void registry_insert(Registry& registry, const GroupId& id, EntityRecord record) {
  registry.entities.with([&](EntityMap& m) { m.insert_or_assign(id, std::move(record)); });
  registry.ordered.with([&](std::vector<GroupId>& ordered) {
    // Keeps the order free of duplicates even if a caller reuses an id.
    if (std::find(ordered.begin(), ordered.end(), id) == ordered.end()) ordered.push_back(id);
  });
}

EntityCounts registry_counts(Registry& registry) {
  EntityCounts counts;
  auto ordered = registry.ordered.lock();
  auto entities = registry.entities.lock();
  for (const GroupId& id : *ordered) {
    auto it = entities->find(id);
    if (it == entities->end()) continue;
    switch (entity_list_of(it->second)) {
      case EntityList::Groups: ++counts.groups; break;
      case EntityList::Membership: ++counts.memberships; break;
      case EntityList::Channels: ++counts.channels; break;
    }
  }
  return counts;
}

std::optional<GroupId> entity_at(Registry& registry, EntityList list, uint32_t index) {
  auto ordered = registry.ordered.lock();
  auto entities = registry.entities.lock();
  uint32_t seen = 0;
  for (const GroupId& id : *ordered) {
    auto it = entities->find(id);
    if (it == entities->end() || entity_list_of(it->second) != list) continue;
    if (seen == index) return id;
    ++seen;
  }
  return std::nullopt;
}

namespace {

// A stamp that no honest owner sends: see apply_received_group_meta.
bool settings_stamp_plausible(const MetaLww& stored, uint64_t version, uint64_t updated_unix, uint8_t lifetime_code,
                              uint64_t arrived) {
  if (updated_unix > arrived && updated_unix - arrived > kSettingsStampSlackSecs) return false;
  if (version > stored.version && version - stored.version > kSettingsMaxVersionStep) return false;
  const auto lifetime = lifetime_from_code(lifetime_code);
  const auto secs = lifetime ? lifetime_secs(*lifetime) : std::nullopt;
  // updated_unix is at most a day ahead here, so the sum does not overflow.
  if (secs && updated_unix + *secs < arrived && arrived - (updated_unix + *secs) > kSettingsStampSlackSecs)
    return false;
  return true;
}

// The one body of both: `arrived` set for a frame received from the relay.
ReceivedSettings apply_meta(Registry& registry, const GroupId& id, uint8_t size_limit, uint8_t lifetime_code,
                            std::optional<std::string> name, uint64_t version, uint64_t updated_unix,
                            std::optional<UnixTime> arrived) {
  // The comparison and both writes happen under one hold of entities and then
  // meta_lww (the registry's order), so two records applied at once cannot
  // leave the older one's settings or stamp behind.
  return registry.entities.with([&](EntityMap& entities) {
    auto it = entities.find(id);
    if (it == entities.end()) return ReceivedSettings::NotNewer;
    if (arrived && it->second.my_role == EntityRole::Owner) return ReceivedSettings::Refused;
    const ReceivedSettings taken = registry.meta_lww.with([&](std::map<GroupId, MetaLww>& meta) {
      MetaLww stored;
      if (auto m = meta.find(id); m != meta.end()) stored = m->second;
      if (arrived && !settings_stamp_plausible(stored, version, updated_unix, lifetime_code, arrived->secs))
        return ReceivedSettings::Refused;
      const bool newer = version > stored.version || (version == stored.version && updated_unix > stored.updated_unix);
      if (!newer) return ReceivedSettings::NotNewer;
      EntityRecord& record = it->second;
      record.name = std::move(name);
      record.size_limit = size_limit;
      if (auto lifetime = lifetime_from_code(lifetime_code)) record.lifetime = *lifetime;
      MetaLww& entry = meta[id];
      entry.version = version;
      entry.updated_unix = updated_unix;
      return ReceivedSettings::Applied;
    });
    // A member's deadline is the owner's: the frame's time is when the
    // owner's lifetime began. The owner keeps its own; a code out of range
    // tells nothing.
    const auto lifetime = lifetime_from_code(lifetime_code);
    if (taken == ReceivedSettings::Applied && lifetime && it->second.my_role != EntityRole::Owner) {
      registry.expires_at.with([&](std::map<GroupId, UnixTime>& m) {
        auto at = expiry_after(UnixTime{updated_unix, 0}, *lifetime);
        if (!at) {
          m.erase(id);
          return;
        }
        if (arrived) {
          // A frame that anyone could have posted must not end the group at
          // once: a day's grace, or the deadline held already when sooner.
          const uint64_t max = std::numeric_limits<uint64_t>::max();
          UnixTime floor{
              arrived->secs > max - kReceivedLifetimeGraceSecs ? max : arrived->secs + kReceivedLifetimeGraceSecs,
              arrived->nanos};
          if (auto held = m.find(id); held != m.end()) floor = std::min(floor, held->second);
          at = std::max(*at, floor);
        }
        m[id] = *at;
      });
    }
    return taken;
  });
}

}  // namespace

bool apply_group_meta(Registry& registry, const GroupId& id, uint8_t size_limit, uint8_t lifetime_code,
                      std::optional<std::string> name, uint64_t version, uint64_t updated_unix) {
  return apply_meta(registry, id, size_limit, lifetime_code, std::move(name), version, updated_unix, std::nullopt) ==
         ReceivedSettings::Applied;
}

ReceivedSettings apply_received_group_meta(Registry& registry, const GroupId& id, uint8_t size_limit,
                                           uint8_t lifetime_code, std::optional<std::string> name, uint64_t version,
                                           uint64_t updated_unix, UnixTime arrived) {
  return apply_meta(registry, id, size_limit, lifetime_code, std::move(name), version, updated_unix, arrived);
}

std::optional<UnixTime> expiry_after(UnixTime at, Lifetime lifetime) {
  auto secs = lifetime_secs(lifetime);
  if (!secs) return std::nullopt;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return UnixTime{at.secs > max - *secs ? max : at.secs + *secs, at.nanos};
}

}  // namespace talvir::core::state
