// The record names its sender without proof: peers speak it so, and the
// relay delivers it only to the group's mailbox. Whoever knows a member's
// mailbox name can still post a record in another member's name; the checks
// here keep such a record to what that member could have set itself.
#include "core/lifecycle/blocks.h"

#include <algorithm>
#include <limits>

#include "base/secret_bytes.h"
#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/queries.h"
#include "core/bridge/shared.h"
#include "core/chat/sending.h"
#include "core/lifecycle/handlers.h"

namespace talvir::core {

uint64_t block_expiry(int64_t now_secs, uint64_t secs) {
  if (now_secs < 0) return secs;
  const auto now = static_cast<uint64_t>(now_secs);
  return secs > std::numeric_limits<uint64_t>::max() - now ? std::numeric_limits<uint64_t>::max() : now + secs;
}

void set_participant_block(TalvirBridge& b, const act::SetParticipantBlock& a) {
  auto active = *b.active_entity.lock();
  if (!active) return;
  const GroupId group = *active;
  auto target = participant_block_state(b, group);
  if (!target) return;
  // In a group only its owner restricts toward everybody (the members' own
  // devices would refuse such a record): a member's mute asks for everybody
  // and holds toward the member alone, and the view shows what was stored.
  bool for_me = a.block_for_me;
  bool for_all = a.block_for_all;
  if (for_all) {
    auto rec = entity_record(b, group);
    if (rec && rec->kind == state::EntityKind::Group && rec->my_role != state::EntityRole::Owner) {
      for_me = true;
      for_all = false;
    }
  }
  std::optional<uint64_t> expires_at;
  if (a.block_secs) expires_at = block_expiry(b.clock().wall_secs(), *a.block_secs);
  const state::MemberKey key{group, *target};
  b.blocks.with([&](state::BlockMap& m) {
    if (a.block_plain || a.block_priority)
      m.insert_or_assign(key,
                         state::BlockEntry{expires_at, a.block_plain, a.block_priority, for_me, for_all, std::nullopt});
    else
      m.erase(key);
  });
  auto own = state::local_device_pid(b.local_device, group);
  if ((own && *target == *own) || !b.net_auth.relay_base_url()) return;
  auto entry = b.blocks.with([&](state::BlockMap& m) -> std::optional<state::BlockEntry> {
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
  if (!own) return;
  messaging::BlockRecord r{group, false, false, std::nullopt, false, *own};
  if (entry) {
    r.plain = entry->plain;
    r.priority = entry->priority;
    r.expires_at = entry->expires_at;
    r.for_all = entry->for_all;
  }
  const Bytes frame = messaging::encode_block_record(r);
  auto base = b.net_auth.relay_base_url();
  if (!base) return;
  // An expired token alone is renewed, as for messages.
  if (auto mailbox = lookup_member_mailbox(b, group, *target)) (void)post_frame(b, *base, *mailbox, frame);
}

bool receive_block_record(TalvirBridge& b, const GroupId& inbox_group, ByteView frame) {
  auto decoded = messaging::decode_block_record(frame);
  if (!decoded.ok()) return false;
  const messaging::BlockRecord& r = *decoded;
  // A record is only ever posted to the blocked member's own mailbox, in the
  // group it names.
  if (r.group != inbox_group) return false;
  auto rec = entity_record(b, r.group);
  auto own = state::local_device_pid(b.local_device, r.group);
  if (!rec || !own || r.blocker == *own) return false;
  const auto members = current_members(b, r.group);
  if (std::find(members.begin(), members.end(), r.blocker) == members.end()) return false;
  // Toward everybody is the owner's to set in a group (slot 1).
  if (r.for_all && rec->kind == state::EntityKind::Group && members.front() != r.blocker) return false;
  b.blocks.with([&](state::BlockMap& m) {
    state::apply_block_update(m, r.group, *own, r.plain, r.priority, r.for_all, r.blocker, r.expires_at);
  });
  return true;
}

}  // namespace talvir::core
