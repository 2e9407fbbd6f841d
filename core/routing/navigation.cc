// Navigation: opening entities, dialogs and the participant overlays, and the
// clean-up of going back. Each lock is taken and released before the next, so
// a later step sees whatever an earlier step's state has become meanwhile.
#include "core/bridge/bridge.h"
#include "core/bridge/queries.h"
#include "core/bridge/shared.h"
#include "core/lifecycle/handlers.h"
#include "core/routing/handlers.h"

namespace talvir::core {

using state::EntityKind;
using state::EntityRole;
using state::Overlay;
using state::Screen;

namespace {

// The first participant row of the active entity with that slot.
std::optional<records::ParticipantDTO> strip_row(TalvirBridge& b, uint8_t slot) {
  for (auto& r : participants_of_active_entity(b))
    if (r.slot_index == slot) return r;
  return std::nullopt;
}

void enter_chat(TalvirBridge& b) {
  auto ui = b.ui.lock();
  ui->previous_screen = ui->screen;
  ui->screen = Screen::Chat;
  ui->overlay = Overlay::None;
  ui->previous_overlay = std::nullopt;
}

// The dialog is set before the screen, so whoever sees the new Chat screen already finds this
// dialog open.
void open_slot_dialog(TalvirBridge& b, const GroupId& group, uint8_t slot) {
  state::set_open_dialog(b.dialog, group, slot);
  enter_chat(b);
}

}  // namespace

void select_entity_by_index(TalvirBridge& b, EntityList list, uint32_t index) {
  auto id = state::entity_at(b.registry, list, index);
  if (!id) return;
  // The invite code is retired and the participant targets are cleared before the record is looked
  // up, so both happen even when the record turns out to be gone and the screen stays as it is.
  retire_invite_code(b);
  state::clear_participant_targets(b.pending);
  auto rec = entity_record(b, *id);
  if (!rec) return;
  const bool channel = rec->kind == EntityKind::ChannelPlusOne;
  const Screen target = channel                             ? Screen::ChannelChat
                        : rec->my_role == EntityRole::Owner ? Screen::GroupFeedOwner
                                                            : Screen::GroupFeedMember;
  *b.active_entity.lock() = *id;
  {
    auto ui = b.ui.lock();
    ui->previous_screen = ui->screen;
    ui->screen = target;
    ui->menu_open = false;
    ui->overlay = Overlay::None;
    ui->previous_overlay = std::nullopt;
    ui->invite_code = std::nullopt;
  }
  if (!channel) return;
  // A channel opens straight into its dialog with the first participant who isn't the user. With
  // no such row the open dialog is left as it was.
  for (const auto& r : participants_of_active_entity(b)) {
    if (r.is_self) continue;
    state::set_open_dialog(b.dialog, *id, r.slot_index);
    return;
  }
}

void open_channel_block(TalvirBridge& b, uint32_t index) {
  // Selection comes first because it resets the overlay to None, which would undo a mute view
  // shown before it.
  select_entity_by_index(b, EntityList::Channels, index);
  auto id = *b.active_entity.lock();
  if (!id) return;
  auto rec = entity_record(b, *id);
  if (rec && rec->kind == EntityKind::ChannelPlusOne) apply_ui_event(b, state::ui::ShowPersonalMute{});
}

void tap_note(TalvirBridge& b, uint8_t slot) {
  if (slot == 0) return;
  auto id = *b.active_entity.lock();
  if (!id) return;
  open_slot_dialog(b, *id, slot);
}

void tap_participant(TalvirBridge& b, uint8_t slot) {
  if (slot == 0) return;
  auto id = *b.active_entity.lock();
  if (!id) return;
  auto row = strip_row(b, slot);
  // A slot with no row passes too; only a row known to be the user's own stops the dialog from
  // opening.
  if (row && row->is_self) return;
  open_slot_dialog(b, *id, slot);
}

void long_tap_self_slot(TalvirBridge& b, uint8_t slot, SlotZone zone) {
  state::UiEvent event;
  switch (zone) {
    case SlotZone::Name: event = state::ui::ShowSelfProfileEdit{}; break;
    case SlotZone::Avatar: event = state::ui::ShowSelfAvatarEdit{}; break;
    case SlotZone::Other: return;
  }
  auto row = strip_row(b, slot);
  if (!row || !row->is_self) return;
  apply_ui_event(b, event);
}

// For a channel this asks about removal or leaving, whichever nonzero slot was tapped. In a group
// a member is offered a personal mute; otherwise the restriction target is stored and false is
// returned, so the router's interface event follows.
bool long_tap_participant(TalvirBridge& b, uint8_t slot) {
  // Slot 0 names nobody.
  if (slot == 0) return true;
  auto id = *b.active_entity.lock();
  if (id) {
    auto rec = entity_record(b, *id);
    if (rec && rec->kind == EntityKind::ChannelPlusOne) {
      state::set_removal_target(b.pending, EntityList::Channels, *id);
      if (rec->my_role == EntityRole::Owner)
        apply_ui_event(b, state::ui::AskRemoveChannel{});
      else
        apply_ui_event(b, state::ui::AskLeaveChannel{});
      return true;
    }
  }
  id = *b.active_entity.lock();
  if (!id) return false;
  auto rec = entity_record(b, *id);
  if (!rec) return false;
  if (rec->my_role == EntityRole::Member) {
    // A member restricts others for themselves only; slot 1 is the creator.
    if (slot == 1 || slot > current_members(b, *id).size()) return true;
    // With five members only slots 2 to 5 get here; slots 1 and 6 are swallowed above with no
    // overlay.
    state::set_personal_mute_target(b.pending, *id, slot);
    apply_ui_event(b, state::ui::ShowPersonalMute{});
    return true;
  }
  if (slot < 2) return false;
  // A slot past the last member is answered with true, so no restriction overlay opens for
  // somebody who isn't there.
  if (slot > current_members(b, *id).size()) return true;
  state::set_owner_restriction_target(b.pending, *id, slot);
  return false;
}

// Cleans up state only; the interface event that follows in the router makes the visible step
// back, so the overlay read here is still the one being closed.
void navigate_back(TalvirBridge& b) {
  retire_invite_code(b);
  prune_pending_channels(b);
  Overlay overlay = read_ui(b).overlay;
  // The removal target goes only when one of its confirmation overlays is being closed; the
  // targets below are cleared on every step back.
  if (overlay == Overlay::RemoveGroupConfirm || overlay == Overlay::RemoveChannelConfirm ||
      overlay == Overlay::LeaveChannelConfirm)
    state::clear_removal_target(b.pending);
  state::clear_participant_removal(b.pending);
  state::clear_leave_target(b.pending);
  state::clear_channel_origin(b.channel_birth);
  state::set_termination_delivery_failed(b.status, false);
  set_last_error(b, LastError::None);
}

}  // namespace talvir::core
