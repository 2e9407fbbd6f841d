// Priority messages: choosing recipients, the draft, sending one message per
// recipient, acknowledging a received one, and the channel's direct form. The
// priority, block, engine and chat locks are each released before the next
// is taken, and none is held while anything is posted.
#include <algorithm>
#include <cstdint>

#include "base/secret_bytes.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/net/relay_api.h"
#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/chat/handlers.h"
#include "core/chat/priority_frame.h"
#include "core/chat/sending.h"

namespace talvir::core {

using state::EntityKind;
using state::EntityRole;
using state::PriorityState;

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the scalar starting at s[i]; len 0 when the bytes are not UTF-8.
struct Scalar {
  char32_t cp = 0;
  size_t len = 0;
};
Scalar decode_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return {};
  char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

bool contains(const std::vector<ParticipantId>& v, const ParticipantId& p) {
  return std::find(v.begin(), v.end(), p) != v.end();
}

}  // namespace

std::vector<ParticipantId> deliverable_recipients(TalvirBridge& b, const GroupId& group, const ParticipantId& own,
                                                  const std::vector<ParticipantId>& chosen) {
  uint64_t now = now_unix_secs(b);
  auto members = current_members(b, group);
  std::vector<ParticipantId> out;
  for (const auto& r : chosen) {
    if (r == own || !contains(members, r)) continue;
    bool blocked = b.blocks.with(
        [&](state::BlockMap& m) { return state::block_applies(m, group, own, r, state::BlockKind::Priority, now); });
    if (!blocked) out.push_back(r);
  }
  return out;
}

// Unicode white space removed at both ends.
std::string_view trim_white_space(std::string_view s) {
  size_t first = 0;
  while (first < s.size()) {
    auto sc = decode_at(s, first);
    if (sc.len == 0 || !is_white_space(sc.cp)) break;
    first += sc.len;
  }
  size_t last = s.size();
  while (last > first) {
    size_t start = last - 1;
    while (start > first && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && last - start < 4) --start;
    auto sc = decode_at(s, start);
    if (sc.len != last - start || !is_white_space(sc.cp)) break;
    last = start;
  }
  return s.substr(first, last - first);
}

void tap_priority_all(TalvirBridge& b) {
  auto id = *b.active_entity.lock();
  if (!id) return;
  auto rec = entity_record(b, *id);
  if (!rec || rec->kind != EntityKind::Group || rec->my_role != EntityRole::Owner) return;
  auto own = state::local_device_pid(b.local_device, *id);
  if (!own) return;
  auto members = current_members(b, *id);
  std::erase(members, *own);
  b.priority.with([&](PriorityState& s) { state::add_priority_recipients(s, *id, members); });
}

void toggle_priority_recipient(TalvirBridge& b, uint8_t slot) {
  auto id = *b.active_entity.lock();
  if (!id || slot == 0) return;
  auto members = current_members(b, *id);
  if (slot > members.size()) return;
  ParticipantId candidate = members[slot - 1];
  auto own = state::local_device_pid(b.local_device, *id);
  if (own && *own == candidate) return;
  b.priority.with([&](PriorityState& s) { state::toggle_compose_recipient(s, *id, candidate); });
}

void set_priority_draft(TalvirBridge& b, std::string text) {
  auto id = *b.active_entity.lock();
  if (!id) return;
  // Bounded like the chat draft; a longer text is refused whole, so the
  // stored draft keeps its last accepted value.
  if (text.size() > kDraftMaxBytes) return;
  b.priority.with([&](PriorityState& s) { state::set_compose_draft(s, *id, std::move(text)); });
}

void cancel_priority_compose(TalvirBridge& b) {
  auto id = *b.active_entity.lock();
  if (!id) return;
  b.priority.with([&](PriorityState& s) { state::clear_priority_compose(s, *id); });
}

void send_priority(TalvirBridge& b) {
  auto id = *b.active_entity.lock();
  if (!id) return;
  std::vector<ParticipantId> chosen;
  std::optional<std::string> draft;
  b.priority.with([&](PriorityState& s) {
    chosen = state::priority_selection(s, *id);
    draft = state::compose_draft(s, *id);
  });
  if (chosen.empty() || !draft || trim_white_space(*draft).empty()) return;
  auto own = state::local_device_pid(b.local_device, *id);
  if (!own) return;
  auto recipients = deliverable_recipients(b, *id, *own, chosen);
  // The text goes out as the user typed it, surrounding spaces included.
  clear_unsaved_send_error(b);
  std::vector<ParticipantId> refused;
  for (const auto& r : recipients)
    if (!send_priority_message(b, *id, r, *draft)) refused.push_back(r);
  if (recipients.empty()) return;
  // A send that could not be stored keeps the compose, text and choice, for
  // another try; a recipient whose message was stored drops out of the
  // choice, so that the try does not send it twice.
  b.priority.with([&](PriorityState& s) {
    state::clear_priority_compose(s, *id);
    state::restore_priority_compose(s, *id, refused, *draft);
  });
}

void acknowledge_priority(TalvirBridge& b, uint32_t message_index) {
  auto open = state::open_dialog(b.dialog);
  if (!open || open->slot == 0) return;
  auto members = current_members(b, open->group);
  if (open->slot > members.size()) return;
  ParticipantId peer = members[open->slot - 1];
  auto own = state::local_device_pid(b.local_device, open->group);
  if (!own || *own == peer || !b.chat) return;
  auto key = chat::DialogKey::of(open->group, *own, peer);
  auto rows = b.chat->dialog_rows(key, SIZE_MAX);
  if (message_index >= rows.size()) return;
  const auto& row = rows[message_index];
  if (row.sender == *own) return;
  auto txn = b.chat->acknowledge_priority(key, row.id);
  if (!txn) return;
  if (b.persist.data_dir && b.persist.usable.load()) mark_dirty(b, open->group);
  send_priority_ack(b, open->group, peer, *txn);
}

void send_priority_ack(TalvirBridge& b, const GroupId& group, const ParticipantId& peer, uint64_t client_txn_id) {
  auto base = b.net_auth.relay_base_url();
  if (!base) return;
  Bytes frame = messaging::encode_priority_ack({group, client_txn_id});
  if (auto mailbox = lookup_member_mailbox(b, group, peer)) {
    // A lost acknowledgement is not sent again; the row stays acknowledged.
    // An expired token alone is renewed, as for messages.
    (void)post_frame(b, *base, *mailbox, frame);
  }
}

void send_channel_priority(TalvirBridge& b, std::string text) {
  std::string trimmed(trim_white_space(text));
  if (trimmed.empty()) return;
  auto open = state::open_dialog(b.dialog);
  if (!open || open->slot == 0) return;
  auto rec = entity_record(b, open->group);
  if (!rec || rec->kind != EntityKind::ChannelPlusOne) return;
  auto members = current_members(b, open->group);
  if (open->slot > members.size()) return;
  ParticipantId peer = members[open->slot - 1];
  auto own = state::local_device_pid(b.local_device, open->group);
  if (own && *own == peer) return;
  uint64_t now = now_unix_secs(b);
  if (!own) return;
  bool blocked =
      b.blocks.with([&](state::BlockMap& m) { return state::priority_block_active(m, open->group, *own, now); });
  if (blocked) return;
  clear_unsaved_send_error(b);
  if (!send_priority_message(b, open->group, peer, trimmed)) {
    // The page may already have emptied the draft; the text goes back into it.
    state::store_dialog_draft(b.dialog, open->group, open->slot, std::move(trimmed));
    return;
  }
  state::clear_dialog_draft(b.dialog, open->group, open->slot);
}

}  // namespace talvir::core
