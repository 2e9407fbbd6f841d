// STAND-INS for neighbour operations of a client without a relay path yet:
// the messaging, lifecycle and persistence work replaces each of these with
// the real operation of the same name. They keep to the callers' contracts as
// far as a client that posts nothing can.
#include <set>

#include "chat/store.h"
#include "core/bridge.h"
#include "core/handlers.h"

namespace talvir::core {

void retire_invite_code(TalvirBridge& b) {
  auto code = read_ui(b).invite_code;
  if (!code || !qr::validate_invite_code(*code) || !b.invite_codes.has_invite_code(*code)) return;
  // The rendezvous mailbox's revocation is queued by the lifecycle work.
  b.invite_codes.remove_invite_code(*code);
}

void channel_birth_code_entity(TalvirBridge& b) {
  std::set<GroupId> keep;
  for (const auto& [code, entry] : b.invite_codes.live_invite_codes()) keep.insert(entry.entity);
  state::drop_pending_channels(b.channel_birth, keep);
}

void send_priority_message(TalvirBridge& b, const GroupId& group, const ParticipantId& recipient, std::string text) {
  // Appends the own row; without a relay it stays pending for the pump.
  auto own = state::local_device_pid(b.local_device, group);
  if (!own || !b.chat) return;
  uint64_t txn = b.txn_seq.fetch_add(1);
  (void)b.chat->append_with_kind(chat::DialogKey::of(group, *own, recipient), *own, std::move(text), txn,
                                 chat::MessageKind::Priority);
  ring_wake(b);
}

bool send_files(TalvirBridge&, const GroupId&, const ParticipantId&, std::vector<OutgoingAttachment>,
                std::optional<std::string>, bool) {
  // No parcel store: nothing is accepted.
  return false;
}

bool send_group_settings(TalvirBridge& b, const GroupId& group) {
  auto own = state::local_device_pid(b.local_device, group);
  if (!own || !entity_record(b, group)) return false;
  for (const auto& m : current_members(b, group))
    if (m != *own) return false;  // another member, and nothing reaches them yet
  return true;
}

void announce_own_nickname(TalvirBridge&, const GroupId&) {}
void announce_own_avatar(TalvirBridge&, const GroupId&) {}

}  // namespace talvir::core
