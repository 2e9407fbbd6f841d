// Group settings, the own nickname and avatar, the dialog draft and the
// voice-call request. No lock is held while anything is sent.
#include <fmt/format.h>

#include <limits>
#include <string>

#include "base/diag.h"
#include "base/hex.h"
#include "core/bridge/bridge.h"
#include "core/bridge/messaging/relay_frames.h"
#include "core/bridge/persist.h"
#include "core/bridge/queries.h"
#include "core/bridge/shared.h"
#include "core/bridge/state/display_name.h"
#include "core/chat/handlers.h"
#include "core/routing/handlers.h"
#include "failure_event/trace.h"
#include "i18n/i18n.h"

namespace talvir::core {

using state::EntityKind;
using state::EntityRole;
using state::Screen;

namespace {

// A clock before the epoch gives the default time, because the unsigned seconds cannot hold a
// negative count. Otherwise the milliseconds split into seconds and nanoseconds: 1500 ms becomes 1
// s and 500'000'000 ns.
state::UnixTime wall_now(TalvirBridge& b) {
  int64_t ms = b.clock().wall_ms();
  if (ms < 0) return {};
  return state::UnixTime{static_cast<uint64_t>(ms / 1000), static_cast<uint32_t>((ms % 1000) * 1'000'000)};
}

// Returns void, so a guard can log its reason and leave in one return statement.
void call_skip(std::string_view reason) { diag::emit("", fmt::format("TALVIR_CALL tap_voice_call skip={}", reason)); }

}  // namespace

// Fills the same form fields that save_group_settings reads back. Without an active entity or its
// record, or for a ChannelPlusOne, the interface stays as it was. The role is not checked here but
// at the save.
void open_group_settings(TalvirBridge& b) {
  // The id is copied out and the lock ends with this statement, so the calls below run without it.
  auto id = *b.active_entity.lock();
  if (!id) return;
  auto rec = entity_record(b, *id);
  if (!rec || rec->kind == EntityKind::ChannelPlusOne) return;
  // Held to the end of the function, so no reader sees the new fields with the old screen.
  auto ui = b.ui.lock();
  ui->create_group_name = rec->name.value_or("");
  ui->create_group_size = rec->size_limit;
  ui->create_group_lifetime = rec->lifetime;
  *ui = state::reduce_ui_state(std::move(*ui), state::ui::OpenEditGroup{});
}

// Stores the form in the record, stamps a new version, adjusts the expiry, moves the interface on
// and then sends. Each step takes its own lock and lets it go before the next.
void save_group_settings(TalvirBridge& b) {
  auto id = *b.active_entity.lock();
  if (!id) return;
  auto rec = entity_record(b, *id);
  if (!rec || rec->kind != EntityKind::Group || rec->my_role != EntityRole::Owner) return;
  std::string name;
  uint8_t size = 0;
  Lifetime lifetime = Lifetime::Unlimited;
  {
    auto ui = b.ui.lock();
    name = ui->create_group_name;
    size = ui->create_group_size;
    lifetime = ui->create_group_lifetime;
  }
  // Counted before the entity map is locked. With five members and a form size of 2 the limit
  // becomes 5; the cap of 255 keeps the count within uint8_t.
  const size_t members = current_members(b, *id).size();
  // The group may have gone meanwhile; then nothing is saved.
  std::optional<bool> lifetime_changed = b.registry.entities.with([&](state::EntityMap& m) -> std::optional<bool> {
    auto it = m.find(*id);
    if (it == m.end()) return std::nullopt;
    // Compared before the record is overwritten below; the expiry step depends on the answer.
    bool changed = it->second.lifetime != lifetime;
    it->second.name = name.empty() ? std::nullopt : std::optional<std::string>(name);
    // Never fewer slots than members.
    it->second.size_limit = static_cast<uint8_t>(std::max<size_t>(size, std::min<size_t>(members, 255)));
    it->second.lifetime = lifetime;
    return changed;
  });
  if (!lifetime_changed) return;
  const state::UnixTime now = wall_now(b);
  // A group without a stamp gets one here, so its first save carries version 1.
  b.registry.meta_lww.with([&](std::map<GroupId, state::MetaLww>& m) {
    auto& stamp = m[*id];
    // Stays at the maximum instead of wrapping to 0, which would lose against every earlier
    // version.
    if (stamp.version != std::numeric_limits<uint64_t>::max()) ++stamp.version;
    stamp.updated_unix = now.secs;
    // Marked before the send, so settings that reach nobody stay owed.
    stamp.dirty = true;
  });
  // A save that leaves the lifetime alone must not restart the countdown, or a mere rename would
  // prolong the group.
  if (*lifetime_changed) {
    b.registry.expires_at.with([&](std::map<GroupId, state::UnixTime>& m) {
      // A lifetime without an end, such as Unlimited, yields no expiry and removes the old entry.
      if (auto exp = state::expiry_after(now, lifetime))
        m[*id] = *exp;
      else
        m.erase(*id);
    });
  }
  apply_ui_event(b, state::ui::ShowSavedGroup{});
  // The broadcast clears the dirty mark itself, only for the stamp it sent.
  (void)send_group_settings(b, *id);
}

// A missing nickname clears the current one. An invalid name is reported before the own id is
// looked up; an unknown entity or own id returns without touching the last error.
void set_own_nickname(TalvirBridge& b, EntityList list, uint32_t index, std::optional<std::string> nickname) {
  auto id = state::entity_at(b.registry, list, index);
  if (!id) return;
  auto cleaned = state::validate_display_name(nickname ? std::optional<std::string_view>(*nickname) : std::nullopt);
  if (!cleaned.ok()) {
    set_last_error(b, LastError::InvalidNickname);
    return;
  }
  auto own = state::local_device_pid(b.local_device, *id);
  if (!own) return;
  b.nicknames.with([&](state::NicknameMap& m) { state::bump_own_nickname(m, *id, *own, std::move(cleaned.value())); });
  set_last_error(b, LastError::None);
  {
    auto ui = b.ui.lock();
    // Closes the profile editor after a valid name; after an invalid one it stays open for
    // correction, and other overlays are left alone.
    if (ui->overlay == state::Overlay::SelfProfileEdit)
      *ui = state::reduce_ui_state(std::move(*ui), state::ui::CloseAllOverlays{});
  }
  announce_own_nickname(b, *id);
}

void set_own_avatar(TalvirBridge& b, Bytes image) {
  auto id = *b.active_entity.lock();
  if (!id) return;
  auto own = state::local_device_pid(b.local_device, *id);
  if (!own) return;
  auto bump =
      b.avatars.with([&](state::AvatarMap& m) { return state::bump_own_avatar(m, *id, *own, std::move(image)); });
  // A refused image, such as an empty or oversized one, is neither persisted nor announced.
  if (!bump.stored) return;
  if (b.running.load()) (void)persist_snapshot_locked(b);
  announce_own_avatar(b, *id);
}

void set_dialog_draft(TalvirBridge& b, std::string text) {
  auto open = state::open_dialog(b.dialog);
  if (!open) return;
  if (text.empty())
    state::clear_dialog_draft(b.dialog, open->group, open->slot);
  else
    state::store_dialog_draft(b.dialog, open->group, open->slot, std::move(text));
}

// Checks the preconditions in a fixed order, logs the first that fails, and otherwise queues a
// request for the call side to pick up.
void tap_voice_call(TalvirBridge& b) {
  if (!b.calls_enabled.load()) return call_skip("not_attached");
  auto open = state::open_dialog(b.dialog);
  if (!open) return call_skip("no_open_dialog");
  Screen screen = read_ui(b).screen;
  // Slots count from 1, so slot 0 must be refused before the subtraction below: slot 3 reads
  // members[2].
  if ((screen != Screen::Chat && screen != Screen::ChannelChat) || open->slot == 0)
    return call_skip("bad_screen_or_slot");
  auto members = current_members(b, open->group);
  if (open->slot > members.size()) return call_skip("no_peer_pid");
  ParticipantId peer = members[open->slot - 1];
  auto own = state::local_device_pid(b.local_device, open->group);
  if (!own) return call_skip("no_local_pid");
  if (*own == peer) return call_skip("peer_is_self");
  auto name = dialog_peer_name(b, open);
  if (!name) return call_skip("no_peer_name");
  auto scope = call::new_call_scope(open->group, *own, peer);
  b.calls.queue_call_event(call::TapRequest{std::move(*name), failure_event::current_op_id(), std::move(scope)});
  diag::emit("", fmt::format("TALVIR_CALL tap_voice_call queued slot={}", open->slot));
}

}  // namespace talvir::core
