#pragma once
// A group's life, as the routing and the inbox call it: creating groups and
// channels, invitation codes, joining, leaving, removal and its cascade,
// blocks, expiry.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "core/bridge/state/action.h"
#include "core/bridge/state/channel_birth.h"

namespace talvir::core {

class TalvirBridge;

// Creating groups and channels, and invitation codes (invitations.cc).
void submit_create_group(TalvirBridge& b);
void submit_create_channel(TalvirBridge& b);
void set_pending_channel_details(TalvirBridge& b, std::string invite_code, std::string channel_name,
                                 std::string initiator_nickname);
// Retires the codes of the channels reserved from that origin and drops them.
void abandon_channel_birth(TalvirBridge& b, const GroupId& origin);
// Drops every pending channel whose id has no live invitation code.
void prune_pending_channels(TalvirBridge& b);
// The channel's group and registry entry, once its code was redeemed; false
// when the engine refused to create it.
bool complete_channel_birth(TalvirBridge& b, const GroupId& channel, const state::PendingChannel& pending);
void generate_group_invite(TalvirBridge& b);
void save_invite(TalvirBridge& b);
// Retires the invitation code the interface shows when it is well formed and live.
void retire_invite_code(TalvirBridge& b);
// Removes every live code of the entity and revokes each one's mailbox.
void retire_entity_codes(TalvirBridge& b, const GroupId& entity);
// The program ends: no code outlives it (the registry is not stored), so every
// live one is retired and its mailbox revoked now, so that a joiner holding
// it hears at once that it is gone; what does not get through is stored due
// at once, for the next start.
void retire_live_invite_codes(TalvirBridge& b);
// Queues the code's rendezvous mailbox revocation with no delay and, while
// online, sends it at once; the pump sends what did not get through.
void revoke_invite_mailbox(TalvirBridge& b, std::string_view code);

// Membership and removal (removal.cc, leaving.cc, blocks.cc; joining in joining.cc).
void request_entity_removal(TalvirBridge& b, EntityList list, uint32_t index);
void confirm_entity_removal(TalvirBridge& b);
void request_remove_participant(TalvirBridge& b, uint8_t slot);
void confirm_remove_participant(TalvirBridge& b);
void request_leave_group(TalvirBridge& b, uint32_t index);
void confirm_leave_group(TalvirBridge& b);
// Joining by code and admitting joiners (joining.cc). One join attempt at a
// time, lasting up to about 70 s: never on the window's main loop. One
// admission pass at a time; a pass asked for while one runs does nothing.
void redeem_invite_code(TalvirBridge& b, std::string code, std::optional<std::string> nickname);
void poll_pending_invites(TalvirBridge& b);
void set_participant_block(TalvirBridge& b, const act::SetParticipantBlock& block);
// Drops expired blocks and erases every group whose deadline is not after
// the given wall-clock time (nanoseconds since 1970; expiry.cc).
void expire_entities(TalvirBridge& b, int64_t now_wall_ns);
void expire_entities(TalvirBridge& b);

// The owner's side of an accepted proposal: posts the commit as a kind-3
// frame to the members' mailboxes.
void commit_member_proposal(TalvirBridge& b, const GroupId& group, ByteView commit);
// After a membership change: calls, priority recipients, dialogs, open dialog.
void cascade_ui(TalvirBridge& b, const GroupId& group, const std::vector<ParticipantId>& members_before);
// An entity this device no longer belongs to.
void cascade_terminated_entity(TalvirBridge& b, const GroupId& group);

}  // namespace talvir::core
