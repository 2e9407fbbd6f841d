// Each step takes one lock and lets it go before the next, and the engine
// lock never spans a step that takes another: other threads may see a group
// half erased, never a lock order turned round.
#include "core/lifecycle/cascade.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "chat/log.h"
#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/mailboxes.h"
#include "core/bridge/persist.h"
#include "core/bridge/shared.h"
#include "core/lifecycle/handlers.h"
#include "data_erase/fsutil.h"
#include "parcel/owner.h"
#include "qr/invite_code.h"

namespace talvir::core {
namespace fsys = std::filesystem;

namespace {

// The group's chat files, removed without following a link out of the data
// folder.
void remove_group_chat_files(TalvirBridge& b, const GroupId& group) {
  // Nothing is removed unless the store is open and usable. canonical fails on a missing folder
  // and resolves links in the folder's own path, so the paths below start from a link-free root.
  if (!b.persist.opened.load() || !persistence_usable(b.persist) || !b.persist.data_dir) return;
  std::error_code ec;
  const fsys::path root = fsys::canonical(*b.persist.data_dir, ec);
  if (ec) return;
  (void)data_erase::remove_tree_nofollow(root, chat::chat_log_dir(root, group));
  (void)data_erase::remove_tree_nofollow(root, chat::legacy_feed_path(root, group));
}

}  // namespace

// The device's own participant id goes last, because finding its mailbox depends on it. Results of
// the store purges are dropped, so a failed one does not stop the rest.
void cascade_registry(TalvirBridge& b, const GroupId& group) {
  b.registry.entities.with([&](state::EntityMap& m) { m.erase(group); });
  b.wake.remove_cell(group);
  ring_wake(b);
  b.registry.ordered.with([&](std::vector<GroupId>& o) { std::erase(o, group); });
  b.registry.expires_at.with([&](auto& m) { m.erase(group); });
  b.registry.meta_lww.with([&](auto& m) { m.erase(group); });
  // While online this sends the relay a request for each code, so it can take time; no lock is
  // held around it.
  retire_entity_codes(b, group);
  state::clear_removal_target_if(b.pending, group);
  state::clear_participant_removal_if(b.pending, group);
  state::clear_leave_target_if(b.pending, group);
  state::drop_acks_for(b.pending, group);
  state::close_dialog_if(b.dialog, group);
  state::drop_dialog_drafts_of(b.dialog, group);
  b.priority.with([&](state::PriorityState& s) {
    state::clear_priority_compose(s, group);
    s.monitor.erase(group);
  });
  auto of_group = [&](const auto& kv) { return kv.first.first == group; };
  b.blocks.with([&](state::BlockMap& m) { std::erase_if(m, of_group); });
  b.nicknames.with([&](state::NicknameMap& m) { std::erase_if(m, of_group); });
  b.avatars.with([&](state::AvatarMap& m) { std::erase_if(m, of_group); });
  // Compared and cleared under one lock, so a switch to another group made meanwhile is not
  // undone.
  bool was_active = b.active_entity.with([&](std::optional<GroupId>& a) {
    if (a != group) return false;
    a.reset();
    return true;
  });
  if (was_active) state::clear_participant_targets(b.pending);
  if (b.chat) (void)b.chat->purge_group(group);
  remove_group_chat_files(b, group);
  if (b.parcels) (void)b.parcels->purge_group_parcels(group);
  state::drop_group_transfers(b.pending, group);
  persist_forget_group(b.persist, group);
  state::forget_channel_births(b.channel_birth, group);
  // A reserved channel's code is filed under the channel's own id, so retire_entity_codes for the
  // group did not reach it; this does.
  abandon_channel_birth(b, group);
  if (auto own = state::local_device_pid(b.local_device, group))
    if (auto mailbox = lookup_member_mailbox(b, group, *own)) b.net_auth.forget_token(*mailbox);
  state::clear_channel_origin_if(b.channel_birth, group);
  state::local_device_remove(b.local_device, group);
}

// Deleting the group from the engine is the turning point: before it, a failure takes back any
// queued revocation and returns false; after it, the erasure runs to the end.
bool try_cascade_terminated_entity(TalvirBridge& b, const GroupId& group) {
  auto revocation = b.mls->with([&](mls::MlsEngine& e) { return e.contour_mailbox_revocation(group); });
  if (!revocation) return false;
  // The mailbox's own handle is needed after the group's keys are gone, so
  // its revocation is queued first and held until the group is absent.
  const net::MailboxRevocation rev{revocation->mailbox, revocation->public_key, revocation->signature};
  b.net_auth.requeue_revocation(rev, group);
  // The snapshot stores the held revocation before the keys go, so a stop between the two does not
  // lose it. A core that is not running skips the write and goes on.
  if (core_running(b) && !persist_snapshot_locked(b)) {
    b.net_auth.drop_revocations_for_group(group);
    return false;
  }
  auto reply = b.mls->with([&](mls::MlsEngine& e) { return e.run_command(mls::DeleteGroup{group}); });
  if (!std::holds_alternative<mls::GroupDeleted>(reply)) {
    b.net_auth.drop_revocations_for_group(group);
    // The snapshot written above still holds the revocation just dropped, so a new one replaces
    // it.
    if (core_running(b)) (void)persist_snapshot_locked(b);
    return false;
  }
  b.net_auth.release_revocations_for_group(group);
  b.calls.queue_scope_destroyed(group, std::nullopt);
  (void)b.mls->with([&](mls::MlsEngine& e) { return e.purge_durable(group); });
  cascade_registry(b, group);
  // Kept out of cascade_registry, so leaving, which runs only that, does not lose its queued
  // entries here.
  b.registry.pending_membership_outbox.with([&](std::vector<state::PendingTermination>& q) {
    std::erase_if(q, [&](const auto& t) { return t.gid == group; });
  });
  // Asked after cascade_registry has retired the group's codes: a shown code of this group is no
  // longer live and is cleared, while another group's live code stays.
  auto code = read_ui(b).invite_code;
  bool keep = code && qr::validate_invite_code(*code) && b.invite_codes.has_invite_code(*code);
  b.ui.with([&](state::UiState& ui) {
    ui.previous_screen.reset();
    if (!keep) ui.invite_code.reset();
  });
  return true;
}

void cascade_terminated_entity(TalvirBridge& b, const GroupId& group) { (void)try_cascade_terminated_entity(b, group); }

// members_before must be the list from before the change, in slot order; whoever is in it but not
// in current_members is erased. With [A, B, C] before and B gone, only i = 1 passes the check, and
// its slot is 2.
void cascade_ui(TalvirBridge& b, const GroupId& group, const std::vector<ParticipantId>& members_before) {
  if (!state::local_device_pid(b.local_device, group)) return;
  const auto current = current_members(b, group);
  for (size_t i = 0; i < members_before.size(); ++i) {
    const ParticipantId& p = members_before[i];
    auto own = state::local_device_pid(b.local_device, group);
    if ((own && p == *own) || std::find(current.begin(), current.end(), p) != current.end()) continue;
    b.calls.queue_scope_destroyed(group, p);
    // Read again because another thread may have erased the whole group meanwhile; without the own
    // id there is no dialog key to build.
    own = state::local_device_pid(b.local_device, group);
    if (!own) continue;
    const state::MemberKey key{group, p};
    b.blocks.with([&](state::BlockMap& m) { m.erase(key); });
    b.priority.with([&](state::PriorityState& s) { state::forget_priority_participant(s, group, p); });
    b.nicknames.with([&](state::NicknameMap& m) { m.erase(key); });
    b.avatars.with([&](state::AvatarMap& m) { m.erase(key); });
    if (b.chat) (void)b.chat->destroy_dialog(chat::DialogKey::of(group, *own, p));
    // Slots count from 1 and must fit a byte: index 0 is slot 1, and from index 254 on the slot
    // stays 255.
    const auto slot = static_cast<uint8_t>(std::min<size_t>(i + 1, 255));
    state::clear_dialog_draft(b.dialog, group, slot);
    state::close_dialog_if_slot(b.dialog, group, slot);
  }
}

}  // namespace talvir::core
