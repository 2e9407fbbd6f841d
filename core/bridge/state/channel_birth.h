#pragma once
// Channels born from a group's dialog: the births so far, the group a new
// channel would come from, and channels whose invitation code is out.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/locked.h"

namespace talvir::core::state {

struct PendingChannel {
  std::optional<std::string> channel_name;
  GroupId origin;
  std::optional<std::string> initiator_nickname;
  bool operator==(const PendingChannel&) const = default;
};

struct ChannelBirth {
  Locked<std::map<GroupId, GroupId>> births{"channel_birth.births"};  // origin -> channel
  Locked<std::optional<GroupId>> origin{"channel_birth.origin"};
  Locked<std::map<GroupId, PendingChannel>> pending_births{"channel_birth.pending"};
};

// What pending_channel_ready answers.
enum class PendingChannelReady : uint8_t { NotReady = 0, Ready = 1, Unknown = 2 };

void channel_birth_insert(ChannelBirth& b, const GroupId& origin, const GroupId& channel);
// Removes every birth whose origin or channel is the id.
void forget_channel_births(ChannelBirth& b, const GroupId& id);
bool is_channel_birth(ChannelBirth& b, const GroupId& origin);
std::vector<std::pair<GroupId, GroupId>> channel_births(ChannelBirth& b);

void set_channel_origin(ChannelBirth& b, const GroupId& group);
std::optional<GroupId> take_channel_origin(ChannelBirth& b);
void clear_channel_origin(ChannelBirth& b);
void clear_channel_origin_if(ChannelBirth& b, const GroupId& group);

void add_pending_channel(ChannelBirth& b, const GroupId& channel, const GroupId& origin);
// False (and nothing kept) for an unknown channel.
bool store_pending_channel_details(ChannelBirth& b, const GroupId& channel, std::optional<std::string> name,
                                   std::optional<std::string> nickname);
std::optional<PendingChannel> pending_channel(ChannelBirth& b, const GroupId& channel);
PendingChannelReady pending_channel_ready(ChannelBirth& b, const GroupId& channel);
std::vector<GroupId> pending_channels(ChannelBirth& b, const GroupId& origin);
void remove_pending_channel(ChannelBirth& b, const GroupId& channel);
// Keeps only the pending channels whose id is in the set.
void drop_pending_channels(ChannelBirth& b, const std::set<GroupId>& keep);

}  // namespace talvir::core::state
