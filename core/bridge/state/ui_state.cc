/*
 * Turns user interface events into the next UiState. ui_event_for_action translates the bridge
 * actions it has an entry for into an event, and reduce_ui_state applies an event to its own copy
 * of the state and returns that; its one effect outside is the call to the LocaleSink. Screen and
 * overlay each remember a single predecessor, not a stack, so after one step back the next ends at
 * Main or at None. Guarded events that don't fit the current state, or carry a value out of range,
 * leave it as it was.
 */
#include "core/bridge/state/ui_state.h"

#include <algorithm>
#include <array>

#include "base/overloaded.h"
#include "i18n/i18n.h"

namespace talvir::core::state {

namespace {

// Opening an overlay remembers the one it covers, unless nothing was shown.
void open_overlay(UiState& s, Overlay next) {
  // Only one covered overlay is kept: About over PriorityList remembers PriorityList, and Legal
  // opened on top of that remembers About and forgets PriorityList.
  s.previous_overlay = s.overlay == Overlay::None ? std::nullopt : std::optional(s.overlay);
  s.overlay = next;
}

// Returns true when the index was removed.
bool toggle_index(std::vector<uint32_t>& list, uint32_t index) {
  // An index is held at most once, in the order it was picked: toggling 3 in {3, 5} gives {5}, and
  // toggling it again gives {5, 3}.
  auto it = std::find(list.begin(), list.end(), index);
  if (it != list.end()) {
    list.erase(it);
    return true;
  }
  list.push_back(index);
  return false;
}

// Overwrites the earlier predecessor: going from Main to Settings to JoinGroup leaves only
// Settings as the way back. Main is reached after that because Back then finds nothing stored.
void enter_screen(UiState& s, Screen next) {
  s.previous_screen = s.screen;
  s.screen = next;
}

// The confirmation belongs to the selection, so both go together; a flag left set would make the
// next selection start out already confirming.
void clear_chat_selection(UiState& s) {
  s.chat_selection.clear();
  s.chat_selection_confirming = false;
}

// Hands the code on to the translations and discards their result. reduce_ui_state checks the
// range beforehand, so an unusable code is not passed on from there.
class TranslationsLocale final : public LocaleSink {
 public:
  void set_locale(uint8_t code) override { (void)i18n::set_locale(code); }
};

}  // namespace

// The static is built on the first call and lives until the program ends, so callers share one
// sink and may keep the reference.
LocaleSink& translations_locale() {
  static TranslationsLocale sink;
  return sink;
}

// Takes the state by value, so the caller's copy changes only when it stores the result. The
// visitor has no catch-all: a new UiEvent alternative without a handler here stops the build. Only
// SetLocale uses the sink, which is called before the new state is returned.
UiState reduce_ui_state(UiState s, const UiEvent& event, LocaleSink& locale) {
  std::visit(
      Overloaded{
          [&](const ui::GiveConsent&) { s.consent_given = true; },
          [&](const ui::OpenCreateGroup&) {
            // Without consent the event is dropped silently; the same check guards both join
            // screens.
            if (!s.consent_given) return;
            enter_screen(s, Screen::CreateGroup);
            // The form starts afresh on each opening, with the smallest allowed size and no time
            // limit, so nothing typed earlier carries over.
            s.create_group_name.clear();
            s.create_group_size = 2;
            s.create_group_lifetime = Lifetime::Unlimited;
          },
          [&](const ui::OpenJoinGroup&) {
            if (s.consent_given) enter_screen(s, Screen::JoinGroup);
          },
          [&](const ui::OpenJoinChannel&) {
            if (s.consent_given) enter_screen(s, Screen::JoinChannel);
          },
          [&](const ui::ToggleMenu&) { s.menu_open = !s.menu_open; },
          [&](const ui::GoHome&) {
            // Clears the way back, so a Back that follows stays on Main. An open overlay is not
            // touched here.
            s.menu_open = false;
            s.screen = Screen::Main;
            s.previous_screen.reset();
          },
          [&](const ui::OpenSettings&) {
            s.menu_open = false;
            enter_screen(s, Screen::Settings);
          },
          [&](const ui::ShowAbout&) {
            s.menu_open = false;
            open_overlay(s, Overlay::About);
          },
          [&](const ui::ShowLegal&) {
            s.menu_open = false;
            open_overlay(s, Overlay::Legal);
          },
          [&](const ui::ShowNoNetwork&) { open_overlay(s, Overlay::NoNetwork); },
          [&](const ui::ToggleDeleteKey&) { s.delete_key_enabled = !s.delete_key_enabled; },
          [&](const ui::ToggleScreenProtection&) { s.screen_protection_disabled = !s.screen_protection_disabled; },
          [&](const ui::Back&) {
            // Back leaves the screen and closes an open overlay in the same step, and drops what
            // belonged to the view: the invite code, the expanded messages and the selection. With
            // no predecessor it goes to Main.
            s.screen = s.previous_screen.value_or(Screen::Main);
            s.previous_screen.reset();
            s.overlay = Overlay::None;
            s.previous_overlay.reset();
            s.invite_code.reset();
            s.chat_expanded.clear();
            clear_chat_selection(s);
          },
          [&](const ui::CloseOverlay&) {
            // Steps back one overlay: from RemoveGroupConfirm to GroupsList, and on the next call
            // to None. The invite code is wiped whichever overlay was closed.
            s.overlay = s.previous_overlay.value_or(Overlay::None);
            s.previous_overlay.reset();
            s.invite_code.reset();
          },
          [&](const ui::CloseAllOverlays&) {
            s.overlay = Overlay::None;
            s.previous_overlay.reset();
            s.invite_code.reset();
          },
          [&](const ui::SetLocale& e) {
            // The translations accept only the six codes; anything else is a
            // caller's mistake and must not leave the two out of step.
            if (e.code >= kLocaleCount) return;
            s.locale = e.code;
            locale.set_locale(e.code);
          },
          [&](const ui::SetGroupName& e) { s.create_group_name = e.name; },
          [&](const ui::SetGroupSize& e) {
            // Sizes out of range are ignored, not clamped: 11 after 5 leaves 5.
            if (e.size >= 2 && e.size <= 10) s.create_group_size = e.size;
          },
          [&](const ui::SetGroupLifetime& e) {
            // An enum variable can hold a value outside its named ones, so it is turned into its
            // code and looked up again; when that finds no lifetime, the earlier choice stays.
            if (lifetime_from_code(code_of(e.lifetime))) s.create_group_lifetime = e.lifetime;
          },
          [&](const ui::ShowCreatedGroup&) {
            // The predecessor is set outright instead of through enter_screen, so Back leads to
            // the create form even if another screen was showing when the event came.
            // ShowSavedGroup does the same with EditGroup.
            s.screen = Screen::GroupFeedOwner;
            s.previous_screen = Screen::CreateGroup;
          },
          [&](const ui::OpenEditGroup&) { enter_screen(s, Screen::EditGroup); },
          [&](const ui::ShowSavedGroup&) {
            s.screen = Screen::GroupFeedOwner;
            s.previous_screen = Screen::EditGroup;
          },
          [&](const ui::ShowInviteCode&) { s.overlay = Overlay::InviteCode; },
          [&](const ui::ShowConsentInfo&) { s.overlay = Overlay::ConsentInfo; },
          [&](const ui::AskRemoveGroup&) {
            // Honoured only from the list itself, so a request that comes after the list was
            // closed does nothing. Storing the list as predecessor lets a cancelled confirmation
            // return to it.
            if (s.overlay != Overlay::GroupsList) return;
            s.previous_overlay = Overlay::GroupsList;
            s.overlay = Overlay::RemoveGroupConfirm;
          },
          [&](const ui::AskLeaveGroup&) {
            if (s.overlay != Overlay::MembershipList) return;
            s.previous_overlay = Overlay::MembershipList;
            s.overlay = Overlay::LeaveGroupConfirm;
          },
          [&](const ui::AskRemoveChannel&) {
            // Two places may ask: the channel chat screen and the channels list. The event is
            // dropped only when neither is showing.
            if (s.screen != Screen::ChannelChat && s.overlay != Overlay::ChannelsList) return;
            s.previous_overlay = s.overlay;  // None included, so closing lands on None
            s.overlay = Overlay::RemoveChannelConfirm;
          },
          [&](const ui::AskLeaveChannel&) {
            if (s.screen != Screen::ChannelChat && s.overlay != Overlay::ChannelsList) return;
            s.previous_overlay = s.overlay;
            s.overlay = Overlay::LeaveChannelConfirm;
          },
          [&](const ui::AskRemoveParticipant&) {
            if (s.overlay != Overlay::OwnerRestriction) return;
            s.previous_overlay = Overlay::OwnerRestriction;
            s.overlay = Overlay::RemoveParticipantConfirm;
          },
          [&](const ui::ReturnToOverlay&) {
            // The same step back as CloseOverlay, except that the invite code stays in the state.
            s.overlay = s.previous_overlay.value_or(Overlay::None);
            s.previous_overlay.reset();
          },
          [&](const ui::ShowPriorityList&) { open_overlay(s, Overlay::PriorityList); },
          [&](const ui::ShowOwnerRestriction&) { open_overlay(s, Overlay::OwnerRestriction); },
          [&](const ui::ShowPersonalMute&) { open_overlay(s, Overlay::PersonalMute); },
          [&](const ui::ShowSelfProfileEdit&) { open_overlay(s, Overlay::SelfProfileEdit); },
          [&](const ui::ShowSelfAvatarEdit&) { open_overlay(s, Overlay::SelfAvatarEdit); },
          [&](const ui::ToggleChatExpanded& e) { toggle_index(s.chat_expanded, e.index); },
          [&](const ui::ToggleChatSelected& e) {
            // toggle_index returns true on removal, so this catches the last selected message
            // being deselected: {4} becomes empty and the confirmation is withdrawn, while {4, 7}
            // without 4 keeps it.
            if (toggle_index(s.chat_selection, e.index) && s.chat_selection.empty())
              s.chat_selection_confirming = false;
          },
          [&](const ui::ClearChatSelection&) { clear_chat_selection(s); },
          [&](const ui::AskDeleteChatSelection&) {
            if (!s.chat_selection.empty()) s.chat_selection_confirming = true;
          },
          [&](const ui::EndChatSelection&) { clear_chat_selection(s); },
      },
      event);
  return s;
}

// Unlike the reducer, this visitor ends in a catch-all: an action without an entry gives nullopt,
// and a newly added one does so without a build error. Overload resolution prefers the exact
// entries to the generic one.
std::optional<UiEvent> ui_event_for_action(const BridgeAction& action) {
  return std::visit(
      Overloaded{
          [](const act::ToggleConsent&) -> std::optional<UiEvent> { return ui::GiveConsent{}; },
          [](const act::TapCreateGroup&) -> std::optional<UiEvent> { return ui::OpenCreateGroup{}; },
          [](const act::TapJoinGroup&) -> std::optional<UiEvent> { return ui::OpenJoinGroup{}; },
          [](const act::TapChannelPlusOne&) -> std::optional<UiEvent> { return ui::OpenJoinChannel{}; },
          [](const act::ToggleMenu&) -> std::optional<UiEvent> { return ui::ToggleMenu{}; },
          [](const act::MenuHome&) -> std::optional<UiEvent> { return ui::GoHome{}; },
          [](const act::MenuSettings&) -> std::optional<UiEvent> { return ui::OpenSettings{}; },
          [](const act::OpenAbout&) -> std::optional<UiEvent> { return ui::ShowAbout{}; },
          [](const act::OpenLegal&) -> std::optional<UiEvent> { return ui::ShowLegal{}; },
          [](const act::ToggleDeleteKeyEnabled&) -> std::optional<UiEvent> { return ui::ToggleDeleteKey{}; },
          [](const act::ToggleScreenProtectionDisabled&) -> std::optional<UiEvent> {
            return ui::ToggleScreenProtection{};
          },
          [](const act::NavigateBack&) -> std::optional<UiEvent> { return ui::Back{}; },
          [](const act::CloseOverlay&) -> std::optional<UiEvent> { return ui::CloseOverlay{}; },
          [](const act::SelectLanguage& a) -> std::optional<UiEvent> {
            // An unknown tag falls back to code 0, English: "de" gives kUnknownLocale and so 0.
            // Passing on an out-of-range code would make the reducer keep the old language.
            uint8_t code = locale_code_of_tag(a.tag);
            return ui::SetLocale{code == kUnknownLocale ? uint8_t{0} : code};
          },
          [](const act::SetGroupName& a) -> std::optional<UiEvent> { return ui::SetGroupName{a.name}; },
          [](const act::SetGroupSize& a) -> std::optional<UiEvent> { return ui::SetGroupSize{a.size}; },
          [](const act::SetGroupLifetime& a) -> std::optional<UiEvent> { return ui::SetGroupLifetime{a.lifetime}; },
          [](const act::OpenConsentInfo&) -> std::optional<UiEvent> { return ui::ShowConsentInfo{}; },
          [](const act::TapPriorityCount&) -> std::optional<UiEvent> { return ui::ShowPriorityList{}; },
          [](const act::LongTapParticipant& a) -> std::optional<UiEvent> {
            // The slot travels with the event, but the reducer opens the overlay without reading
            // it.
            return ui::ShowOwnerRestriction{a.slot_index};
          },
          [](const act::ToggleChatMessageExpanded& a) -> std::optional<UiEvent> {
            return ui::ToggleChatExpanded{a.index};
          },
          [](const act::ToggleChatMessageSelected& a) -> std::optional<UiEvent> {
            return ui::ToggleChatSelected{a.index};
          },
          [](const act::CancelChatSelection&) -> std::optional<UiEvent> { return ui::ClearChatSelection{}; },
          [](const act::RequestDeleteChatSelection&) -> std::optional<UiEvent> { return ui::AskDeleteChatSelection{}; },
          [](const auto&) -> std::optional<UiEvent> { return std::nullopt; },
      },
      action);
}

uint8_t locale_code_of_tag(std::string_view tag) {
  // A tag's position is its locale code, so reordering the list would change the meaning of codes
  // already held in a state.
  static constexpr std::array<std::string_view, kLocaleCount> kTags{"en", "ru", "pl", "ja", "be", "es"};
  // Whole tags are compared and case counts, so "EN" or "en-US" is not found and yields
  // kUnknownLocale.
  for (uint8_t i = 0; i < kLocaleCount; ++i)
    if (tag == kTags[i]) return i;
  return kUnknownLocale;
}

std::string_view ui_event_name(const UiEvent& event) {
  // Must follow the order of the UiEvent alternatives, since index() picks the name. The array
  // size stops a surplus name at compile time, but a missing one shifts those after it and leaves
  // the last name empty, and two swapped ones compile as well.
  static constexpr std::array<std::string_view, std::variant_size_v<UiEvent>> kNames{"GiveConsent",
                                                                                     "OpenCreateGroup",
                                                                                     "OpenJoinGroup",
                                                                                     "OpenJoinChannel",
                                                                                     "ToggleMenu",
                                                                                     "GoHome",
                                                                                     "OpenSettings",
                                                                                     "ShowAbout",
                                                                                     "ShowLegal",
                                                                                     "ShowNoNetwork",
                                                                                     "ToggleDeleteKey",
                                                                                     "ToggleScreenProtection",
                                                                                     "Back",
                                                                                     "CloseOverlay",
                                                                                     "CloseAllOverlays",
                                                                                     "SetLocale",
                                                                                     "SetGroupName",
                                                                                     "SetGroupSize",
                                                                                     "SetGroupLifetime",
                                                                                     "ShowCreatedGroup",
                                                                                     "OpenEditGroup",
                                                                                     "ShowSavedGroup",
                                                                                     "ShowInviteCode",
                                                                                     "ShowConsentInfo",
                                                                                     "AskRemoveGroup",
                                                                                     "AskLeaveGroup",
                                                                                     "AskRemoveChannel",
                                                                                     "AskLeaveChannel",
                                                                                     "AskRemoveParticipant",
                                                                                     "ReturnToOverlay",
                                                                                     "ShowPriorityList",
                                                                                     "ShowOwnerRestriction",
                                                                                     "ShowPersonalMute",
                                                                                     "ShowSelfProfileEdit",
                                                                                     "ShowSelfAvatarEdit",
                                                                                     "ToggleChatExpanded",
                                                                                     "ToggleChatSelected",
                                                                                     "ClearChatSelection",
                                                                                     "AskDeleteChatSelection",
                                                                                     "EndChatSelection"};
  return kNames[event.index()];
}

}  // namespace talvir::core::state
