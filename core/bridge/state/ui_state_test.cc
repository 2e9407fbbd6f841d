/*
 * Checks the pure UI transition and the two lookups that feed it. Table rows each give a starting
 * state, one event and the expected edit, and one loop runs them all through reduce_ui_state. The
 * scenario tests instead feed the state returned by one call into the next, which shows how
 * previous_screen and previous_overlay are used up. Locale switching is observed through a
 * recording sink; a single test goes through the process-wide translations and sets their locale
 * to 0 when done. The last tests cover how language tags become codes and how bridge actions
 * become events.
 */
#include "core/bridge/state/ui_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <utility>

#include "i18n/i18n.h"

namespace talvir::core::state {
namespace ui_state_test {

// Sink that keeps the codes in call order, so a test can tell no call from one call and one call
// from a repeated one.
struct RecordingLocale : LocaleSink {
  std::vector<uint8_t> calls;
  void set_locale(uint8_t code) override { calls.push_back(code); }
};

using Edit = std::function<void(UiState&)>;

// One row of the transition table. The expected result is written as a difference from the
// starting state, so every field that change leaves alone is also checked: it must come out of the
// transition as it went in.
struct ReduceCase {
  const char* name;
  Edit before;  // applied to the default state
  UiEvent event;
  Edit change;  // applied to the state before: the expected result
};

// As before it keeps the default state; as change it demands that the event has no effect at all.
void none(UiState&) {}

// Rows are independent and each starts from a default UiState, so their order carries no meaning.
// A SetLocale that takes effect can't be a row here, because the loop requires that the sink is
// never called.
std::vector<ReduceCase> reduce_cases() {
  return {
      {"consent is given and stays given", none, ui::GiveConsent{}, [](UiState& s) { s.consent_given = true; }},
      {"create group without consent changes nothing, not even previous_screen",
       [](UiState& s) { s.screen = Screen::Settings; }, ui::OpenCreateGroup{}, none},
      {"create group resets a filled form",
       [](UiState& s) {
         // Without consent the event would be refused, as in the row above, and the old form would
         // stay.
         s.consent_given = true;
         s.screen = Screen::Main;
         s.create_group_name = "old";
         s.create_group_size = 7;
         s.create_group_lifetime = Lifetime::Days3;
       },
       ui::OpenCreateGroup{},
       [](UiState& s) {
         // Main is recorded as a real previous screen (code 0), which differs from having none
         // (code 10).
         s.previous_screen = Screen::Main;
         s.screen = Screen::CreateGroup;
         s.create_group_name.clear();
         // Back to the UiState default, which is also the smallest size the SetGroupSize rows
         // accept.
         s.create_group_size = 2;
         s.create_group_lifetime = Lifetime::Unlimited;
       }},
      {"join group needs consent", none, ui::OpenJoinGroup{}, none},
      {"join channel records the screen left",
       [](UiState& s) {
         s.consent_given = true;
         s.screen = Screen::Chat;
       },
       ui::OpenJoinChannel{},
       [](UiState& s) {
         s.previous_screen = Screen::Chat;
         s.screen = Screen::JoinChannel;
       }},
      {"home closes the menu, keeps the overlay",
       [](UiState& s) {
         s.menu_open = true;
         s.screen = Screen::Chat;
         s.previous_screen = Screen::GroupFeedOwner;
         // Not touched by the expected edit, so the overlay has to stay shown over Main.
         s.overlay = Overlay::About;
       },
       ui::GoHome{},
       [](UiState& s) {
         s.menu_open = false;
         s.screen = Screen::Main;
         // Going home forgets the way back: a Back after it finds no previous screen and stays on
         // Main.
         s.previous_screen.reset();
       }},
      {"settings records the screen left",
       [](UiState& s) {
         s.menu_open = true;
         s.screen = Screen::GroupFeedMember;
       },
       ui::OpenSettings{},
       [](UiState& s) {
         s.menu_open = false;
         s.previous_screen = Screen::GroupFeedMember;
         s.screen = Screen::Settings;
       }},
      {"about over groups list remembers the list",
       [](UiState& s) {
         s.menu_open = true;
         s.overlay = Overlay::GroupsList;
       },
       ui::ShowAbout{},
       [](UiState& s) {
         s.menu_open = false;
         // The covered list is kept so that CloseOverlay can show it again.
         s.previous_overlay = Overlay::GroupsList;
         s.overlay = Overlay::About;
       }},
      {"about with no overlay remembers none", [](UiState& s) { s.previous_overlay = Overlay::Legal; }, ui::ShowAbout{},
       [](UiState& s) {
         // The stale Legal must go. With nothing shown, this event stores an absent previous
         // overlay (code 20), not Overlay::None (code 0); the channel confirmation further down
         // does the opposite.
         s.previous_overlay.reset();
         s.overlay = Overlay::About;
       }},
      {"back with no previous screen lands on Main and closes the overlay at once",
       [](UiState& s) {
         s.screen = Screen::Settings;
         s.overlay = Overlay::Legal;
         // Set to show that Back does not step through overlays: from Legal over About it goes
         // straight to None, where CloseOverlay would show About.
         s.previous_overlay = Overlay::About;
         s.invite_code = "ABCD2345";
         s.chat_expanded = {1, 2};
         s.chat_selection = {3};
         s.chat_selection_confirming = true;
         // Missing from the expected edit on purpose of the check: Back leaves the menu open,
         // unlike GoHome and OpenSettings.
         s.menu_open = true;
       },
       ui::Back{},
       [](UiState& s) {
         s.screen = Screen::Main;
         s.overlay = Overlay::None;
         s.previous_overlay.reset();
         s.invite_code.reset();
         // Expansion and selection hold indexes into a chat, so both are emptied when Back leaves
         // the screen, along with the pending question.
         s.chat_expanded.clear();
         s.chat_selection.clear();
         s.chat_selection_confirming = false;
       }},
      {"back goes to the previous screen once",
       [](UiState& s) {
         s.screen = Screen::Chat;
         s.previous_screen = Screen::GroupFeedOwner;
       },
       ui::Back{},
       [](UiState& s) {
         s.screen = Screen::GroupFeedOwner;
         // The previous screen is used up by the step. If it stayed, a second Back would not reach
         // Main.
         s.previous_screen.reset();
       }},
      {"close overlay returns to the covered one and drops the code",
       [](UiState& s) {
         s.overlay = Overlay::RemoveGroupConfirm;
         s.previous_overlay = Overlay::GroupsList;
         s.invite_code = "X";
       },
       ui::CloseOverlay{},
       [](UiState& s) {
         s.overlay = Overlay::GroupsList;
         s.previous_overlay.reset();
         // Closing drops the invite code even when another overlay is shown next; ReturnToOverlay
         // below makes the same move but keeps the code.
         s.invite_code.reset();
       }},
      {"close overlay with nothing to return to closes it", [](UiState& s) { s.overlay = Overlay::GroupsList; },
       ui::CloseOverlay{}, [](UiState& s) { s.overlay = Overlay::None; }},
      {"close all drops both",
       [](UiState& s) {
         s.overlay = Overlay::InviteCode;
         s.previous_overlay = Overlay::GroupsList;
         s.invite_code = "X";
       },
       ui::CloseAllOverlays{},
       [](UiState& s) {
         s.overlay = Overlay::None;
         // The covered GroupsList is dropped too, so nothing reappears, in contrast to
         // CloseOverlay.
         s.previous_overlay.reset();
         s.invite_code.reset();
       }},
      {"set group size 1 is refused", none, ui::SetGroupSize{1}, none},
      {"set group size 11 is refused", none, ui::SetGroupSize{11}, none},
      {"set group size 10 is taken", none, ui::SetGroupSize{10}, [](UiState& s) { s.create_group_size = 10; }},
      {"set group size 2 is taken", [](UiState& s) { s.create_group_size = 5; }, ui::SetGroupSize{2},
       [](UiState& s) { s.create_group_size = 2; }},
      {"set group name", none, ui::SetGroupName{"Ночной дозор"},
       [](UiState& s) { s.create_group_name = "Ночной дозор"; }},
      {"set group lifetime", none, ui::SetGroupLifetime{Lifetime::Days7},
       [](UiState& s) { s.create_group_lifetime = Lifetime::Days7; }},
      {"created group records CreateGroup", [](UiState& s) { s.screen = Screen::CreateGroup; }, ui::ShowCreatedGroup{},
       [](UiState& s) {
         s.screen = Screen::GroupFeedOwner;
         // The form itself becomes the previous screen, so Back from the new feed leads to
         // CreateGroup, not to the screen before it.
         s.previous_screen = Screen::CreateGroup;
       }},
      {"edit group records the screen left", [](UiState& s) { s.screen = Screen::GroupFeedOwner; }, ui::OpenEditGroup{},
       [](UiState& s) {
         s.previous_screen = Screen::GroupFeedOwner;
         s.screen = Screen::EditGroup;
       }},
      {"saved group records EditGroup", [](UiState& s) { s.screen = Screen::EditGroup; }, ui::ShowSavedGroup{},
       [](UiState& s) {
         s.screen = Screen::GroupFeedOwner;
         s.previous_screen = Screen::EditGroup;
       }},
      {"invite code keeps the previous overlay",
       [](UiState& s) {
         s.overlay = Overlay::GroupsList;
         // InviteCode replaces GroupsList without recording it. About stays the previous overlay,
         // so a CloseOverlay after this shows About and not the list.
         s.previous_overlay = Overlay::About;
       },
       ui::ShowInviteCode{}, [](UiState& s) { s.overlay = Overlay::InviteCode; }},
      {"consent info keeps the previous overlay", [](UiState& s) { s.overlay = Overlay::About; }, ui::ShowConsentInfo{},
       [](UiState& s) { s.overlay = Overlay::ConsentInfo; }},
      {"ask remove group only from groups list", [](UiState& s) { s.overlay = Overlay::About; }, ui::AskRemoveGroup{},
       none},
      {"ask remove group from groups list", [](UiState& s) { s.overlay = Overlay::GroupsList; }, ui::AskRemoveGroup{},
       [](UiState& s) {
         s.previous_overlay = Overlay::GroupsList;
         s.overlay = Overlay::RemoveGroupConfirm;
       }},
      {"ask leave group only from membership list", [](UiState& s) { s.overlay = Overlay::GroupsList; },
       ui::AskLeaveGroup{}, none},
      {"ask leave group from membership list", [](UiState& s) { s.overlay = Overlay::MembershipList; },
       ui::AskLeaveGroup{},
       [](UiState& s) {
         s.previous_overlay = Overlay::MembershipList;
         s.overlay = Overlay::LeaveGroupConfirm;
       }},
      {"ask remove channel on channel chat remembers None, not none",
       [](UiState& s) { s.screen = Screen::ChannelChat; }, ui::AskRemoveChannel{},
       [](UiState& s) {
         // In a channel chat the question is asked with no overlay shown, and that None is stored
         // as a present value (code 0). Closing then returns to None.
         s.previous_overlay = Overlay::None;
         s.overlay = Overlay::RemoveChannelConfirm;
       }},
      {"ask leave channel from channels list", [](UiState& s) { s.overlay = Overlay::ChannelsList; },
       ui::AskLeaveChannel{},
       [](UiState& s) {
         s.previous_overlay = Overlay::ChannelsList;
         s.overlay = Overlay::LeaveChannelConfirm;
       }},
      {"ask remove channel elsewhere changes nothing", [](UiState& s) { s.screen = Screen::Chat; },
       ui::AskRemoveChannel{}, none},
      {"ask remove participant only from owner restriction", [](UiState& s) { s.overlay = Overlay::PersonalMute; },
       ui::AskRemoveParticipant{}, none},
      {"ask remove participant from owner restriction", [](UiState& s) { s.overlay = Overlay::OwnerRestriction; },
       ui::AskRemoveParticipant{},
       [](UiState& s) {
         s.previous_overlay = Overlay::OwnerRestriction;
         s.overlay = Overlay::RemoveParticipantConfirm;
       }},
      {"return to overlay keeps the invite code",
       [](UiState& s) {
         s.overlay = Overlay::RemoveGroupConfirm;
         s.previous_overlay = Overlay::GroupsList;
         // Left out of the expected edit, so the code must survive; this is what separates
         // ReturnToOverlay from CloseOverlay.
         s.invite_code = "X";
       },
       ui::ReturnToOverlay{},
       [](UiState& s) {
         s.overlay = Overlay::GroupsList;
         s.previous_overlay.reset();
       }},
      {"priority list is opened over the current overlay", [](UiState& s) { s.overlay = Overlay::ChannelsList; },
       ui::ShowPriorityList{},
       [](UiState& s) {
         s.previous_overlay = Overlay::ChannelsList;
         s.overlay = Overlay::PriorityList;
       }},
      {"owner restriction ignores its slot", none, ui::ShowOwnerRestriction{4},
       [](UiState& s) { s.overlay = Overlay::OwnerRestriction; }},
      {"personal mute", none, ui::ShowPersonalMute{}, [](UiState& s) { s.overlay = Overlay::PersonalMute; }},
      {"self profile edit", none, ui::ShowSelfProfileEdit{}, [](UiState& s) { s.overlay = Overlay::SelfProfileEdit; }},
      {"self avatar edit", none, ui::ShowSelfAvatarEdit{}, [](UiState& s) { s.overlay = Overlay::SelfAvatarEdit; }},
      {"no network", [](UiState& s) { s.overlay = Overlay::About; }, ui::ShowNoNetwork{},
       [](UiState& s) {
         s.previous_overlay = Overlay::About;
         s.overlay = Overlay::NoNetwork;
       }},
      {"toggle menu", none, ui::ToggleMenu{}, [](UiState& s) { s.menu_open = true; }},
      {"toggle delete key", none, ui::ToggleDeleteKey{}, [](UiState& s) { s.delete_key_enabled = true; }},
      {"toggle screen protection", [](UiState& s) { s.screen_protection_disabled = true; },
       ui::ToggleScreenProtection{}, [](UiState& s) { s.screen_protection_disabled = false; }},
      {"expanding an index appends it",
       [](UiState& s) {
         s.chat_expanded = {4, 1};
       },
       ui::ToggleChatExpanded{9},
       [](UiState& s) {
         // The new index goes to the end: 9 after {4, 1} gives {4, 1, 9}, with no sorting.
         s.chat_expanded = {4, 1, 9};
       }},
      {"collapsing keeps the others in order",
       [](UiState& s) {
         s.chat_expanded = {4, 1, 9};
       },
       ui::ToggleChatExpanded{1},
       [](UiState& s) {
         // Removing 1 from {4, 1, 9} closes the gap without reordering, since the vector equality
         // in UiState depends on order.
         s.chat_expanded = {4, 9};
       }},
      {"deselecting the last clears the question",
       [](UiState& s) {
         s.chat_selection = {7};
         s.chat_selection_confirming = true;
       },
       ui::ToggleChatSelected{7},
       [](UiState& s) {
         s.chat_selection.clear();
         // A delete question needs something selected. The flag falls with the last index, and
         // AskDeleteChatSelection on an empty selection is refused, so both paths keep that rule.
         s.chat_selection_confirming = false;
       }},
      {"deselecting one of two keeps the question",
       [](UiState& s) {
         s.chat_selection = {7, 8};
         s.chat_selection_confirming = true;
       },
       ui::ToggleChatSelected{7}, [](UiState& s) { s.chat_selection = {8}; }},
      {"clear selection",
       [](UiState& s) {
         s.chat_selection = {1, 2};
         s.chat_selection_confirming = true;
         // Expansion is separate from selection and must survive the clearing.
         s.chat_expanded = {5};
       },
       ui::ClearChatSelection{},
       [](UiState& s) {
         s.chat_selection.clear();
         s.chat_selection_confirming = false;
       }},
      {"end selection is clear selection",
       [](UiState& s) {
         s.chat_selection = {1};
         s.chat_selection_confirming = true;
       },
       ui::EndChatSelection{},
       [](UiState& s) {
         s.chat_selection.clear();
         s.chat_selection_confirming = false;
       }},
      {"ask delete of an empty selection changes nothing", none, ui::AskDeleteChatSelection{}, none},
      {"ask delete of a selection asks", [](UiState& s) { s.chat_selection = {3}; }, ui::AskDeleteChatSelection{},
       [](UiState& s) { s.chat_selection_confirming = true; }},
  };
}

// Runs each row on its own. The checks are EXPECTs, so one failing row does not hide the rows
// after it, and the trace names the row that failed.
TEST(ReduceUiState, Table) {
  for (const auto& c : reduce_cases()) {
    SCOPED_TRACE(c.name);
    UiState before;
    c.before(before);
    // Copied before the event runs, so the expectation depends on the row alone and not on what
    // the transition returned.
    UiState expected = before;
    c.change(expected);
    RecordingLocale locale;
    const UiState input = before;
    UiState got = reduce_ui_state(input, c.event, locale);
    EXPECT_EQ(got, expected) << ui_event_name(c.event);
    EXPECT_EQ(input, before);
    // No row may reach the translations: only SetLocale is allowed an effect outside the state.
    EXPECT_TRUE(locale.calls.empty());
  }
}

// Pins the defaults and the stored codes of absent values, which sit one past the last enumerator:
// Settings is 9, so no screen is 10; NoNetwork is 19, so no overlay is 20.
TEST(ReduceUiState, DefaultsMatchTheStoredCodes) {
  UiState s;
  EXPECT_EQ(s.locale, 0);
  EXPECT_EQ(s.create_group_lifetime, Lifetime::Unlimited);
  EXPECT_EQ(screen_code(s.previous_screen), 10);
  EXPECT_EQ(overlay_code(s.previous_overlay), 20);
  // Overlay::None converts to a filled optional and yields 0, whereas an empty optional yields 20
  // in the line above.
  EXPECT_EQ(overlay_code(Overlay::None), 0);
  EXPECT_EQ(s.create_group_size, 2);
}

TEST(ReduceUiState, RemoveGroupConfirmClosesBackToListThenToNothing) {
  RecordingLocale locale;
  UiState s;
  s.overlay = Overlay::GroupsList;
  s = reduce_ui_state(s, ui::AskRemoveGroup{}, locale);
  s = reduce_ui_state(s, ui::CloseOverlay{}, locale);
  EXPECT_EQ(s.overlay, Overlay::GroupsList);
  // The first close used up previous_overlay, so this one has nothing to return to and ends at
  // None.
  s = reduce_ui_state(s, ui::CloseOverlay{}, locale);
  EXPECT_EQ(s.overlay, Overlay::None);
  EXPECT_FALSE(s.previous_overlay);
}

TEST(ReduceUiState, RemoveChannelFromChannelChatClosesToNone) {
  RecordingLocale locale;
  UiState s;
  s.screen = Screen::ChannelChat;
  s = reduce_ui_state(s, ui::AskRemoveChannel{}, locale);
  // Comparing an optional with a value is true only when it holds that value, so an absent
  // previous overlay would fail here.
  EXPECT_EQ(s.previous_overlay, Overlay::None);
  EXPECT_EQ(overlay_code(s.previous_overlay), 0);
  s = reduce_ui_state(s, ui::CloseOverlay{}, locale);
  EXPECT_EQ(s.overlay, Overlay::None);
}

TEST(ReduceUiState, ToggleSelectedTwiceRestoresTheSelection) {
  RecordingLocale locale;
  UiState s;
  s = reduce_ui_state(s, ui::ToggleChatSelected{5}, locale);
  s = reduce_ui_state(s, ui::AskDeleteChatSelection{}, locale);
  // Makes sure the flag was really raised; otherwise the final check would pass even if the
  // question had never been asked.
  ASSERT_TRUE(s.chat_selection_confirming);
  s = reduce_ui_state(s, ui::ToggleChatSelected{5}, locale);
  EXPECT_TRUE(s.chat_selection.empty());
  EXPECT_FALSE(s.chat_selection_confirming);
}

TEST(ReduceUiState, BackTwiceFindsNothingAndLandsOnMain) {
  RecordingLocale locale;
  UiState s;
  s.consent_given = true;
  s.screen = Screen::GroupFeedOwner;
  s = reduce_ui_state(s, ui::OpenSettings{}, locale);
  // Settings was opened from the owner feed, so this Back returns there and empties
  // previous_screen; the next one falls through to Main.
  s = reduce_ui_state(s, ui::Back{}, locale);
  EXPECT_EQ(s.screen, Screen::GroupFeedOwner);
  s = reduce_ui_state(s, ui::Back{}, locale);
  EXPECT_EQ(s.screen, Screen::Main);
}

TEST(ReduceUiState, SetLocaleSwitchesTheTranslations) {
  RecordingLocale locale;
  UiState s = reduce_ui_state(UiState{}, ui::SetLocale{3}, locale);
  EXPECT_EQ(s.locale, 3);
  // Comparing the whole list requires exactly one call, with code 3.
  EXPECT_EQ(locale.calls, std::vector<uint8_t>{3});
}

TEST(ReduceUiState, SetLocaleOutsideTheSixChangesNothing) {
  RecordingLocale locale;
  UiState before;
  // A locale other than the default, so that falling back to 0 would be noticed as well as storing
  // 6, the first code out of range.
  before.locale = 2;
  EXPECT_EQ(reduce_ui_state(before, ui::SetLocale{6}, locale), before);
  EXPECT_TRUE(locale.calls.empty());
}

// Uses the overload without a sink, which changes state shared by the whole process.
TEST(ReduceUiState, DefaultSinkSwitchesTheProcessTranslations) {
  UiState s = reduce_ui_state(UiState{}, ui::SetLocale{1});
  EXPECT_EQ(s.locale, 1);
  EXPECT_EQ(i18n::current_locale(), 1);
  // Also puts the shared locale at 0, so tests run later in this process don't inherit 1.
  s = reduce_ui_state(s, ui::SetLocale{0});
  EXPECT_EQ(i18n::current_locale(), 0);
}

TEST(LocaleCodeOfTag, ExactTagsOnly) {
  // The tag with a trailing zero byte is built with an explicit length of 3. From a plain literal,
  // string_view would stop at the zero and see "en", which is code 0 instead of 6.
  const std::pair<std::string_view, uint8_t> cases[] = {
      {"en", 0},
      {"ru", 1},
      {"pl", 2},
      {"ja", 3},
      {"be", 4},
      {"es", 5},
      {"EN", 6},
      {"Ru", 6},
      {"eng", 6},
      {"", 6},
      {"e", 6},
      {"en ", 6},
      {std::string_view("en\0", 3), 6},
      {"de", 6},
  };
  for (const auto& [tag, code] : cases) EXPECT_EQ(locale_code_of_tag(tag), code) << tag;
}

// Every action with its event; actions not listed lead to none.
TEST(UiEventForAction, EveryAction) {
  // Keyed by action number, so the sweep below can look up each alternative of BridgeAction by its
  // index.
  std::map<uint8_t, std::pair<BridgeAction, UiEvent>> with_event;
  auto add = [&](BridgeAction a, UiEvent e) {
    // Read in a statement of its own, because the order between reading a and moving from it would
    // be unspecified if both were arguments of one call.
    const uint8_t k = action_k(a);
    with_event.emplace(k, std::pair{std::move(a), std::move(e)});
  };
  add(act::ToggleConsent{}, ui::GiveConsent{});
  add(act::TapCreateGroup{}, ui::OpenCreateGroup{});
  add(act::TapJoinGroup{}, ui::OpenJoinGroup{});
  add(act::TapChannelPlusOne{}, ui::OpenJoinChannel{});
  add(act::ToggleMenu{}, ui::ToggleMenu{});
  add(act::MenuHome{}, ui::GoHome{});
  add(act::MenuSettings{}, ui::OpenSettings{});
  add(act::OpenAbout{}, ui::ShowAbout{});
  add(act::OpenLegal{}, ui::ShowLegal{});
  add(act::ToggleDeleteKeyEnabled{}, ui::ToggleDeleteKey{});
  add(act::ToggleScreenProtectionDisabled{}, ui::ToggleScreenProtection{});
  add(act::NavigateBack{}, ui::Back{});
  add(act::CloseOverlay{}, ui::CloseOverlay{});
  add(act::SelectLanguage{"be"}, ui::SetLocale{4});
  add(act::SetGroupName{"Team"}, ui::SetGroupName{"Team"});
  // 11 is passed on unchanged: the mapping does not check the range, and the transition is what
  // refuses the size.
  add(act::SetGroupSize{11}, ui::SetGroupSize{11});
  add(act::SetGroupLifetime{Lifetime::Days30}, ui::SetGroupLifetime{Lifetime::Days30});
  add(act::OpenConsentInfo{}, ui::ShowConsentInfo{});
  add(act::TapPriorityCount{}, ui::ShowPriorityList{});
  add(act::LongTapParticipant{3}, ui::ShowOwnerRestriction{3});
  // Larger than 65535, so an index squeezed into 16 bits would show up as 4464.
  add(act::ToggleChatMessageExpanded{70000}, ui::ToggleChatExpanded{70000});
  add(act::ToggleChatMessageSelected{12}, ui::ToggleChatSelected{12});
  add(act::CancelChatSelection{}, ui::ClearChatSelection{});
  add(act::RequestDeleteChatSelection{}, ui::AskDeleteChatSelection{});
  // emplace ignores a key that is already present, so two entries for the same action would leave
  // fewer than 24 here.
  ASSERT_EQ(with_event.size(), 24u);

  // Expands over every index from 0 to kActionCount - 1, so an action added later without an entry
  // above is expected to give no event.
  [&]<size_t... K>(std::index_sequence<K...>) {
    auto check = [&](size_t k, BridgeAction a) {
      SCOPED_TRACE(action_name(static_cast<uint8_t>(k)));
      auto it = with_event.find(static_cast<uint8_t>(k));
      if (it == with_event.end()) {
        // An unlisted action is tested with its default payload.
        EXPECT_FALSE(ui_event_for_action(a).has_value());
      } else {
        // Uses the listed action rather than the default-built a, so the payload is compared as
        // well as the kind of event.
        auto got = ui_event_for_action(it->second.first);
        // A failure returns from the check lambda only, so the remaining actions are still tested.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, it->second.second) << ui_event_name(*got);
      }
    };
    (check(K, BridgeAction(std::in_place_index<K>)), ...);
  }
  (std::make_index_sequence<kActionCount>{});
}

// locale_code_of_tag answers 6 for these tags, and the transition would ignore SetLocale with 6.
// The mapping therefore has to give code 0, so that an unknown tag still selects a language.
TEST(UiEventForAction, UnknownLanguageSelectsEnglish) {
  for (std::string_view tag : {"EN", "fra", "", "xx"}) {
    auto got = ui_event_for_action(act::SelectLanguage{std::string(tag)});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, UiEvent(ui::SetLocale{0})) << tag;
  }
}

}  // namespace ui_state_test
}  // namespace talvir::core::state
