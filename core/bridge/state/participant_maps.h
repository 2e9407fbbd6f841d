#pragma once
// Per group and participant: the nickname and avatar each member announced
// (the own ones included) and the restrictions on what may be sent to whom.
// Each map is behind its own lock; the operations below work on a map whose
// lock the caller holds, so several can be combined under one hold.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/ids.h"
#include "base/locked.h"
#include "core/bridge/state/lock_ranks.h"

namespace talvir::core::state {

using MemberKey = std::pair<GroupId, ParticipantId>;

struct NicknameEntry {
  std::optional<std::string> value;  // none: the member cleared it
  uint64_t revision = 0;
  bool announce_pending = false;  // the own value still has to be announced
  // Passed on by another member, not received from the member itself.
  bool relayed = false;
  bool operator==(const NicknameEntry&) const = default;
};

inline constexpr size_t kAvatarMaxBytes = 32'768;

struct AvatarEntry {
  Bytes bytes;  // 1 to 32,768 bytes
  uint64_t revision = 0;
  bool announce_pending = false;
  bool relayed = false;  // as for nicknames
  bool operator==(const AvatarEntry&) const = default;
};

struct BlockEntry {
  std::optional<uint64_t> expires_at;  // Unix seconds; none = no end
  bool plain = false;
  bool priority = false;
  bool for_me = false;
  bool for_all = false;
  std::optional<ParticipantId> blocker;  // who sent the block record
  bool operator==(const BlockEntry&) const = default;
};

using NicknameMap = std::map<MemberKey, NicknameEntry>;
using AvatarMap = std::map<MemberKey, AvatarEntry>;
using BlockMap = std::map<MemberKey, BlockEntry>;

struct Nicknames : Locked<NicknameMap> {
  Nicknames() : Locked<NicknameMap>("nicknames", rank::kNicknames) {}
};
struct Avatars : Locked<AvatarMap> {
  Avatars() : Locked<AvatarMap>("avatars", rank::kAvatars) {}
};
struct Blocks : Locked<BlockMap> {
  Blocks() : Locked<BlockMap>("blocks", rank::kBlocks) {}
};

// Avatars.
// Refused (bytes dropped) for revision 0, an empty or oversized image, or a
// stored revision equal or higher.
bool put_avatar_if_newer(AvatarMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision, Bytes bytes);
struct AvatarBump {
  bool stored = false;
  uint64_t revision = 0;
  bool operator==(const AvatarBump&) const = default;
};
AvatarBump bump_own_avatar(AvatarMap& m, const GroupId& group, const ParticipantId& own, Bytes bytes);
void flag_avatar(AvatarMap& m, const GroupId& group, const ParticipantId& pid);
std::optional<std::pair<uint64_t, Bytes>> avatar_entry(const AvatarMap& m, const GroupId& group,
                                                       const ParticipantId& pid);
std::optional<Bytes> avatar_bytes_at(const AvatarMap& m, const GroupId& group, const ParticipantId& pid,
                                     uint64_t revision);

// Another member's own value replaces what others relayed about it whatever
// the revisions; a relayed value fills only an entry that holds no value
// from the member itself, and only when newer than what was relayed before.
// So no member can pin another's name or image with a huge revision. Both
// apply the avatar limits above.
bool put_avatar_from_subject(AvatarMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision,
                             Bytes bytes);
bool put_avatar_relayed(AvatarMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision, Bytes bytes);
// Clears the announce flag while the entry still has the revision announced.
void clear_avatar_flag(AvatarMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision);

// Nicknames.
// Refused when the stored revision is equal or higher; a first value is
// stored whatever its revision.
bool put_nickname_if_newer(NicknameMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision,
                           std::optional<std::string> value);
// Returns the new revision: stored + 1 (saturating), or 1.
uint64_t bump_own_nickname(NicknameMap& m, const GroupId& group, const ParticipantId& own,
                           std::optional<std::string> value);
void flag_nickname(NicknameMap& m, const GroupId& group, const ParticipantId& pid);
// As for avatars.
bool put_nickname_from_subject(NicknameMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision,
                               std::optional<std::string> value);
bool put_nickname_relayed(NicknameMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision,
                          std::optional<std::string> value);
void clear_nickname_flag(NicknameMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision);
std::optional<std::pair<uint64_t, std::optional<std::string>>> nickname_entry(const NicknameMap& m,
                                                                              const GroupId& group,
                                                                              const ParticipantId& pid);
std::optional<std::string> nickname_of(const NicknameMap& m, const GroupId& group, const ParticipantId& pid);
std::optional<uint64_t> nickname_revision(const NicknameMap& m, const GroupId& group, const ParticipantId& pid);

// Blocks; `now` is in Unix seconds.
enum class BlockKind : uint8_t { Plain = 0, Priority = 1 };

// Whether the entry of (group, pid) restricts messages of the kind toward peer now.
bool block_applies(const BlockMap& m, const GroupId& group, const ParticipantId& pid, const ParticipantId& peer,
                   BlockKind kind, uint64_t now);
// Seconds left when the block applies and ends after now.
std::optional<uint64_t> block_remaining_secs(const BlockMap& m, const GroupId& group, const ParticipantId& pid,
                                             const ParticipantId& peer, BlockKind kind, uint64_t now);
// A priority restriction in force, whoever it is toward.
bool priority_block_active(const BlockMap& m, const GroupId& group, const ParticipantId& pid, uint64_t now);
// Stores a received block record; neither flag set lifts the restriction.
void apply_block_update(BlockMap& m, const GroupId& group, const ParticipantId& pid, bool plain, bool priority,
                        bool for_all, std::optional<ParticipantId> blocker, std::optional<uint64_t> expires_at);
// Removes every entry whose end is not later than now.
void drop_expired_blocks(BlockMap& m, uint64_t now);

}  // namespace talvir::core::state
