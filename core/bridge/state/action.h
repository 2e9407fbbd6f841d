/*
 * Gives each user action its own small struct, gathers the structs into one variant, and derives
 * the action number from a type or a value at compile time or run time. A handler gets the payload
 * from the held struct, while reporting goes from action_k through action_label_index to a label
 * string. The order of the variant list ties all of this together: moving an entry changes its
 * number and the label looked up for it. The static_asserts check the number of entries and that
 * the two call actions are neighbours, but not the rest of the order.
 */
#pragma once
// The core's own action. Every page action is converted into one BridgeAction
// before the dispatch runs it. The variant index is the action number k, which
// orders the failure-reporting labels; nothing else depends on it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "core/bridge/state/codes.h"

namespace talvir::core {

// One file the user sends.
struct OutgoingAttachment {
  std::string path;
  // None and an empty string are different values here, and the defaulted comparison tells them
  // apart.
  std::optional<std::string> display_name;
  // std::variant compares the held values only when both sides hold the same alternative, and it
  // needs operator== on each one, so every payload struct declares it.
  bool operator==(const OutgoingAttachment&) const = default;
};

namespace act {

// The macro leaves out the closing semicolon, so each use supplies it. Structs made this way are
// empty but still distinct types, which is what lets ActionIndex tell them apart by type alone.
#define TALVIR_EMPTY_ACTION(Name)                 \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  }

// The trailing numbers are plain comments that the compiler never checks. The position in the
// BridgeAction list decides the real number, so a new struct has to go at the same place in both,
// with the numbers after it corrected.
TALVIR_EMPTY_ACTION(ToggleConsent);                   // 0
TALVIR_EMPTY_ACTION(TapCreateGroup);                  // 1
TALVIR_EMPTY_ACTION(TapJoinGroup);                    // 2
TALVIR_EMPTY_ACTION(TapChannelPlusOne);               // 3
TALVIR_EMPTY_ACTION(ToggleMenu);                      // 4
TALVIR_EMPTY_ACTION(MenuHome);                        // 5
TALVIR_EMPTY_ACTION(MenuSettings);                    // 6
TALVIR_EMPTY_ACTION(OpenAbout);                       // 7
TALVIR_EMPTY_ACTION(OpenLegal);                       // 8
TALVIR_EMPTY_ACTION(ToggleDeleteKeyEnabled);          // 9
TALVIR_EMPTY_ACTION(ToggleScreenProtectionDisabled);  // 10
TALVIR_EMPTY_ACTION(NavigateBack);                    // 11
TALVIR_EMPTY_ACTION(CloseOverlay);                    // 12
struct SelectLanguage {                               // 13
  std::string tag;
  bool operator==(const SelectLanguage&) const = default;
};
struct SetGroupName {  // 14
  std::string name;
  bool operator==(const SetGroupName&) const = default;
};
struct SetGroupSize {  // 15
  // Any value from 0 to 255 fits, and a default-built action carries 0; the type itself sets no
  // narrower range.
  uint8_t size = 0;
  bool operator==(const SetGroupSize&) const = default;
};
struct SetGroupLifetime {  // 16
  // The default is spelled out because zero initialisation would give code 0, which is named
  // Days1, and not Unlimited, which is code 5.
  Lifetime lifetime = Lifetime::Unlimited;
  bool operator==(const SetGroupLifetime&) const = default;
};
TALVIR_EMPTY_ACTION(SubmitCreateGroup);    // 17
TALVIR_EMPTY_ACTION(SubmitCreateChannel);  // 18
struct SetPendingChannelDetails {          // 19
  // All three are plain strings, so a value left out can only arrive as an empty string, unlike
  // the optional nickname in SetOwnNickname.
  std::string invite_code;
  std::string channel_name;
  std::string initiator_nickname;
  bool operator==(const SetPendingChannelDetails&) const = default;
};
TALVIR_EMPTY_ACTION(OpenGroupSettings);  // 20
TALVIR_EMPTY_ACTION(SaveGroupSettings);  // 21
struct SetOwnAvatar {                    // 22
  Bytes image;
  bool operator==(const SetOwnAvatar&) const = default;
};
struct SetOwnNickname {  // 23
  // The index has no meaning without the list beside it, so set both: index 2 with Groups and
  // index 2 with Channels are different, unequal actions.
  EntityList list = EntityList::Groups;
  uint32_t index = 0;
  std::optional<std::string> nickname;  // none clears the nickname
  bool operator==(const SetOwnNickname&) const = default;
};
TALVIR_EMPTY_ACTION(GenerateGroupInvite);  // 24
TALVIR_EMPTY_ACTION(SaveInvite);           // 25
TALVIR_EMPTY_ACTION(OpenConsentInfo);      // 26
struct SelectEntityByIndex {               // 27
  EntityList list = EntityList::Groups;
  uint32_t index = 0;
  bool operator==(const SelectEntityByIndex&) const = default;
};
TALVIR_EMPTY_ACTION(OpenGroupsList);      // 28
TALVIR_EMPTY_ACTION(OpenMembershipList);  // 29
TALVIR_EMPTY_ACTION(OpenChannelsList);    // 30
struct OpenChannelBlock {                 // 31
  uint32_t index = 0;
  bool operator==(const OpenChannelBlock&) const = default;
};
struct RequestEntityRemoval {  // 32
  EntityList list = EntityList::Groups;
  uint32_t index = 0;
  bool operator==(const RequestEntityRemoval&) const = default;
};
TALVIR_EMPTY_ACTION(ConfirmEntityRemoval);  // 33
struct TapNote {                            // 34
  uint8_t slot_index = 0;
  bool operator==(const TapNote&) const = default;
};
TALVIR_EMPTY_ACTION(TapPriorityAll);    // 35
TALVIR_EMPTY_ACTION(TapPriorityCount);  // 36
struct LongTapParticipant {             // 37
  uint8_t slot_index = 0;
  bool operator==(const LongTapParticipant&) const = default;
};
struct TapParticipant {  // 38
  uint8_t slot_index = 0;
  bool operator==(const TapParticipant&) const = default;
};
struct LongTapSelfSlot {  // 39
  uint8_t slot_index = 0;
  // An action built without a zone says Other, so it does not pass for a tap on the name or the
  // avatar.
  SlotZone zone = SlotZone::Other;
  bool operator==(const LongTapSelfSlot&) const = default;
};
struct RequestRemoveParticipant {  // 40
  uint8_t slot_index = 0;
  bool operator==(const RequestRemoveParticipant&) const = default;
};
TALVIR_EMPTY_ACTION(ConfirmRemoveParticipant);  // 41
struct RequestLeaveGroup {                      // 42
  uint32_t index = 0;
  bool operator==(const RequestLeaveGroup&) const = default;
};
TALVIR_EMPTY_ACTION(ConfirmLeaveGroup);  // 43
struct SubmitJoinByCode {                // 44
  std::string code;
  bool operator==(const SubmitJoinByCode&) const = default;
};
struct SubmitJoinByCodeNamed {  // 45
  std::string code;
  std::string nickname;
  bool operator==(const SubmitJoinByCodeNamed&) const = default;
};
TALVIR_EMPTY_ACTION(PollPendingInvites);  // 46
// The forms for one file and for several are separate alternatives. The same single file sent as
// SendFile has number 47 and as SendFiles number 48, so the two never compare equal and they
// report under different labels.
struct SendFile {                         // 47
  uint8_t peer_slot_index = 0;
  std::string path;
  std::optional<std::string> display_name;
  bool priority = false;
  bool operator==(const SendFile&) const = default;
};
struct SendFiles {  // 48
  uint8_t peer_slot_index = 0;
  // The vector may be empty as far as the type is concerned; code that handles the action cannot
  // assume a first element.
  std::vector<OutgoingAttachment> files;
  bool priority = false;
  bool operator==(const SendFiles&) const = default;
};
// Carries neither a peer slot nor a priority flag, in contrast to SendFile, where both travel with
// the path.
struct SendPriorityFile {  // 49
  std::string path;
  std::optional<std::string> display_name;
  bool operator==(const SendPriorityFile&) const = default;
};
struct SendPriorityFiles {  // 50
  std::vector<OutgoingAttachment> files;
  bool operator==(const SendPriorityFiles&) const = default;
};
struct SaveAttachment {  // 51
  uint8_t peer_slot_index = 0;
  Bytes attachment_id;
  std::string target_path;
  bool operator==(const SaveAttachment&) const = default;
};
struct CancelAttachment {  // 52
  uint8_t peer_slot_index = 0;
  Bytes attachment_id;
  bool operator==(const CancelAttachment&) const = default;
};
struct RequestAttachmentAgain {  // 53
  uint8_t peer_slot_index = 0;
  Bytes attachment_id;
  bool operator==(const RequestAttachmentAgain&) const = default;
};
struct SendMessage {  // 54
  uint8_t peer_slot_index = 0;
  std::string text;
  bool operator==(const SendMessage&) const = default;
};
TALVIR_EMPTY_ACTION(VoiceCall);  // 55
// 56: queued by the call overlay, never produced from a page record.
struct CallOverlayAction {
  // Held as a raw byte, so it can also contain a value with no defined code. The number of this
  // struct must stay directly after VoiceCall, since the label shift relies on it.
  uint8_t action = 0;  // a call overlay action code
  bool operator==(const CallOverlayAction&) const = default;
};
struct MarkDialogRead {  // 57
  uint8_t peer_slot_index = 0;
  bool operator==(const MarkDialogRead&) const = default;
};
struct SetDialogDraft {  // 58
  std::string text;
  bool operator==(const SetDialogDraft&) const = default;
};
struct ToggleChatMessageExpanded {  // 59
  uint32_t index = 0;
  bool operator==(const ToggleChatMessageExpanded&) const = default;
};
struct ToggleChatMessageSelected {  // 60
  uint32_t index = 0;
  bool operator==(const ToggleChatMessageSelected&) const = default;
};
TALVIR_EMPTY_ACTION(CancelChatSelection);         // 61
TALVIR_EMPTY_ACTION(RequestDeleteChatSelection);  // 62
TALVIR_EMPTY_ACTION(ConfirmDeleteChatSelection);  // 63
struct TogglePriorityRecipient {                  // 64
  uint8_t slot_index = 0;
  bool operator==(const TogglePriorityRecipient&) const = default;
};
struct SetPriorityDraft {  // 65
  std::string text;
  bool operator==(const SetPriorityDraft&) const = default;
};
TALVIR_EMPTY_ACTION(CancelPriorityCompose);  // 66
TALVIR_EMPTY_ACTION(SendPriority);           // 67
struct AcknowledgePriority {                 // 68
  uint32_t message_index = 0;
  bool operator==(const AcknowledgePriority&) const = default;
};
struct SendChannelPriority {  // 69
  std::string text;
  bool operator==(const SendChannelPriority&) const = default;
};
struct SetParticipantBlock {  // 70
  // The four flags are independent, and all of them start false, so a default-built action blocks
  // nothing.
  bool block_plain = false;
  bool block_priority = false;
  bool block_for_me = false;
  bool block_for_all = false;
  // None is distinct from zero seconds; code that reads it has to test for presence before using
  // the number.
  std::optional<uint64_t> block_secs;
  bool operator==(const SetParticipantBlock&) const = default;
};

#undef TALVIR_EMPTY_ACTION

}  // namespace act

// Alternative i is the action with number k = i.
using BridgeAction = std::variant<
    act::ToggleConsent, act::TapCreateGroup, act::TapJoinGroup, act::TapChannelPlusOne, act::ToggleMenu, act::MenuHome,
    act::MenuSettings, act::OpenAbout, act::OpenLegal, act::ToggleDeleteKeyEnabled, act::ToggleScreenProtectionDisabled,
    act::NavigateBack, act::CloseOverlay, act::SelectLanguage, act::SetGroupName, act::SetGroupSize,
    act::SetGroupLifetime, act::SubmitCreateGroup, act::SubmitCreateChannel, act::SetPendingChannelDetails,
    act::OpenGroupSettings, act::SaveGroupSettings, act::SetOwnAvatar, act::SetOwnNickname, act::GenerateGroupInvite,
    act::SaveInvite, act::OpenConsentInfo, act::SelectEntityByIndex, act::OpenGroupsList, act::OpenMembershipList,
    act::OpenChannelsList, act::OpenChannelBlock, act::RequestEntityRemoval, act::ConfirmEntityRemoval, act::TapNote,
    act::TapPriorityAll, act::TapPriorityCount, act::LongTapParticipant, act::TapParticipant, act::LongTapSelfSlot,
    act::RequestRemoveParticipant, act::ConfirmRemoveParticipant, act::RequestLeaveGroup, act::ConfirmLeaveGroup,
    act::SubmitJoinByCode, act::SubmitJoinByCodeNamed, act::PollPendingInvites, act::SendFile, act::SendFiles,
    act::SendPriorityFile, act::SendPriorityFiles, act::SaveAttachment, act::CancelAttachment,
    act::RequestAttachmentAgain, act::SendMessage, act::VoiceCall, act::CallOverlayAction, act::MarkDialogRead,
    act::SetDialogDraft, act::ToggleChatMessageExpanded, act::ToggleChatMessageSelected, act::CancelChatSelection,
    act::RequestDeleteChatSelection, act::ConfirmDeleteChatSelection, act::TogglePriorityRecipient,
    act::SetPriorityDraft, act::CancelPriorityCompose, act::SendPriority, act::AcknowledgePriority,
    act::SendChannelPriority, act::SetParticipantBlock>;

// Written out by hand so that adding an alternative fails to compile until the count is raised
// too. It must stay below 256 because action numbers are kept in a uint8_t.
inline constexpr size_t kActionCount = 71;
// One less than the actions, because numbers 55 and 56 share a label: 71 - 1 = 70.
inline constexpr size_t kActionLabelCount = 70;
// Catches an entry added or dropped, but two entries that swapped places would still pass.
static_assert(std::variant_size_v<BridgeAction> == kActionCount);

namespace detail {
// Declared without a body, so using it with a V that is not a std::variant fails to compile.
template <class A, class V>
struct ActionIndex;
// Matching on std::variant<Ts...> unpacks the alternatives, so that A can be compared with each in
// turn.
template <class A, class... Ts>
struct ActionIndex<A, std::variant<Ts...>> {
  // The lambda runs during compilation. kMatch holds one bool per alternative in list order, and
  // the first true one gives the index: for VoiceCall that is kMatch[55], so value is 55.
  static constexpr size_t value = [] {
    constexpr bool kMatch[] = {std::is_same_v<A, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i)
      if (kMatch[i]) return i;
    // The count itself, 71 for BridgeAction, can never be a real index, so it marks "not found"
    // and makes the assert below fail with a readable message.
    return sizeof...(Ts);
  }();
  static_assert(value < sizeof...(Ts), "not an action type");
};
}  // namespace detail

// The number k of an action type, for tables and switches over the variant.
template <class A>
inline constexpr uint8_t action_k_of = static_cast<uint8_t>(detail::ActionIndex<A, BridgeAction>::value);

// A variant left without a value by an exception reports variant_npos, which the cast turns into
// 255. That is outside the action range, so the label lookups answer with an empty string.
inline uint8_t action_k(const BridgeAction& a) { return static_cast<uint8_t>(a.index()); }

// Index of the failure-reporting label of action k: the overlay's call
// controls share the call's label, so the labels after it are shifted by one.
constexpr uint8_t action_label_index(uint8_t k) {
  constexpr uint8_t kCall = action_k_of<act::VoiceCall>;
  // Subtracting one is right only while a single extra number sits directly after the call. With
  // anything between the two, that entry would get its neighbour's label.
  static_assert(action_k_of<act::CallOverlayAction> == kCall + 1);
  // Examples: 55 stays 55, 56 becomes 55, 57 becomes 56 and 70 becomes 69. The range of k is not
  // checked here, so 71 gives 70; action_label tests k before calling.
  return k <= kCall ? k : static_cast<uint8_t>(k - 1);
}

// The name of action k ("toggle_consent", …, "call_overlay_action", …); empty
// for a k outside 0..70.
std::string_view action_name(uint8_t k);
// The failure-reporting label with index i (0..69); empty outside.
std::string_view action_label_at(uint8_t i);
// The failure-reporting label of action k; empty for a k outside 0..70.
std::string_view action_label(uint8_t k);
// Goes through the number, so the payload has no effect on the label, and a CallOverlayAction with
// any code reports as the voice call.
inline std::string_view action_label(const BridgeAction& a) { return action_label(action_k(a)); }

}  // namespace talvir::core
