/*
 * Turns the live core state into plain view records for dialogs, participants, avatars and
 * restrictions, and settles the acknowledgements of dialog changes and call events. Members are
 * addressed by a one-based slot in the MLS engine's member list: slot s is members[s - 1], and
 * slot 0 names nobody. Group, own id and peer id together make the dialog key under which the chat
 * store is asked for rows and counts. The parts of the state are read one after another, not as
 * one consistent picture, so a slot is checked against the list just fetched. Missing state gives
 * an empty or zero answer, not an error.
 */
#include "core/bridge/queries.h"

#include <algorithm>
#include <limits>

#include "chat/persisted_row.h"
#include "chat/row_attachments.h"
#include "core/bridge/bridge.h"
#include "i18n/i18n.h"
#include "parcel/owner.h"

namespace talvir::core {
namespace {

// Slots are one byte, so a member list longer than 255 shows its first 255.
constexpr size_t kMaxSlots = 255;

// Without the limit, a count of 4294967296 would wrap to 0 and look like nothing unread; here it
// becomes 4294967295.
uint32_t clamp_u32(uint64_t v) {
  return static_cast<uint32_t>(std::min<uint64_t>(v, std::numeric_limits<uint32_t>::max()));
}

// The order of this list defines the slots, so an index is good only for the copy it was checked
// against.
std::vector<ParticipantId> members_of(TalvirBridge& b, const GroupId& group) {
  return b.mls->with([&](mls::MlsEngine& e) { return e.group_members(group); });
}

std::optional<GroupId> active_of(TalvirBridge& b) { return *b.active_entity.lock(); }

// Returns a copy, so the caller can use the record after the map is unlocked but does not see
// later changes.
std::optional<state::EntityRecord> record_of(TalvirBridge& b, const GroupId& group) {
  return b.registry.entities.with([&](state::EntityMap& m) -> std::optional<state::EntityRecord> {
    auto it = m.find(group);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

// The dialog with the member at `slot`, given the member list and the own id.
std::optional<chat::DialogKey> slot_dialog(const GroupId& group, const std::vector<ParticipantId>& members,
                                           const std::optional<ParticipantId>& own, uint8_t slot) {
  if (slot == 0 || slot > members.size() || !own) return std::nullopt;
  const ParticipantId& peer = members[slot - 1];
  // The own slot has no peer and yields no key, so its counts come out as zero. open_dialog_key
  // differs here: it accepts the own slot.
  if (peer == *own) return std::nullopt;
  return chat::DialogKey::of(group, *own, peer);
}

uint32_t unread_of(TalvirBridge& b, const std::optional<chat::DialogKey>& key) {
  if (!key || !b.chat) return 0;
  return clamp_u32(b.chat->unread_plain_count(*key));
}

// Unacknowledged comes first, then acknowledged; participants_of_active_entity unpacks the pair in
// that order.
std::pair<uint32_t, uint32_t> priority_counts_of(TalvirBridge& b, const std::optional<chat::DialogKey>& key) {
  if (!key || !b.chat) return {0, 0};
  return {clamp_u32(b.chat->unacknowledged_priority_count(*key)), clamp_u32(b.chat->acknowledged_priority_count(*key))};
}

// The parcel owner as the dialog rows ask it.
class OwnerStatus final : public chat::ParcelStatusSource {
 public:
  // Keeps a reference only, so the owner must outlive this object.
  explicit OwnerStatus(const parcel::ParcelOwner& owner) : owner_(owner) {}
  chat::ParcelProgress parcel_status(const chat::ParcelLookupKey& k) const override {
    const auto st =
        owner_.parcel_status(parcel::ParcelKey(k.group_id, k.own, k.other, k.attachment_id, k.client_txn_id));
    return chat::ParcelProgress{st.state, st.part_count, st.stored_part_count};
  }

 private:
  const parcel::ParcelOwner& owner_;
};

}  // namespace

// ---- dialogs ----

std::optional<chat::DialogKey> open_dialog_key(TalvirBridge& b) {
  auto open = state::open_dialog(b.dialog);
  if (!open || open->slot == 0) return std::nullopt;
  auto members = members_of(b, open->group);
  // The slot was stored when the dialog was opened, and the member list may have become shorter
  // since. The own slot passes and gives a key with the own id on both sides, the dialog for notes
  // to oneself.
  if (open->slot > members.size()) return std::nullopt;
  auto own = state::local_device_pid(b.local_device, open->group);
  if (!own) return std::nullopt;
  return chat::DialogKey::of(open->group, *own, members[open->slot - 1]);
}

records::DialogAddressDTO ids_to_text(const GroupId& group, const ParticipantId& pair_lo,
                                      const ParticipantId& pair_hi) {
  return records::DialogAddressDTO{group.to_uuid_text(), pair_lo.to_uuid_text(), pair_hi.to_uuid_text()};
}

std::vector<AttachmentView> row_attachments(TalvirBridge& b, const chat::ChatRow& row, const GroupId& group,
                                            const ParticipantId& own) {
  std::vector<AttachmentView> out;
  if (row.attachments.empty()) return out;
  // Without a parcel owner the source stays empty and a null pointer is passed on; the row's
  // attachments are still asked for.
  std::optional<OwnerStatus> source;
  if (b.parcels) source.emplace(*b.parcels);
  const auto views =
      chat::row_attachment_views(source ? &*source : nullptr, group, own, chat::row_other_participant(row, own), row);
  out.reserve(views.size());
  for (const chat::RowAttachmentView& a : views) {
    AttachmentView v;
    v.attachment_id = a.attachment_id.to_vec();
    v.kind = a.kind;
    v.size = a.size;
    v.filename = a.filename;
    v.mime = a.mime;
    v.blurhash = a.blurhash;
    v.phase = a.transfer;
    v.parts_total = a.parts_total;
    v.parts_done = a.parts_stored;
    // The waiting flag is one for the whole bridge, not one per attachment. It is therefore shown
    // only on attachments still Announced or Downloading; one in another state reports false even
    // while others wait.
    v.waiting_for_room = (a.transfer == uint8_t(parcel::ParcelState::Announced) ||
                          a.transfer == uint8_t(parcel::ParcelState::Downloading)) &&
                         b.pending.downloads_wait_for_room.load();
    out.push_back(std::move(v));
  }
  return out;
}

MessageView dialog_row_dto(TalvirBridge& b, const chat::ChatRow& row, const GroupId& group, const ParticipantId& own) {
  MessageView m;
  m.from_self = row.sender == own;
  m.text = row.text;
  m.sent_at_unix = row.sent_at_unix;
  m.is_read = row.is_read;
  m.acknowledged = row.acknowledged;
  m.is_priority = row.kind == chat::MessageKind::Priority;
  m.status = static_cast<uint8_t>(row.status);
  m.attachments = row_attachments(b, row, group, own);
  return m;
}

std::vector<MessageView> dialog_page(TalvirBridge& b, uint32_t limit) {
  std::vector<MessageView> out;
  auto key = open_dialog_key(b);
  if (!key || !b.chat) return out;
  // The key holds the pair as lo and hi and does not tell which of them is this device, so the own
  // id is looked up again to set from_self.
  auto own = state::local_device_pid(b.local_device, key->group_id);
  if (!own) return out;
  auto rows = b.chat->dialog_rows(*key, limit);
  out.reserve(rows.size());
  for (const auto& row : rows) out.push_back(dialog_row_dto(b, row, key->group_id, *own));
  return out;
}

std::optional<DialogSnapshotView> open_dialog_snapshot(TalvirBridge& b) {
  auto open = open_dialog_rows(b);
  if (!open) return std::nullopt;
  const auto& key = open->key;
  DialogSnapshotView v;
  v.address = ids_to_text(key.group_id, key.pair_lo, key.pair_hi);
  v.messages.reserve(open->snapshot.rows.size());
  for (const auto& row : open->snapshot.rows) v.messages.push_back(dialog_row_dto(b, row, key.group_id, open->own));
  // Rows and revision come from the same dialog_snapshot call, so the revision belongs to exactly
  // these rows.
  v.revision = open->snapshot.revision;
  return v;
}

std::optional<OpenDialogRows> open_dialog_rows(TalvirBridge& b) {
  auto key = open_dialog_key(b);
  if (!key) return std::nullopt;
  chat::DialogSnapshot snap;
  // Without a chat store the dialog still counts as open, with an empty snapshot.
  if (b.chat) snap = b.chat->dialog_snapshot(*key);
  auto own = state::local_device_pid(b.local_device, key->group_id);
  if (!own) return std::nullopt;
  return OpenDialogRows{*key, *own, std::move(snap)};
}

std::vector<records::DialogChangedDTO> pending_dialog_changes(TalvirBridge& b) {
  std::vector<records::DialogChangedDTO> out;
  if (!b.chat) return out;
  for (const auto& e : b.chat->changed_dialogs())
    out.push_back(records::DialogChangedDTO{ids_to_text(e.key.group_id, e.key.pair_lo, e.key.pair_hi),
                                            e.change.revision, e.change.destroyed});
  return out;
}

bool ack_dialog_change(TalvirBridge& b, const records::DialogAddressDTO& address, uint64_t revision) {
  auto g = chat::parse_any_uuid(address.group_id);
  auto x = chat::parse_any_uuid(address.peer_lo);
  auto y = chat::parse_any_uuid(address.peer_hi);
  // An address with a part that does not parse is refused before a key is built. Otherwise the
  // result is the store's own answer for this key and revision.
  if (!g || !x || !y || !b.chat) return false;
  auto key = chat::DialogKey::of(GroupId(*g), ParticipantId(*x), ParticipantId(*y));
  return b.chat->clear_dialog_change(key, revision);
}

// ---- participants ----

std::string group_feed_temp_label(state::EntityKind kind, uint8_t n) {
  // Only slot 1 of a Group is labelled as the creator. In other kinds slot 1 gets the numbered
  // label like the rest.
  if (kind == state::EntityKind::Group && n == 1) return i18n::translate("group_feed.creator_temp");
  return i18n::translate_fmt("group_feed.participant_temp", {{"n", std::to_string(n)}});
}

std::optional<chat::DialogKey> dialog_of_slot(TalvirBridge& b, const GroupId& group, uint8_t slot) {
  if (slot == 0) return std::nullopt;
  auto members = members_of(b, group);
  return slot_dialog(group, members, state::local_device_pid(b.local_device, group), slot);
}

uint32_t dialog_unread_of_slot(TalvirBridge& b, const GroupId& group, uint8_t slot) {
  return unread_of(b, dialog_of_slot(b, group, slot));
}

std::pair<uint32_t, uint32_t> slot_priority_counts(TalvirBridge& b, const GroupId& group, uint8_t slot) {
  return priority_counts_of(b, dialog_of_slot(b, group, slot));
}

std::vector<records::ParticipantDTO> participants_of_active_entity(TalvirBridge& b) {
  std::vector<records::ParticipantDTO> rows;
  auto active = active_of(b);
  if (!active) return rows;
  auto record = record_of(b, *active);
  if (!record) return rows;
  const GroupId& group = *active;
  auto own = state::local_device_pid(b.local_device, group);

  // Uses the member list already fetched. Calling dialog_unread_of_slot and slot_priority_counts
  // for each row would fetch it twice per row, and the list could change between rows.
  auto fill_counts = [&](records::ParticipantDTO& row, const std::vector<ParticipantId>& members) {
    auto key = slot_dialog(group, members, own, row.slot_index);
    row.unread_count = unread_of(b, key);
    std::tie(row.priority_unacked, row.priority_acked) = priority_counts_of(b, key);
  };

  // The owner sees a row for each slot up to the size limit, free ones included; other roles see
  // only the members present.
  if (record->my_role == state::EntityRole::Owner) {
    auto members = members_of(b, group);
    rows.reserve(record->size_limit);
    // The counter is wider than slot_index: a one-byte counter would wrap at 255 and never pass a
    // limit of 255.
    for (unsigned s = 1; s <= record->size_limit; ++s) {
      records::ParticipantDTO row;
      row.slot_index = static_cast<uint8_t>(s);
      // With a limit of 5 and 3 members, slots 1 to 3 are occupied. Slots 4 and 5 have no name,
      // and their counts are zero because slot_dialog rejects a slot past the list.
      row.is_occupied = members.size() >= s;
      // For the owner, slot 1 is taken as the own one without comparing ids, so this holds even
      // when the own id is unknown.
      row.is_self = row.note_available = s == 1;
      if (row.is_occupied) {
        auto nick =
            b.nicknames.with([&](state::NicknameMap& m) { return state::nickname_of(m, group, members[s - 1]); });
        if (nick)
          row.display_name = std::move(nick);
        else if (s != 1)
          row.display_name = group_feed_temp_label(record->kind, row.slot_index);
      }
      fill_counts(row, members);
      rows.push_back(std::move(row));
    }
    return rows;
  }

  if (!own) return rows;
  auto members = members_of(b, group);
  // A 256th member would get slot_index 0, which means no slot.
  const size_t n = std::min(members.size(), kMaxSlots);
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    records::ParticipantDTO row;
    row.slot_index = static_cast<uint8_t>(i + 1);
    row.is_occupied = true;
    row.is_self = row.note_available = members[i] == *own;
    // The label is translated under the nickname map, as the lock order allows.
    b.nicknames.with([&](state::NicknameMap& m) {
      if (auto nick = state::nickname_of(m, group, members[i]))
        row.display_name = std::move(nick);
      else if (!row.is_self)
        row.display_name = group_feed_temp_label(record->kind, row.slot_index);
    });
    fill_counts(row, members);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::optional<std::string> dialog_peer_name(TalvirBridge& b, const std::optional<state::OpenDialog>& dialog) {
  if (!dialog || dialog->slot == 0) return std::nullopt;
  auto record = record_of(b, dialog->group);
  if (!record) return std::nullopt;
  auto members = members_of(b, dialog->group);
  if (dialog->slot > members.size()) return std::nullopt;
  const ParticipantId& peer = members[dialog->slot - 1];
  auto own = state::local_device_pid(b.local_device, dialog->group);
  // Checked before the nickname map, so the own slot reads as notes even if a nickname is stored
  // for it.
  if (own && *own == peer) return i18n::translate("chat.notes_self");
  return b.nicknames.with([&](state::NicknameMap& m) -> std::optional<std::string> {
    if (auto nick = state::nickname_of(m, dialog->group, peer)) return nick;
    return group_feed_temp_label(record->kind, dialog->slot);
  });
}

// ---- avatars and nicknames ----

std::optional<Bytes> own_avatar(TalvirBridge& b) {
  auto active = active_of(b);
  if (!active) return std::nullopt;
  auto own = state::local_device_pid(b.local_device, *active);
  if (!own) return std::nullopt;
  return b.avatars.with([&](state::AvatarMap& m) -> std::optional<Bytes> {
    auto e = state::avatar_entry(m, *active, *own);
    if (!e) return std::nullopt;
    return std::move(e->second);
  });
}

std::optional<Bytes> avatar_bytes_of_active_slot(TalvirBridge& b, uint8_t slot, uint64_t revision) {
  auto active = active_of(b);
  if (!active || slot == 0) return std::nullopt;
  if (!record_of(b, *active)) return std::nullopt;
  // The slot is resolved against the current list, so after a membership change it can name
  // another member than when the caller learned the revision.
  auto members = members_of(b, *active);
  if (slot > members.size()) return std::nullopt;
  return b.avatars.with(
      [&](state::AvatarMap& m) { return state::avatar_bytes_at(m, *active, members[slot - 1], revision); });
}

std::vector<records::AvatarRevisionDTO> avatar_revisions_of_active_entity(TalvirBridge& b) {
  std::vector<records::AvatarRevisionDTO> out;
  auto active = active_of(b);
  if (!active || !record_of(b, *active)) return out;
  auto members = members_of(b, *active);
  const size_t n = std::min(members.size(), kMaxSlots);
  b.avatars.with([&](state::AvatarMap& m) {
    // Members without an avatar are skipped, so a position in the result is not a slot: avatars at
    // slots 1 and 3 give two entries, marked 1 and 3.
    for (size_t i = 0; i < n; ++i) {
      auto it = m.find(state::MemberKey{*active, members[i]});
      if (it != m.end()) out.push_back(records::AvatarRevisionDTO{static_cast<uint8_t>(i + 1), it->second.revision});
    }
  });
  return out;
}

std::optional<StoredAvatar> stored_avatar_of(TalvirBridge& b, const GroupId& group, const ParticipantId& pid) {
  return b.avatars.with([&](state::AvatarMap& m) -> std::optional<StoredAvatar> {
    auto e = state::avatar_entry(m, group, pid);
    if (!e) return std::nullopt;
    return StoredAvatar{pid, e->first, std::move(e->second)};
  });
}

std::optional<StoredNickname> stored_nickname_of(TalvirBridge& b, const GroupId& group, const ParticipantId& pid) {
  return b.nicknames.with([&](state::NicknameMap& m) -> std::optional<StoredNickname> {
    auto e = state::nickname_entry(m, group, pid);
    if (!e) return std::nullopt;
    return StoredNickname{pid, e->first, std::move(e->second)};
  });
}

// ---- restrictions ----

std::optional<ParticipantId> participant_block_state(TalvirBridge& b, const GroupId& group) {
  auto record = record_of(b, group);
  if (!record) return std::nullopt;
  auto own = state::local_device_pid(b.local_device, group);
  std::optional<ParticipantId> target;
  // This kind has no chosen slot: the target is the first member other than this device. If the
  // own id is unknown, that is simply the first member.
  if (record->kind == state::EntityKind::ChannelPlusOne) {
    for (const ParticipantId& m : members_of(b, group)) {
      if (!own || m != *own) {
        target = m;
        break;
      }
    }
  } else {
    auto slot = record->my_role == state::EntityRole::Member ? state::personal_mute_slot(b.pending, group)
                                                             : state::owner_restriction_slot(b.pending, group);
    // Slot 1 can never be the target here, for a member's own mute or for an owner's restriction.
    // The lowest that counts is 2, which is members[1].
    if (!slot || *slot < 2) return std::nullopt;
    auto members = members_of(b, group);
    if (*slot > members.size()) return std::nullopt;
    target = members[*slot - 1];
  }
  // A member's chosen slot can be their own, say slot 3 when they are third in the list; that
  // gives no target.
  if (target && own && *target == *own) return std::nullopt;
  return target;
}

// ---- calls ----

bool ack_call_event(TalvirBridge& b, uint64_t sequence) {
  // Two levels of optional: the outer one is empty when no event answers to this sequence, the
  // inner one when the event has no durable key and the engine need not be told.
  auto front = b.calls.peek_call_event_key(sequence);
  if (!front) return false;
  if (const auto& durable = *front) {
    std::string key(durable->begin(), durable->end());
    // The engine settles the key before the event is taken off the queue. If that fails, the event
    // stays and the caller can acknowledge it again; in the opposite order the key would be lost
    // with the event.
    auto settled = b.mls->with([&](mls::MlsEngine& e) { return e.incoming_ack(key); });
    if (!settled.ok()) return false;
  }
  // The queue is asked again by sequence, so the result is false if the event went away after the
  // peek.
  return b.calls.take_call_event(sequence).has_value();
}

}  // namespace talvir::core
