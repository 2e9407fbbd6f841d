#include "core/bridge/view.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "chat/store.h"
#include "core/bridge/bridge.h"
#include "core/bridge/queries.h"
#include "i18n/i18n.h"

namespace talvir::core {
namespace {

using state::EntityKind;
using state::EntityRole;
using state::Screen;

uint64_t wall_secs_now(const TalvirBridge& b) {
  int64_t s = b.clock().wall_secs();
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

uint32_t add_saturating(uint32_t sum, uint64_t count) {
  const uint64_t max = std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(std::min<uint64_t>(max, uint64_t{sum} + std::min(count, max)));
}

std::vector<ParticipantId> roster_of(TalvirBridge& b, const GroupId& group) {
  return b.mls->with([&](mls::MlsEngine& e) { return e.group_members(group); });
}

std::optional<size_t> position_of(const std::vector<ParticipantId>& members, const ParticipantId& pid) {
  auto it = std::find(members.begin(), members.end(), pid);
  if (it == members.end()) return std::nullopt;
  return static_cast<size_t>(it - members.begin());
}

struct ActiveKind {
  EntityKind kind;
  EntityRole role;
};

Screen effective_screen(Screen stored, const std::optional<ActiveKind>& active) {
  if (active && active->kind == EntityKind::Group && stored == Screen::ChannelChat)
    return active->role == EntityRole::Owner ? Screen::GroupFeedOwner : Screen::GroupFeedMember;
  if (!active && (stored == Screen::GroupFeedOwner || stored == Screen::GroupFeedMember || stored == Screen::Chat ||
                  stored == Screen::ChannelChat))
    return Screen::Main;
  if (active && active->kind == EntityKind::ChannelPlusOne &&
      (stored == Screen::GroupFeedOwner || stored == Screen::GroupFeedMember))
    return Screen::ChannelChat;
  return stored;
}

void priority_fields(TalvirBridge& b, const GroupId& active, ViewState& v) {
  std::vector<ParticipantId> selection;
  b.priority.with([&](state::PriorityState& s) {
    selection = state::priority_selection(s, active);
    auto draft = state::compose_draft(s, active);
    if (draft && !draft->empty()) v.priority_draft = std::move(draft);
  });

  auto members = roster_of(b, active);
  for (const ParticipantId& pid : selection) {
    auto p = position_of(members, pid);
    if (!p || *p >= 255) continue;
    v.priority_selected_slots.push_back(static_cast<uint8_t>(*p + 1));
  }
  std::sort(v.priority_selected_slots.begin(), v.priority_selected_slots.end());
  v.priority_all_active = members.size() >= 2 && v.priority_selected_slots.size() == members.size() - 1;

  uint32_t count = 0;
  std::vector<std::pair<ParticipantId, ParticipantId>> pairs;
  b.priority.with([&](state::PriorityState& s) {
    const uint64_t now = wall_secs_now(b);
    state::prune_priority_monitor(s, now);
    count = state::priority_monitor_count(s, active, now);
    pairs = state::priority_monitor_pairs(s, active, now);
  });
  v.priority_count = static_cast<uint8_t>(std::min<uint32_t>(count, 255));

  members = roster_of(b, active);
  std::map<uint32_t, std::set<uint32_t>> rows;
  for (const auto& [sender, recipient] : pairs) {
    auto ps = position_of(members, sender);
    auto pr = position_of(members, recipient);
    if (!ps || !pr) continue;
    rows[static_cast<uint32_t>(*ps + 1)].insert(static_cast<uint32_t>(*pr + 1));
  }
  v.priority_monitor_rows.reserve(rows.size());
  for (auto& [sender, recipients] : rows)
    v.priority_monitor_rows.push_back(
        PriorityMonitorRow{sender, std::vector<uint32_t>(recipients.begin(), recipients.end())});
}

void copy_interface_flags(const state::UiState& ui, ViewState& v) {
  v.menu_open = ui.menu_open;
  v.consent_given = ui.consent_given;
  v.settings_delete_key_enabled = ui.delete_key_enabled;
  v.settings_screen_protection_disabled = ui.screen_protection_disabled;
  v.chat_selection_confirming = ui.chat_selection_confirming;
  v.create_group_lifetime = ui.create_group_lifetime;
  v.create_group_size = ui.create_group_size;
}

void fill_entity_counts(TalvirBridge& b, ViewState& v) {
  const state::EntityCounts counts = state::registry_counts(b.registry);
  v.groups_count = counts.groups;
  v.membership_count = counts.memberships;
  v.channels_count = counts.channels;
}

// The three lists, and from the same walk the active entity's list, position
// and kind: an id sits in one list only.
std::optional<ActiveKind> fill_entity_lists(TalvirBridge& b, const std::optional<GroupId>& active, ViewState& v) {
  std::optional<ActiveKind> active_kind;
  auto ordered = b.registry.ordered.lock();
  auto entities = b.registry.entities.lock();
  std::map<GroupId, chat::UnreadFlags> flags;
  if (b.chat) flags = b.chat->unread_flags_by_group();
  uint32_t numbers[3] = {0, 0, 0};
  for (const GroupId& id : *ordered) {
    auto it = entities->find(id);
    if (it == entities->end()) continue;
    const state::EntityRecord& rec = it->second;
    chat::UnreadFlags f;
    if (auto fi = flags.find(id); fi != flags.end()) f = fi->second;
    const EntityList list = state::entity_list_of(rec);
    uint32_t& n = numbers[code_of(list)];
    ++n;
    std::vector<std::string>* names = nullptr;
    std::vector<bool>* regular = nullptr;
    std::vector<bool>* priority = nullptr;
    const char* fallback = nullptr;
    switch (list) {
      case EntityList::Groups:
        names = &v.groups_list, regular = &v.groups_regular_unread, priority = &v.groups_priority_unread;
        fallback = "Group #{}";
        break;
      case EntityList::Membership:
        names = &v.membership_list, regular = &v.membership_regular_unread, priority = &v.membership_priority_unread;
        fallback = "Membership #{}";
        break;
      case EntityList::Channels:
        names = &v.channels_list, regular = &v.channels_regular_unread, priority = &v.channels_priority_unread;
        fallback = "Channel #{}";
        break;
    }
    std::string name = rec.name ? *rec.name : fmt::format(fmt::runtime(fallback), n);
    if (active && id == *active) {
      v.active_group_name = name;
      active_kind = ActiveKind{rec.kind, rec.my_role};
      v.active_list = list;
      v.active_index = n - 1;
    }
    names->push_back(std::move(name));
    regular->push_back(f.plain);
    priority->push_back(f.priority);
  }
  return active_kind;
}

void fill_notify_flags(ViewState& v) {
  auto any = [](const std::vector<bool>& xs) { return std::find(xs.begin(), xs.end(), true) != xs.end(); };
  v.notify_groups_regular = any(v.groups_regular_unread);
  v.notify_groups_priority = any(v.groups_priority_unread);
  v.notify_membership_regular = any(v.membership_regular_unread);
  v.notify_membership_priority = any(v.membership_priority_unread);
  v.notify_channels_regular = any(v.channels_regular_unread);
  v.notify_channels_priority = any(v.channels_priority_unread);
  v.notify_global_regular = v.notify_groups_regular || v.notify_membership_regular || v.notify_channels_regular;
  v.notify_global_priority = v.notify_groups_priority || v.notify_membership_priority || v.notify_channels_priority;
}

// Over every registered entity of any kind.
void fill_unread_totals(TalvirBridge& b, ViewState& v) {
  if (!b.chat) return;
  const auto unread = b.chat->unread_counts_by_group();
  auto ordered = b.registry.ordered.lock();
  auto entities = b.registry.entities.lock();
  for (const GroupId& id : *ordered) {
    if (!entities->contains(id)) continue;
    auto it = unread.find(id);
    if (it == unread.end()) continue;
    v.unread_regular_total = add_saturating(v.unread_regular_total, it->second.plain);
    v.unread_priority_total = add_saturating(v.unread_priority_total, it->second.priority);
  }
}

void fill_received_totals(TalvirBridge& b, ViewState& v) {
  if (!b.chat) return;
  const chat::KindCounts received = b.chat->received_totals();
  v.received_regular_total = received.plain;
  v.received_priority_total = received.priority;
}

void fill_dialog_fields(TalvirBridge& b, const std::optional<state::OpenDialog>& dialog, ViewState& v) {
  if (!dialog) return;
  v.dialog_peer_slot = dialog->slot;
  const bool is_group = b.registry.entities.with([&](state::EntityMap& m) {
    auto it = m.find(dialog->group);
    return it != m.end() && it->second.kind == EntityKind::Group;
  });
  v.can_create_channel_here = is_group && !state::is_channel_birth(b.channel_birth, dialog->group);
  v.dialog_peer_name = dialog_peer_name(b, dialog);
}

void fill_unreadable_flags(TalvirBridge& b, const std::optional<GroupId>& active, ViewState& v) {
  if (!active) return;
  v.chat_history_unreadable =
      b.persist.unreadable_history.with([&](std::set<GroupId>& s) { return s.count(*active) > 0; });
  v.group_unreadable = b.persist.unreadable_groups.with([&](std::set<GroupId>& s) { return s.count(*active) > 0; });
}

// Against a fresh copy of the active entity.
void fill_restriction_flags(TalvirBridge& b, ViewState& v) {
  const std::optional<GroupId> now_active = *b.active_entity.lock();
  if (!now_active) return;
  auto target = participant_block_state(b, *now_active);
  if (!target) return;
  b.blocks.with([&](state::BlockMap& m) {
    auto it = m.find(state::MemberKey{*now_active, *target});
    if (it == m.end()) return;
    v.restriction_block_plain = it->second.plain;
    v.restriction_block_priority = it->second.priority;
    v.restriction_block_for_me = it->second.for_me;
    v.restriction_block_for_all = it->second.for_all;
  });
}

// After the screen and the priority selection, which it reads from `v`.
void fill_overlay(const state::UiState& ui, ViewState& v) {
  const bool feed = v.screen == Screen::GroupFeedOwner || v.screen == Screen::GroupFeedMember;
  if (feed && !v.priority_selected_slots.empty() && ui.overlay == state::Overlay::None)
    v.overlay = ViewOverlay::PrioritySend;
  else
    v.overlay = view_overlay_of(ui.overlay);
  if (ui.previous_overlay) v.previous_overlay = view_overlay_of(*ui.previous_overlay);
}

void copy_locale_and_inputs(TalvirBridge& b, const state::UiState& ui, ViewState& v) {
  v.locale = std::string(i18n::locale_tag(ui.locale));
  v.create_group_name = ui.create_group_name;
  v.invite_code = ui.invite_code;
  v.chat_expanded = ui.chat_expanded;
  v.chat_selection = ui.chat_selection;
  v.join_kind = state::join_kind(b.join);
}

// Toward the open dialog's peer; slot 0 counts as slot 1.
void fill_chat_block(TalvirBridge& b, const std::optional<state::OpenDialog>& dialog, ViewState& v) {
  if (!dialog) return;
  auto members = roster_of(b, dialog->group);
  const size_t pos = dialog->slot == 0 ? 0 : dialog->slot - 1;
  auto local = state::local_device_pid(b.local_device, dialog->group);
  if (pos < members.size() && local) {
    v.chat_block_remaining_secs = b.blocks.with([&](state::BlockMap& m) {
      return state::block_remaining_secs(m, dialog->group, *local, members[pos], state::BlockKind::Plain,
                                         wall_secs_now(b));
    });
  }
}

// The user's own priority block, for everyone.
void fill_priority_block(TalvirBridge& b, const std::optional<GroupId>& active, ViewState& v) {
  if (!active) return;
  auto local = state::local_device_pid(b.local_device, *active);
  if (!local) return;
  b.blocks.with([&](state::BlockMap& m) {
    auto it = m.find(state::MemberKey{*active, *local});
    if (it == m.end()) return;
    const state::BlockEntry& e = it->second;
    const uint64_t now = wall_secs_now(b);
    if (e.for_all && e.priority && e.expires_at && *e.expires_at > now)
      v.priority_block_remaining_secs = *e.expires_at - now;
  });
}

void fill_status(TalvirBridge& b, ViewState& v) {
  v.termination_delivery_failed = state::termination_delivery_failed(b.status);
  // The join first: a join reads as ended only once its error is set, so a
  // view that shows it ended shows its error too.
  v.join_in_progress = state::join_in_progress(b.join);
  if (LastError e = state::last_error(b.status); e != LastError::None) v.last_error = e;
  v.persistence_active = persistence_active(b);
  if (OfflineNotice n = state::offline_notice(b.status); n != OfflineNotice::None) v.offline_notice = n;
  v.connection = b.conn.status(b.clock().mono());
}

}  // namespace

bool persistence_active(const TalvirBridge& b) {
  return b.persist.opened.load(std::memory_order_acquire) && b.persist.usable.load(std::memory_order_acquire);
}

ViewState build_view_state(TalvirBridge& b) {
  ViewState v;
  // The interface block is read once, as one piece.
  const state::UiState ui = read_ui(b);
  copy_interface_flags(ui, v);
  const std::optional<GroupId> active = *b.active_entity.lock();
  fill_entity_counts(b, v);
  const std::optional<ActiveKind> active_kind = fill_entity_lists(b, active, v);
  fill_notify_flags(v);
  fill_unread_totals(b, v);
  fill_received_totals(b, v);
  const std::optional<state::OpenDialog> dialog = state::open_dialog(b.dialog);
  fill_dialog_fields(b, dialog, v);
  fill_unreadable_flags(b, active, v);
  // The stored screen stays as it is.
  v.screen = effective_screen(ui.screen, active_kind);
  if (active) priority_fields(b, *active, v);
  fill_restriction_flags(b, v);
  fill_overlay(ui, v);
  if (active) v.owner_restriction_slot = state::owner_restriction_slot(b.pending, *active);
  copy_locale_and_inputs(b, ui, v);
  fill_chat_block(b, dialog, v);
  fill_priority_block(b, active, v);
  if (dialog) v.dialog_draft = state::dialog_draft(b.dialog, dialog->group, dialog->slot);
  fill_status(b, v);
  return v;
}

}  // namespace talvir::core
