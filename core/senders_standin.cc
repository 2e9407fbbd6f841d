// STAND-INS for neighbour operations of a client without a relay path yet:
// the messaging, lifecycle and persistence work replaces each of these with
// the real operation of the same name. They keep to the callers' contracts as
// far as a client that posts nothing can.
#include <set>
#include <utility>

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

bool send_files(TalvirBridge&, const GroupId&, const ParticipantId&, std::vector<OutgoingAttachment>,
                std::optional<std::string>, bool) {
  // No parcel store: nothing is accepted.
  return false;
}

bool handle_incoming_parcel(TalvirBridge&, const GroupId&, const ParticipantId&, ByteView) { return false; }
bool receive_avatar_record(TalvirBridge&, const GroupId&, const ParticipantId&, ByteView) { return false; }
bool receive_nickname_record(TalvirBridge&, const GroupId&, const ParticipantId&, ByteView) { return false; }

void announce_own_nickname(TalvirBridge&, const GroupId&) {}
void announce_own_avatar(TalvirBridge&, const GroupId&) {}

}  // namespace talvir::core
