#include "core/bridge/view.h"

#include <gtest/gtest.h>

#include "core/routing/testing/view_fixture.h"

namespace talvir::core {
namespace view_test {

using state::EntityKind;
using state::EntityRole;
using state::Overlay;
using state::Screen;
using testing::gid;
using testing::pid;

class ViewTest : public ::testing::Test, public testing::ViewFixture {
 protected:
  void select(const GroupId& g, std::vector<ParticipantId> recipients) {
    b->priority.with([&](state::PriorityState& s) { s.recipients[g] = std::move(recipients); });
  }
  void monitor(const GroupId& g, const ParticipantId& from, const ParticipantId& to, uint64_t txn, uint64_t at) {
    b->priority.with([&](state::PriorityState& s) { state::record_monitor_event(s, g, from, to, txn, at); });
  }
  void block(const GroupId& g, const ParticipantId& p, state::BlockEntry e) {
    b->blocks.with([&](state::BlockMap& m) { m[{g, p}] = std::move(e); });
  }
};

TEST_F(ViewTest, EmptyCore) {
  ViewState v = build_view_state(core());
  EXPECT_EQ(v.groups_count + v.membership_count + v.channels_count, 0u);
  EXPECT_TRUE(v.groups_list.empty() && v.membership_list.empty() && v.channels_list.empty());
  EXPECT_TRUE(v.groups_regular_unread.empty() && v.channels_priority_unread.empty());
  EXPECT_FALSE(v.notify_global_regular || v.notify_global_priority);
  EXPECT_FALSE(v.active_list || v.active_index || v.active_group_name);
  EXPECT_EQ(v.locale, "en");
  EXPECT_EQ(v.screen, Screen::Main);
  EXPECT_EQ(v.overlay, ViewOverlay::None);
  EXPECT_FALSE(v.previous_overlay);
  EXPECT_FALSE(v.persistence_active);
}

// Numbers count named and unnamed entries alike; an id without a record gets
// no entry and shifts neither the numbers nor the active position.
TEST_F(ViewTest, EntityNumberingSkipsIdsWithoutRecords) {
  owned(gid(1));
  orphan(gid(9));
  owned(gid(2), "Alpha");
  joined(gid(3));
  owned(gid(4));
  channel(gid(5), "");
  channel(gid(6));
  activate(gid(4));
  ViewState v = build_view_state(core());
  EXPECT_EQ(v.groups_list, (std::vector<std::string>{"Group #1", "Alpha", "Group #3"}));
  EXPECT_EQ(v.membership_list, (std::vector<std::string>{"Membership #1"}));
  EXPECT_EQ(v.channels_list, (std::vector<std::string>{"", "Channel #2"}));
  EXPECT_EQ(v.groups_count, 3u);
  EXPECT_EQ(v.membership_count, 1u);
  EXPECT_EQ(v.channels_count, 2u);
  EXPECT_EQ(v.groups_regular_unread.size(), 3u);
  EXPECT_EQ(v.channels_priority_unread.size(), 2u);
  EXPECT_EQ(v.active_list, EntityList::Groups);
  EXPECT_EQ(v.active_index, 2u);
  EXPECT_EQ(v.active_group_name, "Group #3");
}

TEST_F(ViewTest, ActiveEntityOutsideTheRegistry) {
  owned(gid(1));
  activate(gid(7));
  set_screen(Screen::GroupFeedOwner);
  ViewState v = build_view_state(core());
  EXPECT_FALSE(v.active_list || v.active_index || v.active_group_name);
  EXPECT_EQ(v.screen, Screen::Main);
  EXPECT_EQ(read_ui(core()).screen, Screen::GroupFeedOwner);  // the stored screen stays
}

TEST_F(ViewTest, PriorityUnreadSetsOnlyPriorityFlags) {
  owned(gid(1));
  joined(gid(2));
  joined(gid(3));
  restore({row(gid(3), pid(2), pid(1), 1, "urgent", /*priority=*/true)});
  ViewState v = build_view_state(core());
  EXPECT_EQ(v.membership_priority_unread, (std::vector<bool>{false, true}));
  EXPECT_EQ(v.membership_regular_unread, (std::vector<bool>{false, false}));
  EXPECT_TRUE(v.notify_membership_priority);
  EXPECT_TRUE(v.notify_global_priority);
  EXPECT_FALSE(v.notify_groups_priority || v.notify_channels_priority);
  EXPECT_FALSE(v.notify_global_regular || v.notify_membership_regular);
  EXPECT_EQ(v.unread_priority_total, 1u);
  EXPECT_EQ(v.unread_regular_total, 0u);
}

TEST_F(ViewTest, UnreadTotalsCountRegisteredEntitiesOnly) {
  owned(gid(1));
  channel(gid(2));
  restore({row(gid(1), pid(2), pid(1), 1, "a"), row(gid(1), pid(2), pid(1), 2, "b"),
           row(gid(2), pid(2), pid(1), 3, "c", true), row(gid(8), pid(2), pid(1), 4, "unregistered"),
           row(gid(1), pid(2), pid(1), 5, "read", false, /*read=*/true)});
  ViewState v = build_view_state(core());
  EXPECT_EQ(v.unread_regular_total, 2u);
  EXPECT_EQ(v.unread_priority_total, 1u);
  EXPECT_EQ(v.channels_priority_unread, (std::vector<bool>{true}));
}

TEST_F(ViewTest, EffectiveScreen) {
  struct Case {
    std::optional<std::pair<EntityKind, EntityRole>> active;
    Screen stored;
    Screen want;
  };
  const auto owner = std::pair{EntityKind::Group, EntityRole::Owner};
  const auto member = std::pair{EntityKind::Group, EntityRole::Member};
  const auto chan = std::pair{EntityKind::ChannelPlusOne, EntityRole::Owner};
  const Case cases[] = {
      {member, Screen::ChannelChat, Screen::GroupFeedMember},
      {owner, Screen::ChannelChat, Screen::GroupFeedOwner},
      {chan, Screen::GroupFeedOwner, Screen::ChannelChat},
      {chan, Screen::GroupFeedMember, Screen::ChannelChat},
      {std::nullopt, Screen::Chat, Screen::Main},
      {std::nullopt, Screen::GroupFeedMember, Screen::Main},
      {std::nullopt, Screen::ChannelChat, Screen::Main},
      {std::nullopt, Screen::Settings, Screen::Settings},
      {owner, Screen::Chat, Screen::Chat},
      {chan, Screen::Chat, Screen::Chat},
  };
  uint8_t n = 0;
  for (const Case& c : cases) {
    ++n;
    if (c.active) add(gid(n), std::nullopt, c.active->first, c.active->second);
    activate(c.active ? std::optional(gid(n)) : std::nullopt);
    set_screen(c.stored);
    EXPECT_EQ(build_view_state(core()).screen, c.want) << "case " << int(n);
    EXPECT_EQ(read_ui(core()).screen, c.stored);
  }
}

TEST_F(ViewTest, PrioritySendOverlay) {
  owned(gid(1));
  roster(gid(1), {pid(1), pid(2), pid(3)}, pid(1));
  activate(gid(1));
  struct Case {
    Screen screen;
    Overlay overlay;
    bool selected;
    ViewOverlay want;
  };
  const Case cases[] = {
      {Screen::GroupFeedOwner, Overlay::None, true, ViewOverlay::PrioritySend},
      {Screen::GroupFeedOwner, Overlay::InviteCode, true, ViewOverlay::InviteCode},
      {Screen::GroupFeedOwner, Overlay::None, false, ViewOverlay::None},
      {Screen::Settings, Overlay::None, true, ViewOverlay::None},
      {Screen::GroupFeedOwner, Overlay::PersonalMute, true, ViewOverlay::PersonalMute},
      {Screen::Main, Overlay::NoNetwork, false, ViewOverlay::NoNetwork},
  };
  for (const Case& c : cases) {
    select(gid(1), c.selected ? std::vector{pid(2)} : std::vector<ParticipantId>{});
    set_screen(c.screen, c.overlay);
    EXPECT_EQ(build_view_state(core()).overlay, c.want) << int(c.overlay);
  }
  EXPECT_EQ(static_cast<int>(view_overlay_of(Overlay::PersonalMute)), 16);
  EXPECT_EQ(static_cast<int>(view_overlay_of(Overlay::PriorityList)), 14);
  b->ui.lock()->previous_overlay = Overlay::RemoveParticipantConfirm;
  EXPECT_EQ(build_view_state(core()).previous_overlay, ViewOverlay::RemoveParticipantConfirm);
  b->ui.lock()->previous_overlay = std::nullopt;
  EXPECT_EQ(build_view_state(core()).previous_overlay, std::nullopt);
}

TEST_F(ViewTest, PrioritySelectionSlots) {
  owned(gid(1));
  roster(gid(1), {pid(1), pid(2), pid(3), pid(4)}, pid(1));
  activate(gid(1));
  // Position 3, a participant who left, position 0: slots 4 and 1, sorted.
  select(gid(1), {pid(4), pid(9), pid(1)});
  b->priority.with([&](state::PriorityState& s) { s.compose_drafts[gid(1)] = "soon"; });
  ViewState v = build_view_state(core());
  EXPECT_EQ(v.priority_selected_slots, (std::vector<uint8_t>{1, 4}));
  EXPECT_FALSE(v.priority_all_active);
  EXPECT_EQ(v.priority_draft, "soon");

  b->priority.with([&](state::PriorityState& s) { s.compose_drafts[gid(1)] = ""; });
  select(gid(1), {pid(2), pid(3), pid(4)});
  v = build_view_state(core());
  EXPECT_TRUE(v.priority_all_active);
  EXPECT_EQ(v.priority_draft, std::nullopt);

  owned(gid(2));
  roster(gid(2), {pid(1)}, pid(1));
  activate(gid(2));
  EXPECT_FALSE(build_view_state(core()).priority_all_active);
}

TEST_F(ViewTest, PriorityFieldsNeedAnActiveEntity) {
  owned(gid(1));
  roster(gid(1), {pid(1), pid(2), pid(3)}, pid(1));
  select(gid(1), {pid(2), pid(3)});
  monitor(gid(1), pid(2), pid(3), 1, now_secs());
  ViewState v = build_view_state(core());
  EXPECT_TRUE(v.priority_selected_slots.empty());
  EXPECT_FALSE(v.priority_all_active);
  EXPECT_EQ(v.priority_count, 0);
  EXPECT_TRUE(v.priority_monitor_rows.empty());
}

TEST_F(ViewTest, MonitorCountCapsAt255AndPruningNeedsAnActiveEntity) {
  owned(gid(1));
  owned(gid(2));
  roster(gid(1), {pid(1), pid(2), pid(3)}, pid(1));
  for (uint64_t t = 0; t < 300; ++t) monitor(gid(1), pid(2), pid(3), t, now_secs() - 10);
  monitor(gid(2), pid(2), pid(3), 1, now_secs() - 86'400);  // exactly 24 h old
  monitor(gid(2), pid(2), pid(3), 2, now_secs() - 86'399);

  auto events = [&] {
    return b->priority.with([](state::PriorityState& s) { return state::priority_monitor_events(s); });
  };
  build_view_state(core());
  EXPECT_EQ(events().size(), 302u);  // nothing pruned without an active entity

  activate(gid(1));
  ViewState v = build_view_state(core());
  EXPECT_EQ(v.priority_count, 255);
  EXPECT_EQ(events().size(), 301u);  // the other group's old event is gone too
}

TEST_F(ViewTest, MonitorRowsGroupBySenderSlot) {
  const auto a = pid(0x20), bb = pid(0x30), c = pid(0x10), gone = pid(0x40);
  owned(gid(1));
  roster(gid(1), {c, a, bb}, c);  // slots C=1, A=2, B=3
  activate(gid(1));
  const uint64_t now = now_secs();
  monitor(gid(1), a, bb, 1, now);
  monitor(gid(1), a, c, 2, now);
  monitor(gid(1), c, bb, 3, now);
  monitor(gid(1), a, bb, 4, now);
  monitor(gid(1), gone, bb, 5, now);
  monitor(gid(1), a, gone, 6, now);
  ViewState v = build_view_state(core());
  EXPECT_EQ(v.priority_monitor_rows, (std::vector<PriorityMonitorRow>{{1, {3}}, {2, {1, 3}}}));
  EXPECT_EQ(v.priority_count, 6);
}

TEST_F(ViewTest, DialogSlotZeroUsesTheFirstMember) {
  owned(gid(1));
  roster(gid(1), {pid(2), pid(1)}, pid(1));
  activate(gid(1));
  set_screen(Screen::Chat);
  state::set_open_dialog(b->dialog, gid(1), 0);
  state::BlockEntry e;
  e.plain = true;
  e.for_all = true;
  e.expires_at = now_secs() + 40;
  block(gid(1), pid(1), e);
  ViewState v = build_view_state(core());
  EXPECT_EQ(v.dialog_peer_slot, 0);
  EXPECT_EQ(v.dialog_peer_name, std::nullopt);
  EXPECT_EQ(v.chat_block_remaining_secs, 40u);
  EXPECT_TRUE(v.can_create_channel_here);

  state::set_open_dialog(b->dialog, gid(1), 3);  // past the member list
  EXPECT_EQ(build_view_state(core()).chat_block_remaining_secs, std::nullopt);
}

TEST_F(ViewTest, DialogFields) {
  owned(gid(1));
  channel(gid(2));
  roster(gid(1), {pid(1), pid(2)}, pid(1));
  roster(gid(2), {pid(1), pid(2)}, pid(1));
  activate(gid(1));
  set_screen(Screen::Chat);
  state::set_open_dialog(b->dialog, gid(1), 2);
  state::store_dialog_draft(b->dialog, gid(1), 2, "half a thought");
  nickname(gid(1), pid(2), "Bea");
  ViewState v = build_view_state(core());
  EXPECT_EQ(v.dialog_peer_slot, 2);
  EXPECT_EQ(v.dialog_peer_name, "Bea");
  EXPECT_EQ(v.dialog_draft, "half a thought");
  EXPECT_TRUE(v.can_create_channel_here);

  state::channel_birth_insert(b->channel_birth, gid(1), gid(2));
  EXPECT_FALSE(build_view_state(core()).can_create_channel_here);

  state::set_open_dialog(b->dialog, gid(2), 2);  // a channel's dialog
  v = build_view_state(core());
  EXPECT_FALSE(v.can_create_channel_here);
  EXPECT_EQ(v.dialog_draft, std::nullopt);
}

TEST_F(ViewTest, PriorityBlockRemaining) {
  owned(gid(1));
  roster(gid(1), {pid(1), pid(2)}, pid(1));
  activate(gid(1));
  struct Case {
    std::optional<int64_t> ahead;
    bool for_all, priority;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {90, true, true, 90},
      {-5, true, true, std::nullopt},
      {0, true, true, std::nullopt},
      {std::nullopt, true, true, std::nullopt},
      {90, false, true, std::nullopt},
      {90, true, false, std::nullopt},
  };
  for (const Case& c : cases) {
    state::BlockEntry e;
    e.for_all = c.for_all;
    e.priority = c.priority;
    if (c.ahead) e.expires_at = static_cast<uint64_t>(static_cast<int64_t>(now_secs()) + *c.ahead);
    block(gid(1), pid(1), e);
    EXPECT_EQ(build_view_state(core()).priority_block_remaining_secs, c.want) << c.ahead.value_or(-1);
  }
}

TEST_F(ViewTest, RestrictionFlagsFollowTheRememberedTarget) {
  owned(gid(1));
  roster(gid(1), {pid(1), pid(2), pid(3)}, pid(1));
  activate(gid(1));
  state::BlockEntry e;
  e.plain = true;
  e.for_me = true;
  block(gid(1), pid(3), e);
  EXPECT_FALSE(build_view_state(core()).restriction_block_plain);  // no target remembered

  state::set_owner_restriction_target(b->pending, gid(1), 3);
  ViewState v = build_view_state(core());
  EXPECT_TRUE(v.restriction_block_plain);
  EXPECT_TRUE(v.restriction_block_for_me);
  EXPECT_FALSE(v.restriction_block_priority || v.restriction_block_for_all);
  EXPECT_EQ(v.owner_restriction_slot, 3);

  state::set_owner_restriction_target(b->pending, gid(2), 3);  // for another group
  v = build_view_state(core());
  EXPECT_FALSE(v.restriction_block_plain);
  EXPECT_EQ(v.owner_restriction_slot, std::nullopt);
}

TEST_F(ViewTest, StatusFields) {
  state::set_offline_notice(b->status, OfflineNotice::PriorityQueued);
  state::set_termination_delivery_failed(b->status, true);
  state::set_join_kind(b->join, state::JoinKind::Channel);
  ASSERT_TRUE(state::begin_join(b->join));
  ViewState v = build_view_state(core());
  EXPECT_EQ(v.offline_notice, OfflineNotice::PriorityQueued);
  EXPECT_TRUE(v.termination_delivery_failed);
  EXPECT_EQ(v.join_kind, state::JoinKind::Channel);
  EXPECT_TRUE(v.join_in_progress);
  EXPECT_EQ(v.last_error, std::nullopt);
  EXPECT_EQ(v.connection, ConnectionState::kOffline);

  b->conn.resume(clock.mono());
  b->conn.mark_online(clock.mono());
  EXPECT_EQ(build_view_state(core()).connection, ConnectionState::kOnline);
}

TEST_F(ViewTest, PersistenceActive) {
  EXPECT_FALSE(build_view_state(core()).persistence_active);
  b->persist.opened.store(true);
  EXPECT_TRUE(build_view_state(core()).persistence_active);
  b->persist.usable.store(false);  // disabled after a failed restore
  EXPECT_FALSE(build_view_state(core()).persistence_active);
}

TEST_F(ViewTest, LocaleTagFollowsTheInterfaceBlock) {
  b->ui.lock()->locale = 3;
  EXPECT_EQ(build_view_state(core()).locale, "ja");
  b->ui.lock()->locale = 5;
  EXPECT_EQ(build_view_state(core()).locale, "es");
}

}  // namespace view_test
}  // namespace talvir::core
