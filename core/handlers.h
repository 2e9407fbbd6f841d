#pragma once
// Handlers that the action routing calls, and the steps of the receiver pass.
// Each group lives in its own source file.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"

#include "core/mailboxes.h"
#include "core/persist_cycle.h"
#include "core/state/action.h"
#include "core/state/channel_birth.h"
#include "core/state/pending.h"
#include "core/state/registry.h"
#include "core/wake_handle.h"
#include "parcel/types.h"

namespace talvir::core {

class TalvirBridge;

// Small reads the handlers share (navigation.cc).
std::optional<state::EntityRecord> entity_record(TalvirBridge& b, const GroupId& id);
// Current members in roster order, the own participant included; slot n is entry n - 1.
std::vector<ParticipantId> current_members(TalvirBridge& b, const GroupId& group);
// Wall-clock Unix seconds, 0 before 1970.
uint64_t now_unix_secs(TalvirBridge& b);

// Navigation (navigation.cc).
void navigate_back(TalvirBridge& b);
void select_entity_by_index(TalvirBridge& b, EntityList list, uint32_t index);
void open_channel_block(TalvirBridge& b, uint32_t index);
void tap_note(TalvirBridge& b, uint8_t slot);
// True when it handled the tap itself (no owner-restriction overlay follows).
bool long_tap_participant(TalvirBridge& b, uint8_t slot);
void tap_participant(TalvirBridge& b, uint8_t slot);
void long_tap_self_slot(TalvirBridge& b, uint8_t slot, SlotZone zone);

// Priority messages (priority_actions.cc).
void tap_priority_all(TalvirBridge& b);
void toggle_priority_recipient(TalvirBridge& b, uint8_t slot);
// Largest draft the core keeps, in UTF-8 bytes.
inline constexpr size_t kDraftMaxBytes = 24000;
void set_priority_draft(TalvirBridge& b, std::string text);
void cancel_priority_compose(TalvirBridge& b);
void send_priority(TalvirBridge& b);
void acknowledge_priority(TalvirBridge& b, uint32_t message_index);
void send_channel_priority(TalvirBridge& b, std::string text);
void send_priority_file(TalvirBridge& b, std::string path, std::optional<std::string> display_name);
void send_priority_files(TalvirBridge& b, std::vector<OutgoingAttachment> files);
// Posts the acknowledgement frame of a priority message to the sender's mailbox.
void send_priority_ack(TalvirBridge& b, const GroupId& group, const ParticipantId& peer, uint64_t client_txn_id);

// Group settings and own profile (settings.cc).
void open_group_settings(TalvirBridge& b);
void save_group_settings(TalvirBridge& b);
void set_own_avatar(TalvirBridge& b, Bytes image);
void set_own_nickname(TalvirBridge& b, EntityList list, uint32_t index, std::optional<std::string> nickname);
void tap_voice_call(TalvirBridge& b);
void set_dialog_draft(TalvirBridge& b, std::string text);
// The caption text of one attachment: label, name and size.
std::string attachment_caption(uint8_t kind, std::string_view name, uint64_t size);
// Unicode white space removed at both ends (priority_actions.cc).
std::string_view trim_white_space(std::string_view s);
// Lower-case hex, two digits per byte.
std::string hex_string(ByteView bytes);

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

// Messages (chat_store.cc; the sending paths in sending.cc).
// Gives the core its chat store.
void attach_chat_store(TalvirBridge& b);
// Saturating sum of the received totals (regular + priority).
uint64_t chat_received_total(TalvirBridge& b);
void send_message(TalvirBridge& b, uint8_t peer_slot, std::string text);
// Local dialog actions (dialog_actions.cc).
void mark_dialog_read(TalvirBridge& b, uint8_t peer_slot);
// Ties a toggled selection index to the open dialog's row shown there now, so
// that a later deletion removes that row and no other.
void note_chat_selection(TalvirBridge& b, uint32_t index);
void confirm_delete_chat_selection(TalvirBridge& b);

// Attachments (attachments.cc).
void handle_send_file(TalvirBridge& b, uint8_t peer_slot, std::string path, std::optional<std::string> display_name,
                      bool priority);
void handle_send_files(TalvirBridge& b, uint8_t peer_slot, std::vector<OutgoingAttachment> files, bool priority);
void handle_save_attachment(TalvirBridge& b, uint8_t peer_slot, Bytes attachment_id, std::string target_path);
void handle_cancel_attachment(TalvirBridge& b, uint8_t peer_slot, Bytes attachment_id);
void handle_request_attachment_again(TalvirBridge& b, uint8_t peer_slot, Bytes attachment_id);

// Steps of the receiver pass.
struct InboxFlush {
  std::vector<state::InboxAck> acks;
  std::vector<PausedEntry> paused;
};
void persist_then_ack(TalvirBridge& b);
// One pass over everything still owed to the relay (pump.cc).
void pump_pending(TalvirBridge& b);
void run_call_tick(TalvirBridge& b);
InboxFlush flush_inbox(TalvirBridge& b, const std::vector<GroupId>& cells);
InboxFlush flush_all_inboxes(TalvirBridge& b);
void ack_inbox(TalvirBridge& b, std::vector<state::InboxAck> batch);
// After a persist cycle that wrote the items' groups: removes the items'
// durable incoming records, then acknowledges the items whose record is gone.
void settle_inbox(TalvirBridge& b, std::vector<state::InboxAck> batch);
// Takes out of `acks` the items that a group the cycle could not write holds
// up: the inbox's group or the one the frame names.
std::vector<state::InboxAck> take_held_acks(const PersistCycle& cycle, std::vector<state::InboxAck>& acks);
// The outcome of fetching one inbox item: nothing fetched, an item handled
// (to be acknowledged), an item left on the relay for redelivery, or a
// failed fetch.
namespace inbox_step {
struct Idle {};
struct Item {
  state::InboxAck ack;
};
struct Hold {};
struct Failed {};
}  // namespace inbox_step
using InboxStep = std::variant<inbox_step::Idle, inbox_step::Item, inbox_step::Hold, inbox_step::Failed>;

// What the inbox hands to neighbouring subsystems.
// A kind-12 frame, whole: Item with `ack` when consumed (also when it does
// not decode), Hold when its durable storage failed.
InboxStep receive_call_signal(TalvirBridge& b, ByteView frame, state::InboxAck ack);
// An application plaintext: 0 not a call message, 1 a call message consumed
// here, 2 queued as a call event (the call path then removes the durable
// incoming record itself).
uint8_t accept_call_frame(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext,
                          const std::string& delivery_key);
// True when the plaintext was a parcel control or attachment record it handled.
bool handle_incoming_parcel(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext);
// True when the plaintext was an avatar (resp. nickname) meta record.
bool receive_avatar_record(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext);
bool receive_nickname_record(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext);
// The owner's side of an accepted proposal: posts the commit as a kind-3
// frame to the members' mailboxes.
void commit_member_proposal(TalvirBridge& b, const GroupId& group, ByteView commit);
// After a membership change: calls, priority recipients, dialogs, open dialog.
void cascade_ui(TalvirBridge& b, const GroupId& group, const std::vector<ParticipantId>& members_before);
// An entity this device no longer belongs to.
void cascade_terminated_entity(TalvirBridge& b, const GroupId& group);

// Persistence (persist.cc): the groups the cycle could not write, and whether
// the snapshot was written.
PersistCycle run_persist_cycle(TalvirBridge& b);
bool persist_snapshot_locked(TalvirBridge& b);

// ---- Neighbour operations the navigation, priority and settings handlers call.
// One priority message to one recipient (sending.cc); the row stays pending when it cannot be posted.
// False when a full disk refused it: nothing stored, nothing posted, the
// error DiskFull set, and the caller keeps the text.
bool send_priority_message(TalvirBridge& b, const GroupId& group, const ParticipantId& recipient, std::string text);
// True when the files were accepted as outgoing parcels.
bool send_files(TalvirBridge& b, const GroupId& group, const ParticipantId& recipient,
                std::vector<OutgoingAttachment> files, std::optional<std::string> caption, bool priority);
// True when the group has no other member or the frame reached at least one
// of them. Only the group's owner broadcasts. On true it clears the group's
// dirty mark itself, and only while the stored stamp is still the one sent,
// so callers never clear it.
bool send_group_settings(TalvirBridge& b, const GroupId& group);
// The group-settings frame of a group from its record and stamp. Its time is
// when the owner's current lifetime began (the owner's deadline less the
// lifetime), so that members end the group when the owner does; without a
// deadline it is the stamp's own time. The version alone orders the frames.
Bytes group_settings_frame(TalvirBridge& b, const GroupId& group, const state::EntityRecord& rec,
                           const state::MetaLww& stamp);
void announce_own_nickname(TalvirBridge& b, const GroupId& group);
void announce_own_avatar(TalvirBridge& b, const GroupId& group);
// The parcel owner's steps when a message is deleted here: for each
// attachment of the row, the sender's grant is revoked at the relay and the
// parcel's files go.
void release_attachment_parcels(TalvirBridge& b, uint8_t slot, const std::vector<AttachmentId>& attachments);
// The parcel address of an attachment of the open dialog at that slot; none
// when no dialog is open there or no message of it carries the attachment.
std::optional<parcel::ParcelKey> resolve_attachment_target(TalvirBridge& b, uint8_t peer_slot,
                                                          const AttachmentId& attachment);
// The pump's attachment phases: follow-up downloads, then uploads and their announcements.
void pump_attachment_downloads(TalvirBridge& b);
void pump_attachment_uploads(TalvirBridge& b);
// The group's chat log is to be written by the next persist cycle.
void mark_dirty(TalvirBridge& b, const GroupId& group);

// ---- At restore (open.cc), after the snapshot is read.
// One pending send per own parcel of the group still to be uploaded or
// announced, whose message is still being sent (parcel_send.cc).
void queue_restored_uploads(TalvirBridge& b, const GroupId& group);
// Own messages still sending or pending whose attachment has neither a
// transfer in progress nor a parcel record can never be sent; they are marked
// failed rather than left waiting for ever (parcel_send.cc).
void fail_stranded_attachment_rows(TalvirBridge& b, const GroupId& group);
// The group's unfinished downloads go back on the follow-up list (parcel_receive.cc).
void resume_downloads(TalvirBridge& b, const GroupId& group);
// Own rows left Sending by an earlier process go back to Pending, for the
// pump to send them again (sending.cc).
void pend_interrupted_sends(TalvirBridge& b);
// The next transaction number is above every own stored row's and every
// queued pending send's, whatever the snapshot said, so a lost snapshot write
// never makes a (sender, txn) pair that peers already saw (sending.cc).
void raise_txn_floor(TalvirBridge& b);

// The wake thread's body (wake_loop.cc); holds the core weakly.
void start_wake_thread(const std::shared_ptr<TalvirBridge>& b);
int wake_threads_alive();

}  // namespace talvir::core
