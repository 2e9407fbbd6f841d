#pragma once
// The core's interface block and its pure transition. The caller holds the
// bridge mutex around reduce_ui_state and replaces the whole block with the
// result; only SetLocale reaches outside, to switch the translations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/bridge/state/action.h"
#include "core/bridge/state/codes.h"

namespace talvir::core::state {

enum class Screen : uint8_t {
  Main = 0,
  CreateGroup = 1,
  EditGroup = 2,
  JoinGroup = 3,
  JoinChannel = 4,
  GroupFeedOwner = 5,
  GroupFeedMember = 6,
  Chat = 7,
  ChannelChat = 8,
  Settings = 9,
};
// Stored code of "no previous screen".
inline constexpr uint8_t kNoScreenCode = 10;

// Overlay::None is the overlay "nothing shown"; an absent previous overlay
// (std::nullopt, stored code 20) is something else: there is nothing to return to.
enum class Overlay : uint8_t {
  None = 0,
  About = 1,
  Legal = 2,
  ConsentInfo = 3,
  IosScreenNotice = 4,
  GroupsList = 5,
  MembershipList = 6,
  ChannelsList = 7,
  RemoveGroupConfirm = 8,
  LeaveGroupConfirm = 9,
  RemoveChannelConfirm = 10,
  LeaveChannelConfirm = 11,
  InviteCode = 12,
  OwnerRestriction = 13,
  PriorityList = 14,
  PersonalMute = 15,
  SelfProfileEdit = 16,
  SelfAvatarEdit = 17,
  RemoveParticipantConfirm = 18,
  NoNetwork = 19,
};
// Stored code of "no previous overlay".
inline constexpr uint8_t kNoOverlayCode = 20;

constexpr uint8_t code_of(Screen s) { return static_cast<uint8_t>(s); }
constexpr uint8_t code_of(Overlay o) { return static_cast<uint8_t>(o); }
constexpr uint8_t screen_code(std::optional<Screen> s) { return s ? code_of(*s) : kNoScreenCode; }
constexpr uint8_t overlay_code(std::optional<Overlay> o) { return o ? code_of(*o) : kNoOverlayCode; }

// Locale codes: 0 en, 1 ru, 2 pl, 3 ja, 4 be, 5 es; 6 is "not one of them".
inline constexpr uint8_t kLocaleCount = 6;
inline constexpr uint8_t kUnknownLocale = 6;

struct UiState {
  std::string create_group_name;
  std::vector<uint32_t> chat_expanded;   // in the order added, no duplicates
  std::vector<uint32_t> chat_selection;  // in the order added, no duplicates
  std::optional<std::string> invite_code;
  bool menu_open = false;
  bool consent_given = false;
  bool delete_key_enabled = false;
  bool screen_protection_disabled = false;
  bool chat_selection_confirming = false;
  uint8_t locale = 0;
  Lifetime create_group_lifetime = Lifetime::Unlimited;
  Screen screen = Screen::Main;
  std::optional<Screen> previous_screen;
  Overlay overlay = Overlay::None;
  std::optional<Overlay> previous_overlay;
  uint8_t create_group_size = 2;

  bool operator==(const UiState&) const = default;
};

// The events of the transition.
namespace ui {

#define TALVIR_EMPTY_EVENT(Name)                  \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  }

TALVIR_EMPTY_EVENT(GiveConsent);
TALVIR_EMPTY_EVENT(OpenCreateGroup);
TALVIR_EMPTY_EVENT(OpenJoinGroup);
TALVIR_EMPTY_EVENT(OpenJoinChannel);
TALVIR_EMPTY_EVENT(ToggleMenu);
TALVIR_EMPTY_EVENT(GoHome);
TALVIR_EMPTY_EVENT(OpenSettings);
TALVIR_EMPTY_EVENT(ShowAbout);
TALVIR_EMPTY_EVENT(ShowLegal);
TALVIR_EMPTY_EVENT(ShowNoNetwork);
TALVIR_EMPTY_EVENT(ToggleDeleteKey);
TALVIR_EMPTY_EVENT(ToggleScreenProtection);
TALVIR_EMPTY_EVENT(Back);
TALVIR_EMPTY_EVENT(CloseOverlay);
TALVIR_EMPTY_EVENT(CloseAllOverlays);
struct SetLocale {
  uint8_t code = 0;
  bool operator==(const SetLocale&) const = default;
};
struct SetGroupName {
  std::string name;
  bool operator==(const SetGroupName&) const = default;
};
struct SetGroupSize {
  uint8_t size = 0;
  bool operator==(const SetGroupSize&) const = default;
};
struct SetGroupLifetime {
  Lifetime lifetime = Lifetime::Unlimited;
  bool operator==(const SetGroupLifetime&) const = default;
};
TALVIR_EMPTY_EVENT(ShowCreatedGroup);
TALVIR_EMPTY_EVENT(OpenEditGroup);
TALVIR_EMPTY_EVENT(ShowSavedGroup);
TALVIR_EMPTY_EVENT(ShowInviteCode);
TALVIR_EMPTY_EVENT(ShowConsentInfo);
TALVIR_EMPTY_EVENT(AskRemoveGroup);
TALVIR_EMPTY_EVENT(AskLeaveGroup);
TALVIR_EMPTY_EVENT(AskRemoveChannel);
TALVIR_EMPTY_EVENT(AskLeaveChannel);
TALVIR_EMPTY_EVENT(AskRemoveParticipant);
TALVIR_EMPTY_EVENT(ReturnToOverlay);
TALVIR_EMPTY_EVENT(ShowPriorityList);
struct ShowOwnerRestriction {
  uint8_t slot = 0;  // informational: the handler already stored the target
  bool operator==(const ShowOwnerRestriction&) const = default;
};
TALVIR_EMPTY_EVENT(ShowPersonalMute);
TALVIR_EMPTY_EVENT(ShowSelfProfileEdit);
TALVIR_EMPTY_EVENT(ShowSelfAvatarEdit);
struct ToggleChatExpanded {
  uint32_t index = 0;
  bool operator==(const ToggleChatExpanded&) const = default;
};
struct ToggleChatSelected {
  uint32_t index = 0;
  bool operator==(const ToggleChatSelected&) const = default;
};
TALVIR_EMPTY_EVENT(ClearChatSelection);
TALVIR_EMPTY_EVENT(AskDeleteChatSelection);
TALVIR_EMPTY_EVENT(EndChatSelection);

#undef TALVIR_EMPTY_EVENT

}  // namespace ui

using UiEvent =
    std::variant<ui::GiveConsent, ui::OpenCreateGroup, ui::OpenJoinGroup, ui::OpenJoinChannel, ui::ToggleMenu,
                 ui::GoHome, ui::OpenSettings, ui::ShowAbout, ui::ShowLegal, ui::ShowNoNetwork, ui::ToggleDeleteKey,
                 ui::ToggleScreenProtection, ui::Back, ui::CloseOverlay, ui::CloseAllOverlays, ui::SetLocale,
                 ui::SetGroupName, ui::SetGroupSize, ui::SetGroupLifetime, ui::ShowCreatedGroup, ui::OpenEditGroup,
                 ui::ShowSavedGroup, ui::ShowInviteCode, ui::ShowConsentInfo, ui::AskRemoveGroup, ui::AskLeaveGroup,
                 ui::AskRemoveChannel, ui::AskLeaveChannel, ui::AskRemoveParticipant, ui::ReturnToOverlay,
                 ui::ShowPriorityList, ui::ShowOwnerRestriction, ui::ShowPersonalMute, ui::ShowSelfProfileEdit,
                 ui::ShowSelfAvatarEdit, ui::ToggleChatExpanded, ui::ToggleChatSelected, ui::ClearChatSelection,
                 ui::AskDeleteChatSelection, ui::EndChatSelection>;

// The name of an event ("GiveConsent", …), for diagnostics and test output.
std::string_view ui_event_name(const UiEvent& event);

// Where SetLocale switches the translations' current locale. The dispatch
// passes the translations component; tests pass a recorder.
class LocaleSink {
 public:
  virtual ~LocaleSink() = default;
  // Called with a code 0..5, under the caller's bridge mutex.
  virtual void set_locale(uint8_t code) = 0;
};

// The process-wide translations.
LocaleSink& translations_locale();

// Returns the next state. A SetLocale with a code outside 0..5 changes nothing.
UiState reduce_ui_state(UiState state, const UiEvent& event, LocaleSink& locale);
// Same, switching the process-wide translations.
inline UiState reduce_ui_state(UiState state, const UiEvent& event) {
  return reduce_ui_state(std::move(state), event, translations_locale());
}

// The event an action leads to when it is routed straight to the transition
// (or, for long_tap_participant, when its handler declines); none otherwise.
std::optional<UiEvent> ui_event_for_action(const BridgeAction& action);

// "en" 0, "ru" 1, "pl" 2, "ja" 3, "be" 4, "es" 5, anything else 6: the whole
// tag, compared byte for byte.
uint8_t locale_code_of_tag(std::string_view tag);

}  // namespace talvir::core::state
