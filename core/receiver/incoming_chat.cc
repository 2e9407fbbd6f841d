// Chat messages among the group's application messages: stored in their
// dialog unless the sender is restricted, read at once while the user looks
// at that dialog, and seen by a group owner when two other members exchange
// priority messages. Nothing here reports to the caller; the inbox item is
// acknowledged whatever became of the message.
#include <algorithm>

#include "chat/message.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/receiver/inbox.h"
#include "core/transfer/parcel_receive.h"
#include "failure_event/trace.h"
#include "parcel/probe.h"

namespace talvir::core {
namespace fe = failure_event;

namespace {

constexpr std::string_view kFallbackFileName = "attachment.bin";

// A group owner's record of priority messages between two other members.
void record_priority_receipt(TalvirBridge& b, const GroupId& group, const ParticipantId& sender,
                             const chat::DialogMessageV1& m) {
  auto own = state::local_device_pid(b.local_device, group);
  if (!own || sender == *own) return;
  if (m.kind != chat::MessageKind::Priority || m.peer_pid_bytes == *own) return;
  if (!is_entity_owner(b, group)) return;
  const uint64_t now = now_unix_secs(b);
  b.priority.with([&](state::PriorityState& s) {
    state::record_monitor_event(s, group, sender, m.peer_pid_bytes, m.client_txn_id, now);
  });
}

bool sender_restricted(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, chat::MessageKind kind,
                       uint64_t now) {
  return b.blocks.with([&](state::BlockMap& m) {
    auto it = m.find({group, sender});
    if (it == m.end()) return false;
    bool flag = kind == chat::MessageKind::Priority ? it->second.priority : it->second.plain;
    return flag && (!it->second.expires_at || *it->second.expires_at > now);
  });
}

// The open dialog is this sender's on the chat screen, and the user can see
// it: its window is focused and visible. A dialog left open behind another
// window, minimised or hidden stays unread, so that the message is announced.
bool dialog_in_view(TalvirBridge& b, const GroupId& group, const ParticipantId& sender) {
  if (!b.window_in_view.load()) return false;
  const auto screen = read_ui(b).screen;
  if (screen != state::Screen::Chat && screen != state::Screen::ChannelChat) return false;
  if (b.conn.is_suspended()) return false;
  auto open = state::open_dialog(b.dialog);
  // Slot 0 names no member: no dialog is open.
  if (!open || open->group != group || open->slot == 0) return false;
  const auto members = current_members(b, group);
  return open->slot <= members.size() && members[open->slot - 1] == sender;
}

// A sender's name of a file is cleaned as a sender's own client cleans it,
// before anything stores or shows it: a NUL would let the name judged for
// opening differ from the one written to disk, and bidi controls would let
// one name pass for another.
void clean_attachment_names(chat::DialogMessageV1& m) {
  for (auto& d : m.attachments)
    d.reference.filename = parcel::sanitize_file_name(d.reference.filename).value_or(std::string(kFallbackFileName));
}

}  // namespace

void receive_chat_message(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext) {
  // Decoded once for the owner's record and the store: the JSON parse is a
  // large share of a received message's work.
  auto decoded = chat::decode_v1(plaintext);
  if (decoded.ok()) record_priority_receipt(b, group, sender, *decoded);
  if (!b.registry.entities.with([&](state::EntityMap& m) { return m.contains(group); })) return;
  const uint64_t now = now_unix_secs(b);
  // A message that does not decode counts as an ordinary one for the check.
  const auto kind = decoded.ok() ? decoded->kind : chat::MessageKind::Plain;
  if (sender_restricted(b, group, sender, kind, now)) return;
  auto own = state::local_device_pid(b.local_device, group);
  if (!own || !b.chat) return;
  // A message that does not decode is one the store would refuse.
  if (decoded.ok()) clean_attachment_names(*decoded);
  // Read in the same step as it is stored when the dialog is in view: a view
  // read between the two would show it unread.
  const bool in_view = dialog_in_view(b, group, sender);
  if (decoded.ok() && b.chat->append_received(group, sender, *own, *decoded, in_view).ok()) {
    fe::ScopedSpan span(fe::span_enter(fe::FailureStage::state_transition));
    fe::record_outcome(fe::FailureClass::ok, fe::FailureReason::none, fe::FailureOutcome::received, std::nullopt);
    // Only a row the store kept may bring attachments.
    register_announced_attachments(b, group, sender, *own, *decoded);
  }
  if (in_view) b.chat->mark_read(chat::DialogKey::of(group, *own, sender));
  if (persistence_usable(b.persist)) mark_dirty(b, group);
}

}  // namespace talvir::core
