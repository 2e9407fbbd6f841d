/*
 * Applies the update rules for members' avatars, nicknames and blocks to plain maps keyed by group
 * and participant. No function here takes a lock, so the caller must hold whatever guards the map
 * it passes. Avatars and nicknames carry a revision: a received value is stored only when it wins
 * over the stored one, while the own value takes the next number and is marked for announcing.
 * Blocks have no revision; an update replaces the whole entry, and expiry is judged against the
 * time passed as now.
 */
#include "core/bridge/state/participant_maps.h"

#include <limits>

namespace talvir::core::state {

namespace {

constexpr uint64_t kMaxRevision = std::numeric_limits<uint64_t>::max();

// Stays at the maximum instead of wrapping to 0, which would make the newest value look older than
// all before it.
uint64_t next_revision(uint64_t stored) { return stored == kMaxRevision ? stored : stored + 1; }

bool avatar_size_ok(const Bytes& b) { return !b.empty() && b.size() <= kAvatarMaxBytes; }

template <class Map>
auto find(const Map& m, const GroupId& g, const ParticipantId& p) {
  return m.find(MemberKey{g, p});
}

// The two sources of another member's value (see the header).
template <class Map, class Entry>
bool put_from_subject(Map& m, const MemberKey& k, uint64_t revision, Entry e) {
  // A value from the member itself replaces a relayed one whatever the revisions: 4 is stored over
  // a relayed 9. Over another direct value it must be strictly higher, so a repeat of the same
  // revision returns false.
  auto it = m.find(k);
  if (it != m.end() && !it->second.relayed && it->second.revision >= revision) return false;
  m.insert_or_assign(k, std::move(e));
  return true;
}

template <class Map, class Entry>
bool put_relayed(Map& m, const MemberKey& k, uint64_t revision, Entry e) {
  // The reverse case: a relayed value does not replace a direct one even with a higher revision,
  // and replaces a relayed one only when strictly higher.
  auto it = m.find(k);
  if (it != m.end() && (!it->second.relayed || it->second.revision >= revision)) return false;
  e.relayed = true;
  m.insert_or_assign(k, std::move(e));
  return true;
}

template <class Map>
void clear_flag(Map& m, const MemberKey& k, uint64_t revision) {
  // Clears the mark only for the revision the caller names. If the value moved from 3 to 4 in the
  // meantime, a clear for 3 leaves the mark set and 4 is still due.
  if (auto it = m.find(k); it != m.end() && it->second.revision == revision) it->second.announce_pending = false;
}

}  // namespace

bool put_avatar_from_subject(AvatarMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision,
                             Bytes bytes) {
  if (revision == 0 || !avatar_size_ok(bytes)) return false;
  return put_from_subject(m, MemberKey{group, pid}, revision, AvatarEntry{std::move(bytes), revision, false});
}

bool put_avatar_relayed(AvatarMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision, Bytes bytes) {
  if (revision == 0 || !avatar_size_ok(bytes)) return false;
  return put_relayed(m, MemberKey{group, pid}, revision, AvatarEntry{std::move(bytes), revision, false});
}

void clear_avatar_flag(AvatarMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision) {
  clear_flag(m, MemberKey{group, pid}, revision);
}

bool put_nickname_from_subject(NicknameMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision,
                               std::optional<std::string> value) {
  // A cleared name is stored as an entry without a value but with its revision, so that it wins
  // over older names too.
  return put_from_subject(m, MemberKey{group, pid}, revision, NicknameEntry{std::move(value), revision, false});
}

bool put_nickname_relayed(NicknameMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision,
                          std::optional<std::string> value) {
  return put_relayed(m, MemberKey{group, pid}, revision, NicknameEntry{std::move(value), revision, false});
}

void clear_nickname_flag(NicknameMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision) {
  clear_flag(m, MemberKey{group, pid}, revision);
}

bool put_avatar_if_newer(AvatarMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision, Bytes bytes) {
  if (revision == 0 || !avatar_size_ok(bytes)) return false;
  auto it = m.find(MemberKey{group, pid});
  // Goes by the revision alone, whether or not the stored value was relayed.
  if (it != m.end() && it->second.revision >= revision) return false;
  m.insert_or_assign(MemberKey{group, pid}, AvatarEntry{std::move(bytes), revision, false});
  return true;
}

AvatarBump bump_own_avatar(AvatarMap& m, const GroupId& group, const ParticipantId& own, Bytes bytes) {
  // The stored avatar stays as it was. Revision 0 in the result cannot be mistaken for a stored
  // one, since own avatars start at 1.
  if (!avatar_size_ok(bytes)) return {false, 0};
  auto it = m.find(MemberKey{group, own});
  const uint64_t revision = it == m.end() ? 1 : next_revision(it->second.revision);
  m.insert_or_assign(MemberKey{group, own}, AvatarEntry{std::move(bytes), revision, true});
  return {true, revision};
}

void flag_avatar(AvatarMap& m, const GroupId& group, const ParticipantId& pid) {
  if (auto it = m.find(MemberKey{group, pid}); it != m.end()) it->second.announce_pending = true;
}

std::optional<std::pair<uint64_t, Bytes>> avatar_entry(const AvatarMap& m, const GroupId& group,
                                                       const ParticipantId& pid) {
  auto it = find(m, group, pid);
  if (it == m.end()) return std::nullopt;
  return std::pair{it->second.revision, it->second.bytes};
}

std::optional<Bytes> avatar_bytes_at(const AvatarMap& m, const GroupId& group, const ParticipantId& pid,
                                     uint64_t revision) {
  auto it = find(m, group, pid);
  // Asks for the exact revision: once 4 is stored, a request for 3 gets none rather than a
  // different picture.
  if (it == m.end() || it->second.revision != revision) return std::nullopt;
  return it->second.bytes;
}

bool put_nickname_if_newer(NicknameMap& m, const GroupId& group, const ParticipantId& pid, uint64_t revision,
                           std::optional<std::string> value) {
  auto it = m.find(MemberKey{group, pid});
  if (it != m.end() && it->second.revision >= revision) return false;
  m.insert_or_assign(MemberKey{group, pid}, NicknameEntry{std::move(value), revision, false});
  return true;
}

uint64_t bump_own_nickname(NicknameMap& m, const GroupId& group, const ParticipantId& own,
                           std::optional<std::string> value) {
  auto it = m.find(MemberKey{group, own});
  const uint64_t revision = it == m.end() ? 1 : next_revision(it->second.revision);
  m.insert_or_assign(MemberKey{group, own}, NicknameEntry{std::move(value), revision, true});
  return revision;
}

void flag_nickname(NicknameMap& m, const GroupId& group, const ParticipantId& pid) {
  if (auto it = m.find(MemberKey{group, pid}); it != m.end()) it->second.announce_pending = true;
}

std::optional<std::pair<uint64_t, std::optional<std::string>>> nickname_entry(const NicknameMap& m,
                                                                              const GroupId& group,
                                                                              const ParticipantId& pid) {
  auto it = find(m, group, pid);
  if (it == m.end()) return std::nullopt;
  return std::pair{it->second.revision, it->second.value};
}

// None both for a member without an entry and for a cleared name; nickname_entry tells the two
// apart.
std::optional<std::string> nickname_of(const NicknameMap& m, const GroupId& group, const ParticipantId& pid) {
  auto it = find(m, group, pid);
  if (it == m.end()) return std::nullopt;
  return it->second.value;
}

std::optional<uint64_t> nickname_revision(const NicknameMap& m, const GroupId& group, const ParticipantId& pid) {
  auto it = find(m, group, pid);
  if (it == m.end()) return std::nullopt;
  return it->second.revision;
}

bool block_applies(const BlockMap& m, const GroupId& group, const ParticipantId& pid, const ParticipantId& peer,
                   BlockKind kind, uint64_t now) {
  auto it = find(m, group, pid);
  if (it == m.end()) return false;
  const BlockEntry& e = it->second;
  if (!(kind == BlockKind::Plain ? e.plain : e.priority)) return false;
  // The end is exclusive: with expires_at 100 the block holds at 99 and is over at 100.
  if (e.expires_at && now >= *e.expires_at) return false;
  if (e.for_all) return true;
  // A block that is not for all applies only to the peer who set it; without a blocker it applies
  // to nobody.
  return e.blocker && *e.blocker == peer;
}

std::optional<uint64_t> block_remaining_secs(const BlockMap& m, const GroupId& group, const ParticipantId& pid,
                                             const ParticipantId& peer, BlockKind kind, uint64_t now) {
  if (!block_applies(m, group, pid, peer, kind, now)) return std::nullopt;
  // block_applies has just found this entry, so the iterator can be dereferenced without a check.
  const BlockEntry& e = find(m, group, pid)->second;
  // None here means a block without an end, the same answer as for no block; callers tell them
  // apart with block_applies. With expires_at 100 and now 40 the result is 60.
  if (!e.expires_at || *e.expires_at <= now) return std::nullopt;
  return *e.expires_at - now;
}

bool priority_block_active(const BlockMap& m, const GroupId& group, const ParticipantId& pid, uint64_t now) {
  auto it = find(m, group, pid);
  if (it == m.end() || !it->second.priority) return false;
  // Looks at neither for_all nor the blocker, so a priority block set by a single peer counts as
  // well.
  return !it->second.expires_at || now < *it->second.expires_at;
}

void apply_block_update(BlockMap& m, const GroupId& group, const ParticipantId& pid, bool plain, bool priority,
                        bool for_all, std::optional<ParticipantId> blocker, std::optional<uint64_t> expires_at) {
  if (!plain && !priority) {
    m.erase(MemberKey{group, pid});
    return;
  }
  // Nothing of the old entry is merged in: an update with only plain set ends an earlier priority
  // block and replaces its expiry.
  m.insert_or_assign(MemberKey{group, pid}, BlockEntry{expires_at, plain, priority, !for_all, for_all, blocker});
}

void drop_expired_blocks(BlockMap& m, uint64_t now) {
  // Uses the same boundary as block_applies, so an entry goes only once it has stopped applying;
  // one without an expiry stays.
  std::erase_if(m, [&](const auto& kv) { return kv.second.expires_at && *kv.second.expires_at <= now; });
}

}  // namespace talvir::core::state
