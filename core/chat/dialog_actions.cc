// Actions on the open dialog that send nothing: marking it read and deleting
// the selected messages from this device.
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/shared.h"
#include "core/chat/handlers.h"
#include "core/chat/sending.h"
#include "parcel/owner.h"

namespace talvir::core {

namespace {

// The open dialog's group, own participant and peer, when the slot names a member.
struct DialogParties {
  GroupId group;
  ParticipantId own;
  ParticipantId peer;
  uint8_t slot = 0;
  chat::DialogKey key() const { return chat::DialogKey::of(group, own, peer); }
};

// Slots count from 1, so slot 2 is members[1], and a slot beyond the current member list yields
// none instead of reading past its end. Passing no peer_slot accepts whichever dialog is open;
// passing one demands that it be the open one.
std::optional<DialogParties> open_dialog_parties(TalvirBridge& b, std::optional<uint8_t> peer_slot) {
  auto open = state::open_dialog(b.dialog);
  if (!open || open->slot == 0 || (peer_slot && open->slot != *peer_slot)) return std::nullopt;
  auto members = current_members(b, open->group);
  if (open->slot > members.size()) return std::nullopt;
  auto own = state::local_device_pid(b.local_device, open->group);
  if (!own) return std::nullopt;
  return DialogParties{open->group, *own, members[open->slot - 1], open->slot};
}

// Passed as the row limit so that positions in the result cover the whole dialog and a uint32_t
// index can be looked up directly.
constexpr size_t kAllRows = std::numeric_limits<uint32_t>::max();

}  // namespace

std::optional<parcel::ParcelKey> resolve_attachment_target(TalvirBridge& b, uint8_t peer_slot,
                                                           const AttachmentId& attachment) {
  if (!b.chat || peer_slot == 0) return std::nullopt;
  auto parties = open_dialog_parties(b, peer_slot);
  if (!parties) return std::nullopt;
  auto txn = b.chat->client_txn_of_attachment(parties->key(), attachment);
  if (!txn) return std::nullopt;
  // The own participant comes before the peer whether the parcel was sent or received; the
  // transaction id comes from the stored message.
  return parcel::ParcelKey(parties->group, parties->own, parties->peer, attachment, *txn);
}

void release_attachment_parcels(TalvirBridge& b, uint8_t slot, const std::vector<AttachmentId>& attachments) {
  if (!b.parcels) return;
  for (const auto& attachment : attachments) {
    auto key = resolve_attachment_target(b, slot, attachment);
    // An attachment without a key is skipped, and the others are still released.
    if (!key) continue;
    // Handle and grant are copied out before discard_parcel below, since the revocation needs both
    // and the record is gone afterwards.
    auto handle = b.parcels->parcel_handle(*key);
    auto grant = b.parcels->parcel_grant(*key);
    // Only the sender holds a revoke capability; a recipient's copy just goes.
    if (handle && grant && grant->kind == parcel::ParcelGrant::Kind::Sender)
      b.net_auth.queue_revocation(net::ParcelRevocation{*handle, grant->revoke});
    (void)b.parcels->discard_parcel(*key);
  }
}

void mark_dialog_read(TalvirBridge& b, uint8_t peer_slot) {
  if (!b.chat || peer_slot == 0) return;
  auto parties = open_dialog_parties(b, peer_slot);
  if (!parties) return;
  b.chat->mark_read(parties->key());
  mark_group_dirty(b, parties->group);
}

void note_chat_selection(TalvirBridge& b, uint32_t index) {
  std::optional<MessageId> shown;
  if (auto parties = open_dialog_parties(b, std::nullopt); parties && b.chat) {
    auto rows = b.chat->dialog_rows(parties->key(), kAllRows);
    if (index < rows.size()) shown = rows[index].id;
  }
  b.chat_selection_rows.with([&](std::map<uint32_t, MessageId>& m) {
    if (shown)
      m[index] = *shown;
    else
      m.erase(index);
  });
}

// Works in two passes: it first resolves every selected index to a row, then deletes, so that no
// removal can disturb the lookup of a later index. Without an open dialog nothing is deleted, but
// the selection still ends.
void confirm_delete_chat_selection(TalvirBridge& b) {
  auto parties = b.chat ? open_dialog_parties(b, std::nullopt) : std::nullopt;
  if (parties) {
    const auto key = parties->key();
    const std::vector<uint32_t> selection = read_ui(b).chat_selection;
    const auto tied = b.chat_selection_rows.with([](std::map<uint32_t, MessageId>& m) { return m; });
    const auto rows = b.chat->dialog_rows(key, kAllRows);
    // Each index stands for the row it showed when selected; a row gone
    // meanwhile shifts nothing, and an index that showed no row deletes none.
    std::vector<const chat::ChatRow*> picked;
    for (uint32_t index : selection) {
      auto it = tied.find(index);
      if (it == tied.end()) continue;
      for (const auto& row : rows) {
        if (row.id != it->second) continue;
        // Priority messages are passed over here and stay in the dialog even when selected.
        if (row.kind != chat::MessageKind::Priority) picked.push_back(&row);
        break;
      }
    }
    // The pointers refer to the local rows copy, which stays unchanged while messages leave the
    // store.
    for (const chat::ChatRow* row : picked) {
      std::vector<AttachmentId> attachments;
      for (const auto& a : row->attachments) attachments.push_back(a.attachment_id);
      // Must come before remove_message: the parcel key is found through the stored message that
      // carries the attachment.
      if (!attachments.empty()) release_attachment_parcels(b, parties->slot, attachments);
      (void)b.chat->remove_message(key, row->id);
    }
    mark_group_dirty(b, parties->group);
  }
  // Ties are dropped together with the selection, so a later selection cannot meet a row tied to
  // the same index before.
  b.chat_selection_rows.with([](std::map<uint32_t, MessageId>& m) { m.clear(); });
  apply_ui_event(b, state::ui::EndChatSelection{});
}

}  // namespace talvir::core
