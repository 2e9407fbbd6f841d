/*
 * Keeps the records behind channels that grow out of a group: finished births, one remembered
 * origin, and pending channels with their details. Each function works inside a single with call
 * on one of the three Locked members. A change that spans two of them, such as removing a pending
 * channel and then recording its birth, therefore takes two calls and is not one atomic step.
 */
#include "core/bridge/state/channel_birth.h"

#include <iterator>

namespace talvir::core::state {

using BirthMap = std::map<GroupId, GroupId>;
using PendingMap = std::map<GroupId, PendingChannel>;
using Origin = std::optional<GroupId>;

// An origin maps to one channel, so a second birth from the same origin replaces the first.
void channel_birth_insert(ChannelBirth& b, const GroupId& origin, const GroupId& channel) {
  b.births.with([&](BirthMap& m) { m.insert_or_assign(origin, channel); });
}

void forget_channel_births(ChannelBirth& b, const GroupId& id) {
  b.births.with(
      [&](BirthMap& m) { std::erase_if(m, [&](const auto& kv) { return kv.first == id || kv.second == id; }); });
}

// Looks at origins only; an id that appears just as a born channel answers false.
bool is_channel_birth(ChannelBirth& b, const GroupId& origin) {
  return b.births.with([&](BirthMap& m) { return m.count(origin) > 0; });
}

std::vector<std::pair<GroupId, GroupId>> channel_births(ChannelBirth& b) {
  // Returns a copy ordered by origin id, which later changes to the map do not affect.
  return b.births.with([](BirthMap& m) { return std::vector<std::pair<GroupId, GroupId>>(m.begin(), m.end()); });
}

void set_channel_origin(ChannelBirth& b, const GroupId& group) {
  b.origin.with([&](Origin& o) { o = group; });
}

std::optional<GroupId> take_channel_origin(ChannelBirth& b) {
  // Reads and clears in the same with call, so the origin is handed out once and a second take
  // gets none.
  return b.origin.with([](Origin& o) { return std::exchange(o, std::nullopt); });
}

void clear_channel_origin(ChannelBirth& b) {
  b.origin.with([](Origin& o) { o.reset(); });
}

void clear_channel_origin_if(ChannelBirth& b, const GroupId& group) {
  b.origin.with([&](Origin& o) {
    // An empty optional never equals a group, so nothing happens when no origin is set or when it
    // has since moved to another group.
    if (o == group) o.reset();
  });
}

void add_pending_channel(ChannelBirth& b, const GroupId& channel, const GroupId& origin) {
  b.pending_births.with([&](PendingMap& m) {
    // Adding a channel again starts it over: details stored earlier are lost and the origin is
    // replaced.
    m.insert_or_assign(channel, PendingChannel{std::nullopt, origin, std::nullopt});
  });
}

bool store_pending_channel_details(ChannelBirth& b, const GroupId& channel, std::optional<std::string> name,
                                   std::optional<std::string> nickname) {
  return b.pending_births.with([&](PendingMap& m) {
    auto it = m.find(channel);
    if (it == m.end()) return false;
    // Both fields are overwritten, even by none, so passing only a name erases an earlier
    // nickname.
    it->second.channel_name = std::move(name);
    it->second.initiator_nickname = std::move(nickname);
    return true;
  });
}

std::optional<PendingChannel> pending_channel(ChannelBirth& b, const GroupId& channel) {
  return b.pending_births.with([&](PendingMap& m) -> std::optional<PendingChannel> {
    auto it = m.find(channel);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

PendingChannelReady pending_channel_ready(ChannelBirth& b, const GroupId& channel) {
  return b.pending_births.with([&](PendingMap& m) {
    auto it = m.find(channel);
    if (it == m.end()) return PendingChannelReady::Unknown;
    const PendingChannel& p = it->second;
    // Tests presence, not content: two empty strings count as Ready, while a name without a
    // nickname is NotReady.
    return p.channel_name && p.initiator_nickname ? PendingChannelReady::Ready : PendingChannelReady::NotReady;
  });
}

std::vector<GroupId> pending_channels(ChannelBirth& b, const GroupId& origin) {
  return b.pending_births.with([&](PendingMap& m) {
    std::vector<GroupId> out;
    for (const auto& [channel, p] : m)
      if (p.origin == origin) out.push_back(channel);
    return out;
  });
}

void remove_pending_channel(ChannelBirth& b, const GroupId& channel) {
  b.pending_births.with([&](PendingMap& m) { m.erase(channel); });
}

void drop_pending_channels(ChannelBirth& b, const std::set<GroupId>& keep) {
  // An empty keep set removes every pending channel.
  b.pending_births.with(
      [&](PendingMap& m) { std::erase_if(m, [&](const auto& kv) { return keep.count(kv.first) == 0; }); });
}

}  // namespace talvir::core::state
