// Nicknames and avatars: announcements of the own value, answers to
// Requests, and the values other members send. Nicknames and avatars follow
// one road; the two Kind structs below hold what differs. One lock at a time,
// entries copied out, and none held while encrypting and posting.
#include "core/chat/meta_exchange.h"
#include "core/bridge/mailboxes.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/secret_bytes.h"
#include "core/bridge/bridge.h"
#include "core/bridge/messaging/meta_records.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/chat/handlers.h"
#include "core/chat/sending.h"

namespace talvir::core {
namespace msg = messaging;

namespace {

// The static interface that the templates below take as K. A Value of std::nullopt is a cleared
// nickname: it is held and sent with its revision just as a name is. entry() wraps it in a second
// optional, whose empty state means that nothing is held for that participant.
struct NicknameKind {
  using Map = state::NicknameMap;
  using Value = std::optional<std::string>;
  static state::Nicknames& map(TalvirBridge& b) { return b.nicknames; }
  static std::optional<std::pair<uint64_t, Value>> entry(const Map& m, const GroupId& g, const ParticipantId& p) {
    return state::nickname_entry(m, g, p);
  }
  static std::optional<Bytes> update(uint64_t revision, const Value& v) {
    // The optional return type matches the avatar side, whose encoder can refuse a value, so the
    // templates test both alike. The string_view points into v, which outlives the call.
    return msg::encode_nickname_update(revision, v ? std::optional<std::string_view>(*v) : std::nullopt);
  }
  static std::optional<Bytes> relay(const ParticipantId& subject, uint64_t revision, const Value& v) {
    return msg::encode_nickname_peer(subject, revision, v ? std::optional<std::string_view>(*v) : std::nullopt);
  }
  static void flag(Map& m, const GroupId& g, const ParticipantId& p) { state::flag_nickname(m, g, p); }
  static void clear_flag(Map& m, const GroupId& g, const ParticipantId& p, uint64_t revision) {
    state::clear_nickname_flag(m, g, p, revision);
  }
  static bool put_from_subject(Map& m, const GroupId& g, const ParticipantId& p, uint64_t revision, Value v) {
    return state::put_nickname_from_subject(m, g, p, revision, std::move(v));
  }
  static bool put_relayed(Map& m, const GroupId& g, const ParticipantId& p, uint64_t revision, Value v) {
    return state::put_nickname_relayed(m, g, p, revision, std::move(v));
  }
  // The decoded record as (kind, subject, revision, value).
  static auto decode(ByteView plaintext) { return msg::decode_nickname_record(plaintext); }
  using UpdateRec = msg::NicknameUpdate;
  using RelayRec = msg::NicknameRelay;
  // Moves the value out of the decoded record, so call it once per record.
  static Value value_of(UpdateRec& u) { return std::move(u.nickname); }
  static Value value_of(RelayRec& r) { return std::move(r.nickname); }
};

// The same interface for images. Value is plain Bytes here, so the type has no separate cleared
// state as a nickname has.
struct AvatarKind {
  using Map = state::AvatarMap;
  using Value = Bytes;
  static state::Avatars& map(TalvirBridge& b) { return b.avatars; }
  static std::optional<std::pair<uint64_t, Value>> entry(const Map& m, const GroupId& g, const ParticipantId& p) {
    return state::avatar_entry(m, g, p);
  }
  static std::optional<Bytes> update(uint64_t revision, const Value& v) {
    return msg::encode_avatar_record(revision, v);
  }
  static std::optional<Bytes> relay(const ParticipantId& subject, uint64_t revision, const Value& v) {
    return msg::encode_peer_avatar_record(subject, revision, v);
  }
  static void flag(Map& m, const GroupId& g, const ParticipantId& p) { state::flag_avatar(m, g, p); }
  static void clear_flag(Map& m, const GroupId& g, const ParticipantId& p, uint64_t revision) {
    state::clear_avatar_flag(m, g, p, revision);
  }
  static bool put_from_subject(Map& m, const GroupId& g, const ParticipantId& p, uint64_t revision, Value v) {
    return state::put_avatar_from_subject(m, g, p, revision, std::move(v));
  }
  static bool put_relayed(Map& m, const GroupId& g, const ParticipantId& p, uint64_t revision, Value v) {
    return state::put_avatar_relayed(m, g, p, revision, std::move(v));
  }
  static auto decode(ByteView plaintext) { return msg::decode_avatar_record(plaintext); }
  using UpdateRec = msg::AvatarUpdate;
  using RelayRec = msg::AvatarRelay;
  static Value value_of(UpdateRec& u) { return std::move(u.image); }
  static Value value_of(RelayRec& r) { return std::move(r.image); }
};

// Copies the own entry under the lock, sends it unlocked, then locks again to clear the flag for
// the revision that was sent. The flag is not read here: the caller decides when to announce. Each
// early return leaves the flag as it was, so a pending announcement stays pending.
template <class K>
void announce_own(TalvirBridge& b, const GroupId& group) {
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return;
  auto entry = K::map(b).with([&](typename K::Map& m) { return K::entry(m, group, *own); });
  if (!entry) return;
  auto record = K::update(entry->first, entry->second);
  if (!record) return;
  // One member not reached is enough for false, and the next announcement then goes to the whole
  // roster again. Members that already took the value ignore the equal revision. In a group
  // without other members the empty list counts as success.
  if (!send_meta_record(b, group, std::move(*record), other_members(b, group))) return;
  // A value changed while this one was on its way keeps its flag and goes too.
  K::map(b).with([&](typename K::Map& m) { K::clear_flag(m, group, *own, entry->first); });
}

// A member's Request: the own value, then every other member's value held,
// each to the requester alone. Only the own answer is worth retrying.
template <class K>
void answer_request(TalvirBridge& b, const GroupId& group, const ParticipantId& requester, const ParticipantId& own) {
  auto mine = K::map(b).with([&](typename K::Map& m) { return K::entry(m, group, own); });
  if (mine) {
    auto record = K::update(mine->first, mine->second);
    // A value that cannot be encoded counts as not sent. The flag set below leads to an
    // announcement to the whole roster, not just to this requester.
    bool sent = record && send_meta_record(b, group, std::move(*record), {requester});
    if (!sent) K::map(b).with([&](typename K::Map& m) { K::flag(m, group, own); });
  }
  // Gathered before the first send, with the lock taken anew for each member. Revision and value
  // of one entry are copied together and so belong together, though another entry may change
  // between two rounds.
  std::vector<std::pair<ParticipantId, std::pair<uint64_t, typename K::Value>>> held;
  for (const auto& member : other_members(b, group)) {
    // A device drops Relays about itself, so this frame would be wasted.
    if (member == requester) continue;
    auto e = K::map(b).with([&](typename K::Map& m) { return K::entry(m, group, member); });
    if (e) held.emplace_back(member, std::move(*e));
  }
  for (const auto& [member, e] : held)
    if (auto record = K::relay(member, e.first, e.second))
      (void)send_meta_record(b, group, std::move(*record), {requester});
}

// The answer says whether the plaintext was a record of this kind, not whether it was stored.
// False leaves it to another handler; a malformed, refused or dropped record still answers true,
// so that nobody takes it for something else.
template <class K>
bool receive_record(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext) {
  auto rec = K::decode(plaintext);
  if (std::holds_alternative<msg::NotMetaRecord>(rec)) return false;
  if (std::holds_alternative<msg::MalformedMetaRecord>(rec)) return true;
  // A record for a group that is no longer registered is dropped before it can create an entry.
  if (!b.registry.entities.with([&](state::EntityMap& m) { return m.contains(group); })) return true;

  bool stored = false;
  if (auto* u = std::get_if<typename K::UpdateRec>(&rec)) {
    // An Update is stored under the sender itself, so a member can set no value but its own this
    // way. The membership test takes the engine lock and therefore comes before the map's lock.
    if (!is_group_member(*b.mls, group, sender)) return true;
    stored = K::map(b).with(
        [&](typename K::Map& m) { return K::put_from_subject(m, group, sender, u->revision, K::value_of(*u)); });
  } else if (auto* r = std::get_if<typename K::RelayRec>(&rec)) {
    // Nobody tells this device its own value.
    auto own = state::local_device_pid(b.local_device, group);
    // Without the own id there is no telling whether the Relay is about this device, so it is
    // dropped too.
    if (!own || r->subject == *own) return true;
    // Both ends must be members: the one who relays, and the subject, or else a member could fill
    // the map with entries for strangers.
    if (!is_group_member(*b.mls, group, sender) || !is_group_member(*b.mls, group, r->subject)) return true;
    stored = K::map(b).with(
        [&](typename K::Map& m) { return K::put_relayed(m, group, r->subject, r->revision, K::value_of(*r)); });
  } else {
    // Whatever is neither an Update nor a Relay is handled as a Request, so a further record type
    // needs its own branch above.
    auto own = state::local_device_pid(b.local_device, group);
    if (!own) return true;
    if (is_group_member(*b.mls, group, sender)) {
      answer_request<K>(b, group, sender, *own);
    } else {
      // Someone this device does not count as a member yet: the pump then
      // announces the own value to the whole roster.
      K::map(b).with([&](typename K::Map& m) { K::flag(m, group, *own); });
    }
    // A Request stores no value of another member, so it skips the snapshot below.
    return true;
  }
  // A failed write is ignored; the value in memory stays in use.
  if (stored && core_running(b)) (void)persist_snapshot_locked(b);
  return true;
}

}  // namespace

std::vector<ParticipantId> other_members(TalvirBridge& b, const GroupId& group) {
  // Callers that must tell an unknown own participant from a group without others have to test the
  // id themselves, as announce_own does: send_meta_record answers true to an empty list.
  auto own = state::local_device_pid(b.local_device, group);
  if (!own) return {};
  auto roster = current_members(b, group);
  std::erase(roster, *own);
  return roster;
}

bool is_group_member(mls::MlsHandle& engine, const GroupId& group, const ParticipantId& participant) {
  auto roster = engine.with([&](mls::MlsEngine& e) { return e.group_members(group); });
  return std::find(roster.begin(), roster.end(), participant) != roster.end();
}

bool send_meta_record(TalvirBridge& b, const GroupId& group, Bytes record, const std::vector<ParticipantId>& members) {
  auto base = b.net_auth.relay_base_url();
  if (members.empty() || !base) {
    // Wipes the whole allocation, since bytes beyond size() may still hold earlier contents. The
    // answer is false only when there are addressees but no relay address.
    secure_wipe(record.data(), record.capacity());
    return members.empty();
  }
  // The record is moved away here and must not be used afterwards.
  auto ciphertext = encrypt_for_group(b, group, std::move(record));
  if (!ciphertext) return false;
  const Bytes frame = msg::encode_application_frame({group, std::move(*ciphertext)});
  bool all = true;
  for (const auto& member : members) {
    auto mailbox = lookup_member_mailbox(b, group, member);
    if (!mailbox) {
      // The remaining members still get the frame; only the result changes. For one reachable and
      // one unknown member, one frame is posted and the answer is false.
      all = false;
      continue;
    }
    if (post_frame(b, *base, *mailbox, frame).kind != PostOutcome::Kind::Ok) all = false;
  }
  return all;
}

void announce_own_nickname(TalvirBridge& b, const GroupId& group) { announce_own<NicknameKind>(b, group); }
void announce_own_avatar(TalvirBridge& b, const GroupId& group) { announce_own<AvatarKind>(b, group); }

bool receive_nickname_record(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext) {
  return receive_record<NicknameKind>(b, group, sender, plaintext);
}
bool receive_avatar_record(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext) {
  return receive_record<AvatarKind>(b, group, sender, plaintext);
}

}  // namespace talvir::core
