/*
 * Checks how taps, long taps and back steps move the user between screens, overlays and dialogs.
 * Each test puts the bridge into a known state, calls one handler directly or through an action,
 * then reads back the UI, the open dialog and the pending targets. Tables of cases reuse one
 * bridge, so each loop pass first resets whatever an earlier pass may have left. Slots count from
 * 1 in the order in which the fixture lists a group's participants, and slot 0 stands for no
 * participant.
 */
#include <gtest/gtest.h>

#include "core/routing/handlers.h"
#include "core/routing/routing.h"
#include "core/routing/testing/handler_fixture.h"

namespace talvir::core {
namespace navigation_test {
using namespace handler_testing;
using state::EntityKind;
using state::EntityRole;
using state::Overlay;
using state::Screen;

class NavigationTest : public HandlerTest {
 protected:
  const GroupId g_owned = gid(1), g_joined = gid(2), g_chan = gid(3), g_lonely = gid(4);
  // The user's own slot decides most cases. It is slot 1 in g_owned, slot 2 in g_joined (pid(5) is
  // second in its list) and slot 2 in g_chan, while g_lonely has no row but the user's own.
  void SetUp() override {
    owned(g_owned, {pid(1), pid(2), pid(3)});
    add(g_joined, EntityKind::Group, EntityRole::Member, {pid(4), pid(5), pid(6)}, pid(5));
    add(g_chan, EntityKind::ChannelPlusOne, EntityRole::Member, {pid(7), pid(8)}, pid(8), 2);
    add(g_lonely, EntityKind::ChannelPlusOne, EntityRole::Member, {pid(9)}, pid(9), 2);
  }
};

TEST_F(NavigationTest, SelectEntityPicksTheScreenAndOpensTheChannelDialog) {
  // The index counts within its own list, in the order the groups were added: g_chan is 0 and
  // g_lonely is 1 among the channels, although g_owned and g_joined came before them.
  struct Case {
    EntityList list;
    uint32_t index;
    GroupId id;
    Screen screen;
    std::optional<state::OpenDialog> dialog;
  } cases[] = {
      {EntityList::Groups, 0, g_owned, Screen::GroupFeedOwner, std::nullopt},
      {EntityList::Membership, 0, g_joined, Screen::GroupFeedMember, std::nullopt},
      // The first row that is not the user's own: the creator in slot 1.
      {EntityList::Channels, 0, g_chan, Screen::ChannelChat, state::OpenDialog{g_chan, 1}},
      // Only the own row: the screen still changes, no dialog opens.
      {EntityList::Channels, 1, g_lonely, Screen::ChannelChat, std::nullopt},
  };
  for (const auto& c : cases) {
    // Puts list and index into one number, so that a failure names its row: index 1 in a list with
    // code 3 would show as 31.
    SCOPED_TRACE(c.index + 10 * code_of(c.list));
    // The g_chan case leaves a dialog open, and the g_lonely case after it expects none, so each
    // pass starts with it closed.
    state::close_dialog(b().dialog);
    {
      // Every field gets a value that the selection must change, or the checks below would pass on
      // defaults. The lock ends with this block, before the handler needs the UI itself.
      auto u = b().ui.lock();
      u->screen = Screen::Main;
      u->menu_open = true;
      u->overlay = Overlay::GroupsList;
      u->invite_code = "ABCDEFGH";
    }
    state::set_owner_restriction_target(b().pending, g_owned, 2);
    select_entity_by_index(b(), c.list, c.index);
    auto u = ui();
    EXPECT_EQ(*b().active_entity.lock(), c.id);
    EXPECT_EQ(u.screen, c.screen);
    EXPECT_EQ(u.previous_screen, Screen::Main);
    EXPECT_FALSE(u.menu_open);
    EXPECT_EQ(u.overlay, Overlay::None);
    // The list overlay the user picked from is not remembered, so there is nothing to return to
    // over the new screen.
    EXPECT_FALSE(u.previous_overlay);
    EXPECT_FALSE(u.invite_code);
    EXPECT_FALSE(state::owner_restriction_slot(b().pending, g_owned));
    EXPECT_EQ(state::open_dialog(b().dialog), c.dialog);
  }
}

TEST_F(NavigationTest, SelectEntityPastTheEndChangesNothing) {
  {
    auto u = b().ui.lock();
    u->menu_open = true;
    u->invite_code = "ABCDEFGH";
  }
  state::set_owner_restriction_target(b().pending, g_owned, 2);
  auto before = ui();
  // Groups holds g_owned alone, so index 1 is the first one past the end.
  select_entity_by_index(b(), EntityList::Groups, 1);
  EXPECT_EQ(ui(), before);
  EXPECT_FALSE(*b().active_entity.lock());
  // The pending target lives outside the UI state, so comparing the UI before and after would not
  // show its loss.
  EXPECT_EQ(state::owner_restriction_slot(b().pending, g_owned), 2);
}

TEST_F(NavigationTest, ChannelBlockOpensPersonalMuteEvenPastTheEnd) {
  open_channel_block(b(), 0);
  EXPECT_EQ(ui().screen, Screen::ChannelChat);
  EXPECT_EQ(ui().overlay, Overlay::PersonalMute);
  // Clears the overlay that the first call opened; otherwise the next check could pass without the
  // handler doing anything.
  set_ui(Screen::ChannelChat);
  open_channel_block(b(), 7);  // the channel stays active
  EXPECT_EQ(ui().overlay, Overlay::PersonalMute);
  activate(g_owned);
  set_ui(Screen::GroupFeedOwner);
  // The same index as before, but the active entity is now a group and not a channel, so no
  // overlay may open.
  open_channel_block(b(), 7);
  EXPECT_EQ(ui().overlay, Overlay::None);
}

TEST_F(NavigationTest, NoteAndParticipantTaps) {
  // Notes and participants differ on the user's own slot: a note there opens the dialog, a
  // participant does not. There is no upper limit on the slot: 9 opens in g_joined, which has
  // three participants.
  struct Case {
    const char* name;
    bool participant;  // tap_participant, else tap_note
    std::optional<GroupId> active;
    uint8_t slot;
    bool opens;
  } cases[] = {
      {"note slot 0", false, g_owned, 0, false},
      {"note without entity", false, std::nullopt, 1, false},
      {"note on the own slot", false, g_owned, 1, true},
      {"note on another slot", false, g_owned, 3, true},
      {"participant slot 0", true, g_owned, 0, false},
      {"participant own slot", true, g_owned, 1, false},
      {"participant other slot", true, g_owned, 2, true},
      {"participant slot without a row", true, g_joined, 9, true},
      {"participant own slot as member", true, g_joined, 2, false},
      {"participant without entity", true, std::nullopt, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state::close_dialog(b().dialog);
    activate(c.active);
    set_ui(Screen::GroupFeedOwner, Overlay::PriorityList);
    {
      auto u = b().ui.lock();
      u->previous_overlay = Overlay::About;
      u->menu_open = true;
    }
    if (c.participant)
      tap_participant(b(), c.slot);
    else
      tap_note(b(), c.slot);
    auto u = ui();
    if (c.opens) {
      // Reading the active group here needs it to be set, so a case that opens must name one.
      EXPECT_EQ(state::open_dialog(b().dialog), (state::OpenDialog{*c.active, c.slot}));
      EXPECT_EQ(u.screen, Screen::Chat);
      EXPECT_EQ(u.previous_screen, Screen::GroupFeedOwner);
      EXPECT_EQ(u.overlay, Overlay::None);
      EXPECT_FALSE(u.previous_overlay);
      // Opening a dialog leaves the menu as it was, whereas selecting an entity closes it.
      EXPECT_TRUE(u.menu_open);
    } else {
      EXPECT_FALSE(state::open_dialog(b().dialog));
      EXPECT_EQ(u.screen, Screen::GroupFeedOwner);
      EXPECT_EQ(u.overlay, Overlay::PriorityList);
    }
  }
}

TEST_F(NavigationTest, LongTapOnTheOwnSlot) {
  struct Case {
    const char* name;
    GroupId active;
    uint8_t slot;
    SlotZone zone;
    Overlay overlay;
  } cases[] = {
      {"owner name", g_owned, 1, SlotZone::Name, Overlay::SelfProfileEdit},
      {"owner avatar", g_owned, 1, SlotZone::Avatar, Overlay::SelfAvatarEdit},
      {"other zone", g_owned, 1, SlotZone::Other, Overlay::None},
      {"not the own slot", g_owned, 2, SlotZone::Name, Overlay::None},
      {"member's own slot", g_joined, 2, SlotZone::Name, Overlay::SelfProfileEdit},
      {"member on the creator", g_joined, 1, SlotZone::Avatar, Overlay::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    activate(c.active);
    set_ui(Screen::GroupFeedOwner);
    long_tap_self_slot(b(), c.slot, c.zone);
    EXPECT_EQ(ui().overlay, c.overlay);
  }
}

TEST_F(NavigationTest, LongTapOnAParticipant) {
  // The overlay and the target are checked apart because they can differ: with no active entity,
  // slot 2 opens the owner overlay but the target in g_owned stays 3.
  struct Case {
    const char* name;
    std::optional<GroupId> active;
    uint8_t slot;
    Overlay overlay;
    std::optional<uint8_t> owner_target;  // in g_owned, after the tap
    std::optional<uint8_t> mute_target;   // in g_joined
  } cases[] = {
      // The earlier target (3) stays when slot 1 opens the overlay.
      {"owner on slot 1", g_owned, 1, Overlay::OwnerRestriction, 3, std::nullopt},
      {"owner on a member", g_owned, 2, Overlay::OwnerRestriction, 2, std::nullopt},
      {"owner beyond the members", g_owned, 4, Overlay::None, 3, std::nullopt},
      {"slot 0", g_owned, 0, Overlay::None, 3, std::nullopt},
      {"member on the creator", g_joined, 1, Overlay::None, 3, std::nullopt},
      {"member on another member", g_joined, 3, Overlay::PersonalMute, 3, 3},
      {"member beyond the members", g_joined, 4, Overlay::None, 3, std::nullopt},
      {"no active entity", std::nullopt, 2, Overlay::OwnerRestriction, 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    activate(c.active);
    set_ui(Screen::GroupFeedOwner);
    // Both targets outlive a pass. Without this, the mute target 3 from the tap on another member
    // would still be there in the next case, which expects none.
    state::clear_participant_targets(b().pending);
    state::set_owner_restriction_target(b().pending, g_owned, 3);
    apply_action(b(), act::LongTapParticipant{c.slot});
    EXPECT_EQ(ui().overlay, c.overlay);
    EXPECT_EQ(state::owner_restriction_slot(b().pending, g_owned), c.owner_target);
    EXPECT_EQ(state::personal_mute_slot(b().pending, g_joined), c.mute_target);
  }
}

TEST_F(NavigationTest, LongTapInAChannelAsksToRemoveOrLeave) {
  // The user owns this channel and stands in slot 1, so the same tap below lands on the own row
  // here and on the creator's row in g_chan. The role alone picks the overlay.
  add(gid(5), EntityKind::ChannelPlusOne, EntityRole::Owner, {pid(10), pid(11)}, pid(10), 2);
  for (auto [id, overlay] :
       {std::pair{g_chan, Overlay::LeaveChannelConfirm}, std::pair{gid(5), Overlay::RemoveChannelConfirm}}) {
    activate(id);
    set_ui(Screen::ChannelChat);
    state::clear_removal_target(b().pending);
    apply_action(b(), act::LongTapParticipant{1});
    EXPECT_EQ(ui().overlay, overlay);
    EXPECT_EQ(state::removal_target(b().pending), (state::EntityTarget{EntityList::Channels, id}));
  }
}

TEST_F(NavigationTest, BackForgetsTheRemovalTargetOnlyFromAConfirmation) {
  // The flag tells whether the removal target survives. The leave target, the channel origin and
  // both status values are dropped in all five cases.
  for (auto [overlay, kept] :
       {std::pair{Overlay::RemoveGroupConfirm, false}, std::pair{Overlay::RemoveChannelConfirm, false},
        std::pair{Overlay::LeaveChannelConfirm, false}, std::pair{Overlay::PriorityList, true},
        std::pair{Overlay::None, true}}) {
    SCOPED_TRACE(code_of(overlay));
    set_ui(Screen::GroupFeedOwner, overlay);
    state::set_removal_target(b().pending, EntityList::Groups, g_owned);
    state::set_leave_target(b().pending, g_joined);
    state::set_channel_origin(b().channel_birth, g_owned);
    state::set_last_error(b().status, LastError::InvalidNickname);
    state::set_termination_delivery_failed(b().status, true);
    dispatch_action(b(), act::NavigateBack{});
    EXPECT_EQ(state::removal_target(b().pending).has_value(), kept);
    EXPECT_FALSE(state::take_leave_target(b().pending));
    EXPECT_FALSE(state::take_channel_origin(b().channel_birth));
    EXPECT_EQ(state::last_error(b().status), LastError::None);
    EXPECT_FALSE(state::termination_delivery_failed(b().status));
  }
}

TEST_F(NavigationTest, BackRetiresTheShownInviteCode) {
  auto code = b().invite_codes.create_invite_code(g_owned);
  ASSERT_TRUE(code);
  state::add_pending_channel(b().channel_birth, gid(9), g_owned);
  // The code must be the one just created, since closing the overlay retires the code that the UI
  // shows.
  b().ui.lock()->invite_code = *code;
  dispatch_action(b(), act::CloseOverlay{});
  EXPECT_FALSE(b().invite_codes.has_invite_code(*code));
  // The channel waiting on g_owned is forgotten together with the code.
  EXPECT_FALSE(state::pending_channel(b().channel_birth, gid(9)));
}

}  // namespace navigation_test
}  // namespace talvir::core
