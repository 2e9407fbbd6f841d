/*
 * Reads one user action from its JSON form, a variant name with optional content, into the typed
 * action the core works with. The name is looked up in a table, and its position there is the
 * variant number that selects the reader in read_variant. That reader takes either no fields or a
 * fixed list of them, each converted into a member of the action. The first failure ends the
 * reading and is returned as a JsonError, so a partly filled action does not get out. Name table,
 * field tables and switch are tied together only by position and must be changed together.
 */
#include "core/bridge/records/action_dto.h"

#include <array>

#include "base/json_read.h"

namespace talvir::core::records {
namespace {
namespace act = core::act;
using VoidResult = Result<void, JsonError>;
using F = JsonField;
// Marks a field that may be missing. It is used just for fields whose reader yields an optional
// value; fields without it are required.
constexpr auto kOpt = JsonPresence::Optional;
// One constant reader for the whole file, so every field is read under the same rules. As a
// namespace constant it can be used in the lambdas below without a capture.
constexpr JsonReader R = JsonReader::page();

// The position of a name is its variant number: ToggleConsent is 0, SelectLanguage 14,
// SetParticipantBlock 69. A name inserted in the middle shifts all later ones, and the cases of
// read_variant must shift with it. The array has a fixed size: one name too many does not compile,
// but one too few leaves an empty name at the end.
constexpr std::string_view kNames[kBridgeActionDtoCount] = {"ToggleConsent",
                                                            "TapCreateGroup",
                                                            "TapJoinGroup",
                                                            "TapChannelPlusOne",
                                                            "TapVoiceCall",
                                                            "ToggleMenu",
                                                            "MenuHome",
                                                            "MenuSettings",
                                                            "OpenAbout",
                                                            "OpenLegal",
                                                            "ToggleDeleteKeyEnabled",
                                                            "ToggleScreenProtectionDisabled",
                                                            "NavigateBack",
                                                            "CloseOverlay",
                                                            "SelectLanguage",
                                                            "SetGroupName",
                                                            "SetGroupSize",
                                                            "SetGroupLifetime",
                                                            "SubmitCreateGroup",
                                                            "SubmitCreateChannel",
                                                            "SetPendingChannelDetails",
                                                            "OpenGroupSettings",
                                                            "SaveGroupSettings",
                                                            "OpenConsentInfo",
                                                            "SelectEntityByIndex",
                                                            "OpenGroupsList",
                                                            "OpenMembershipList",
                                                            "OpenChannelsList",
                                                            "OpenChannelBlock",
                                                            "RequestEntityRemoval",
                                                            "ConfirmEntityRemoval",
                                                            "GenerateGroupInvite",
                                                            "TapNote",
                                                            "TapPriorityAll",
                                                            "TapPriorityCount",
                                                            "LongTapParticipant",
                                                            "TapParticipant",
                                                            "LongTapSelfSlot",
                                                            "SubmitJoinByCode",
                                                            "SubmitJoinByCodeNamed",
                                                            "SetOwnAvatar",
                                                            "SetOwnNickname",
                                                            "PollPendingInvites",
                                                            "SendFile",
                                                            "SendFiles",
                                                            "SendPriorityFile",
                                                            "SendPriorityFiles",
                                                            "SaveAttachment",
                                                            "CancelAttachment",
                                                            "RequestAttachmentAgain",
                                                            "SendMessage",
                                                            "MarkDialogRead",
                                                            "ToggleChatMessageExpanded",
                                                            "ToggleChatMessageSelected",
                                                            "CancelChatSelection",
                                                            "RequestDeleteChatSelection",
                                                            "ConfirmDeleteChatSelection",
                                                            "SaveInvite",
                                                            "SetDialogDraft",
                                                            "RequestLeaveGroup",
                                                            "ConfirmLeaveGroup",
                                                            "RequestRemoveParticipant",
                                                            "ConfirmRemoveParticipant",
                                                            "TogglePriorityRecipient",
                                                            "SetPriorityDraft",
                                                            "CancelPriorityCompose",
                                                            "SendPriority",
                                                            "AcknowledgePriority",
                                                            "SendChannelPriority",
                                                            "SetParticipantBlock"};

// Handed to each variant reader together with the number, so the reader can tell which variant it
// is working on.
constexpr JsonTaggedSpec kSpec{"BridgeActionDTO", kNames};

// These three lists are turned into enums by position, so their order must be that of the
// enumerators. "Membership" is index 1 and becomes the EntityList with value 1.
constexpr std::string_view kEntityLists[] = {"Groups", "Membership", "Channels"};
// The position counts here, not the number in the name: "Days7" is index 3 and becomes the
// Lifetime with value 3.
constexpr std::string_view kLifetimes[] = {"Days1", "Days2", "Days3", "Days7", "Days30", "Unlimited"};
constexpr std::string_view kSlotZones[] = {"Name", "Avatar", "Other"};

template <class T, class Fn>
VoidResult into(const JsonValue& v, T& out, Fn&& read) {
  // On a failure this returns the error before the assignment, so `out` keeps what it had. On
  // success the value is moved in, which spares a copy for texts, bytes and attachment lists.
  TALVIR_TRY(x, read(v));
  out = std::move(x);
  return {};
}
// The readers are wrapped as function objects so that they can be passed to into() by name. The
// reader has to fit the member: u8 for slots and sizes, u32 for list and message positions.
auto u8 = [](const JsonValue& v) { return R.u8(v); };
auto u32 = [](const JsonValue& v) { return R.u32(v); };
auto text = [](const JsonValue& v) { return R.string(v); };
// The reader for optional text takes a pointer, hence the address of the value.
auto opt_text = [](const JsonValue& v) { return R.optional_string(&v); };
auto flag = [](const JsonValue& v) { return R.boolean(v); };
auto bytes = [](const JsonValue& v) { return R.bytes(v); };

template <class E>
auto enum_of(std::span<const std::string_view> names) {
  // Builds a reader for one enum. The lambda copies the span but not the names behind it, so the
  // list must outlive the reader; the lists above are static.
  return [names](const JsonValue& v) -> Result<E, JsonError> {
    TALVIR_TRY(i, R.enumeration(v, names));
    // The cast itself checks nothing. It relies on enumeration() returning a position inside
    // `names` and on E numbering its values from 0 in the same order.
    return static_cast<E>(i);
  };
}
auto entity_list = enum_of<core::EntityList>(kEntityLists);
auto lifetime = enum_of<core::Lifetime>(kLifetimes);
auto slot_zone = enum_of<core::SlotZone>(kSlotZones);

// The position in this table is the index `i` the callback gets: 0 for the path, 1 for the display
// name.
constexpr F kAttachmentFields[] = {{"path"}, {"display_name", kOpt}};
constexpr JsonRecordSpec kAttachmentSpec{"OutgoingAttachmentDTO", kAttachmentFields};
// Reads one file of a multi-file action. Only the path is required; the display name goes through
// the optional reader.
Result<core::OutgoingAttachment, JsonError> attachment(const JsonValue& v) {
  core::OutgoingAttachment a;
  TALVIR_TRY_VOID(R.record(v, kAttachmentSpec, [&](size_t i, const JsonValue& x) -> VoidResult {
    if (i == 0) return into(x, a.path, text);
    return into(x, a.display_name, opt_text);
  }));
  return a;
}
// Applies the reader above to the elements of a JSON array, for the variants whose `files` field
// holds several attachments.
auto attachments = [](const JsonValue& v) { return R.sequence(v, attachment); };

// Reads the fields of a struct variant into the action `A`; `read(i, value, action)`.
template <class A, size_t N, class Fn>
Result<core::BridgeAction, JsonError> fields(const JsonValue* content, size_t variant, const F (&spec)[N], Fn&& read) {
  // Value-initialised, so a member whose field is not visited, such as a missing optional one,
  // keeps its default and not an undefined value.
  A a{};
  // The content pointer goes to the reader unchecked, so missing content is judged there along
  // with missing fields. Its error returns from here, before the action is wrapped. The generic
  // callbacks below get `a` by reference and learn the action's type from it.
  TALVIR_TRY_VOID(R.struct_variant(content, kSpec, variant, spec,
                                   [&](size_t i, const JsonValue& x) -> VoidResult { return read(i, x, a); }));
  return core::BridgeAction(std::move(a));
}
template <class A>
Result<core::BridgeAction, JsonError> unit(const JsonValue* content, size_t variant) {
  // For variants without fields. The content still goes through the reader, so an unsuitable one
  // can be reported instead of being dropped silently.
  TALVIR_TRY_VOID(R.unit_variant(content, kSpec, variant));
  return core::BridgeAction(A{});
}

// In these tables the order decides which member a value reaches, because the callbacks see only
// the position. Swapping two entries without changing the callback would send a value to the wrong
// member, and no compiler error would show it when both have the same type.
constexpr F kTag[] = {{"tag"}};
constexpr F kName[] = {{"name"}};
constexpr F kSize[] = {{"size"}};
constexpr F kLifetime[] = {{"lifetime"}};
constexpr F kChannelDetails[] = {{"invite_code"}, {"channel_name"}, {"initiator_nickname"}};
// Shared by SelectEntityByIndex and RequestEntityRemoval, so a change here changes the JSON form
// of both.
constexpr F kListIndex[] = {{"list"}, {"index"}};
// Used by four variants that mean different lists: channels, groups to leave, and chat messages to
// expand or select.
constexpr F kIndex[] = {{"index"}};
constexpr F kSlot[] = {{"slot_index"}};
constexpr F kSlotZone[] = {{"slot_index"}, {"zone"}};
constexpr F kCode[] = {{"code"}};
// The nickname is required here, unlike in kOwnNick below, where it may be missing.
constexpr F kCodeNick[] = {{"code"}, {"nickname"}};
constexpr F kImage[] = {{"image"}};
constexpr F kOwnNick[] = {{"list"}, {"index"}, {"nickname", kOpt}};
constexpr F kSendFile[] = {{"peer_slot_index"}, {"path"}, {"display_name", kOpt}, {"priority"}};
constexpr F kSendFiles[] = {{"peer_slot_index"}, {"files"}, {"priority"}};
constexpr F kPriorityFile[] = {{"path"}, {"display_name", kOpt}};
constexpr F kFiles[] = {{"files"}};
constexpr F kSave[] = {{"peer_slot_index"}, {"attachment_id"}, {"target_path"}};
// Shared by CancelAttachment and RequestAttachmentAgain, whose callbacks are alike for that
// reason.
constexpr F kPeerAttachment[] = {{"peer_slot_index"}, {"attachment_id"}};
constexpr F kSendMessage[] = {{"peer_slot_index"}, {"text"}};
constexpr F kPeer[] = {{"peer_slot_index"}};
constexpr F kText[] = {{"text"}};
// Kept apart from kIndex because the field has another name in the JSON, though both are read as
// u32.
constexpr F kMessageIndex[] = {{"message_index"}};
constexpr F kBlock[] = {{"block_plain"}, {"block_priority"}, {"block_for_me"}, {"block_for_all"}, {"block_secs", kOpt}};

// Maps the variant number to the action type, its field table and the member for each position.
// The numbers are positions in kNames, and the compiler does not check that a case fits its name.
// A new variant needs its name, its case and, if it has fields, a table.
Result<core::BridgeAction, JsonError> read_variant(size_t v, const JsonValue* c) {
  switch (v) {
    case 0: return unit<act::ToggleConsent>(c, v);
    case 1: return unit<act::TapCreateGroup>(c, v);
    case 2: return unit<act::TapJoinGroup>(c, v);
    case 3: return unit<act::TapChannelPlusOne>(c, v);
    // The JSON name is TapVoiceCall while the type is VoiceCall; the link between them is the
    // number 4 alone.
    case 4: return unit<act::VoiceCall>(c, v);
    case 5: return unit<act::ToggleMenu>(c, v);
    case 6: return unit<act::MenuHome>(c, v);
    case 7: return unit<act::MenuSettings>(c, v);
    case 8: return unit<act::OpenAbout>(c, v);
    case 9: return unit<act::OpenLegal>(c, v);
    case 10: return unit<act::ToggleDeleteKeyEnabled>(c, v);
    case 11: return unit<act::ToggleScreenProtectionDisabled>(c, v);
    case 12: return unit<act::NavigateBack>(c, v);
    case 13: return unit<act::CloseOverlay>(c, v);
    case 14:
      // With a single field the position can only be 0, so the callback leaves it unnamed. The
      // other one-field variants do the same.
      return fields<act::SelectLanguage>(c, v, kTag, [](size_t, auto& x, auto& a) { return into(x, a.tag, text); });
    case 15:
      return fields<act::SetGroupName>(c, v, kName, [](size_t, auto& x, auto& a) { return into(x, a.name, text); });
    case 16:
      return fields<act::SetGroupSize>(c, v, kSize, [](size_t, auto& x, auto& a) { return into(x, a.size, u8); });
    case 17:
      return fields<act::SetGroupLifetime>(c, v, kLifetime,
                                           [](size_t, auto& x, auto& a) { return into(x, a.lifetime, lifetime); });
    case 18: return unit<act::SubmitCreateGroup>(c, v);
    case 19: return unit<act::SubmitCreateChannel>(c, v);
    case 20:
      return fields<act::SetPendingChannelDetails>(c, v, kChannelDetails, [](size_t i, auto& x, auto& a) {
        // The conditional picks the member to write to, not a value. This works since all three
        // members have one type and one reader: position 0 is the invite code, 1 the channel name
        // and 2 the nickname.
        return into(x, i == 0 ? a.invite_code : i == 1 ? a.channel_name : a.initiator_nickname, text);
      });
    case 21: return unit<act::OpenGroupSettings>(c, v);
    case 22: return unit<act::SaveGroupSettings>(c, v);
    case 23: return unit<act::OpenConsentInfo>(c, v);
    case 24:
      return fields<act::SelectEntityByIndex>(c, v, kListIndex, [](size_t i, auto& x, auto& a) {
        // The members differ in type, so here the conditional chooses between two whole calls,
        // which both return a VoidResult.
        return i == 0 ? into(x, a.list, entity_list) : into(x, a.index, u32);
      });
    case 25: return unit<act::OpenGroupsList>(c, v);
    case 26: return unit<act::OpenMembershipList>(c, v);
    case 27: return unit<act::OpenChannelsList>(c, v);
    case 28:
      // The index is a position in a list, hence u32, whereas slots are read as u8.
      return fields<act::OpenChannelBlock>(c, v, kIndex,
                                           [](size_t, auto& x, auto& a) { return into(x, a.index, u32); });
    case 29:
      return fields<act::RequestEntityRemoval>(c, v, kListIndex, [](size_t i, auto& x, auto& a) {
        return i == 0 ? into(x, a.list, entity_list) : into(x, a.index, u32);
      });
    case 30: return unit<act::ConfirmEntityRemoval>(c, v);
    case 31: return unit<act::GenerateGroupInvite>(c, v);
    case 32:
      return fields<act::TapNote>(c, v, kSlot, [](size_t, auto& x, auto& a) { return into(x, a.slot_index, u8); });
    case 33: return unit<act::TapPriorityAll>(c, v);
    case 34: return unit<act::TapPriorityCount>(c, v);
    case 35:
      return fields<act::LongTapParticipant>(c, v, kSlot,
                                             [](size_t, auto& x, auto& a) { return into(x, a.slot_index, u8); });
    case 36:
      return fields<act::TapParticipant>(c, v, kSlot,
                                         [](size_t, auto& x, auto& a) { return into(x, a.slot_index, u8); });
    case 37:
      return fields<act::LongTapSelfSlot>(c, v, kSlotZone, [](size_t i, auto& x, auto& a) {
        // The zone arrives as a name and becomes an enum by its position: "Avatar" is 1.
        return i == 0 ? into(x, a.slot_index, u8) : into(x, a.zone, slot_zone);
      });
    case 38:
      return fields<act::SubmitJoinByCode>(c, v, kCode, [](size_t, auto& x, auto& a) { return into(x, a.code, text); });
    case 39:
      return fields<act::SubmitJoinByCodeNamed>(
          c, v, kCodeNick, [](size_t i, auto& x, auto& a) { return into(x, i == 0 ? a.code : a.nickname, text); });
    case 40:
      // The picture comes in as bytes through the reader's own byte format, so no decoding is done
      // here.
      return fields<act::SetOwnAvatar>(c, v, kImage, [](size_t, auto& x, auto& a) { return into(x, a.image, bytes); });
    case 41:
      return fields<act::SetOwnNickname>(c, v, kOwnNick, [](size_t i, auto& x, auto& a) {
        // Position 2 goes through the optional reader, so an action without a nickname can be told
        // apart from one with an empty text.
        return i == 0 ? into(x, a.list, entity_list) : i == 1 ? into(x, a.index, u32) : into(x, a.nickname, opt_text);
      });
    case 42: return unit<act::PollPendingInvites>(c, v);
    case 43:
      return fields<act::SendFile>(c, v, kSendFile, [](size_t i, auto& x, auto& a) {
        // The order follows kSendFile. The last field sits under default, so each path returns a
        // value and the lambda's return type can be deduced.
        switch (i) {
          case 0: return into(x, a.peer_slot_index, u8);
          case 1: return into(x, a.path, text);
          case 2: return into(x, a.display_name, opt_text);
          default: return into(x, a.priority, flag);
        }
      });
    case 44:
      return fields<act::SendFiles>(c, v, kSendFiles, [](size_t i, auto& x, auto& a) {
        // The middle field is a whole list: its elements are read one by one, and a failure in one
        // of them fails the action.
        return i == 0   ? into(x, a.peer_slot_index, u8)
               : i == 1 ? into(x, a.files, attachments)
                        : into(x, a.priority, flag);
      });
    case 45:
      // Unlike SendFile, this has neither a peer slot nor a priority flag, so the recipients are
      // not part of this action.
      return fields<act::SendPriorityFile>(c, v, kPriorityFile, [](size_t i, auto& x, auto& a) {
        return i == 0 ? into(x, a.path, text) : into(x, a.display_name, opt_text);
      });
    case 46:
      return fields<act::SendPriorityFiles>(c, v, kFiles,
                                            [](size_t, auto& x, auto& a) { return into(x, a.files, attachments); });
    case 47:
      return fields<act::SaveAttachment>(c, v, kSave, [](size_t i, auto& x, auto& a) {
        // Position 0 is the slot, 1 the attachment id as bytes and 2 the target path as text.
        return i == 0   ? into(x, a.peer_slot_index, u8)
               : i == 1 ? into(x, a.attachment_id, bytes)
                        : into(x, a.target_path, text);
      });
    case 48:
      return fields<act::CancelAttachment>(c, v, kPeerAttachment, [](size_t i, auto& x, auto& a) {
        return i == 0 ? into(x, a.peer_slot_index, u8) : into(x, a.attachment_id, bytes);
      });
    case 49:
      return fields<act::RequestAttachmentAgain>(c, v, kPeerAttachment, [](size_t i, auto& x, auto& a) {
        return i == 0 ? into(x, a.peer_slot_index, u8) : into(x, a.attachment_id, bytes);
      });
    case 50:
      return fields<act::SendMessage>(c, v, kSendMessage, [](size_t i, auto& x, auto& a) {
        // An empty text is not refused by this code; it becomes an action with an empty `text`.
        return i == 0 ? into(x, a.peer_slot_index, u8) : into(x, a.text, text);
      });
    case 51:
      return fields<act::MarkDialogRead>(c, v, kPeer,
                                         [](size_t, auto& x, auto& a) { return into(x, a.peer_slot_index, u8); });
    case 52:
      // Expanding and selecting share kIndex, so both actions expect the position under the field
      // name `index`.
      return fields<act::ToggleChatMessageExpanded>(c, v, kIndex,
                                                    [](size_t, auto& x, auto& a) { return into(x, a.index, u32); });
    case 53:
      return fields<act::ToggleChatMessageSelected>(c, v, kIndex,
                                                    [](size_t, auto& x, auto& a) { return into(x, a.index, u32); });
    case 54: return unit<act::CancelChatSelection>(c, v);
    case 55: return unit<act::RequestDeleteChatSelection>(c, v);
    case 56: return unit<act::ConfirmDeleteChatSelection>(c, v);
    case 57: return unit<act::SaveInvite>(c, v);
    case 58:
      return fields<act::SetDialogDraft>(c, v, kText, [](size_t, auto& x, auto& a) { return into(x, a.text, text); });
    case 59:
      return fields<act::RequestLeaveGroup>(c, v, kIndex,
                                            [](size_t, auto& x, auto& a) { return into(x, a.index, u32); });
    case 60: return unit<act::ConfirmLeaveGroup>(c, v);
    case 61:
      return fields<act::RequestRemoveParticipant>(c, v, kSlot,
                                                   [](size_t, auto& x, auto& a) { return into(x, a.slot_index, u8); });
    case 62: return unit<act::ConfirmRemoveParticipant>(c, v);
    case 63:
      return fields<act::TogglePriorityRecipient>(c, v, kSlot,
                                                  [](size_t, auto& x, auto& a) { return into(x, a.slot_index, u8); });
    case 64:
      return fields<act::SetPriorityDraft>(c, v, kText, [](size_t, auto& x, auto& a) { return into(x, a.text, text); });
    case 65: return unit<act::CancelPriorityCompose>(c, v);
    case 66: return unit<act::SendPriority>(c, v);
    case 67:
      // This one expects `message_index`; content that names the field `index` lacks the required
      // field.
      return fields<act::AcknowledgePriority>(c, v, kMessageIndex,
                                              [](size_t, auto& x, auto& a) { return into(x, a.message_index, u32); });
    case 68:
      // Takes only the text. It shares kText with the two drafts, so a field added for one of them
      // needs a table of its own.
      return fields<act::SendChannelPriority>(c, v, kText,
                                              [](size_t, auto& x, auto& a) { return into(x, a.text, text); });
    // Stands for number 69, the last name. A higher number would land here too, so a name appended
    // to kNames needs its own case, or its content would be read as a SetParticipantBlock.
    default:
      return fields<act::SetParticipantBlock>(c, v, kBlock, [](size_t i, auto& x, auto& a) {
        // Four required flags in the order of kBlock, then the optional duration under default.
        switch (i) {
          case 0: return into(x, a.block_plain, flag);
          case 1: return into(x, a.block_priority, flag);
          case 2: return into(x, a.block_for_me, flag);
          case 3: return into(x, a.block_for_all, flag);
          // Written inline because this is the one field that needs an optional u64. Its reader
          // takes a pointer, as the optional text reader does.
          default: return into(x, a.block_secs, [](auto& y) { return R.optional_u64(&y); });
        }
      });
  }
}

}  // namespace

// The span points into the static table, so it stays valid for the whole run. The position of a
// name in it is the number that bridge_action_variant_index returns.
std::span<const std::string_view> bridge_action_variant_names() { return kNames; }

// Searches the same table as the deserializer, so both agree on the numbers: "RequestLeaveGroup"
// gives 59. A name that is not in the table is reported through the error side of the result.
Result<size_t, JsonError> bridge_action_variant_index(std::string_view name) {
  return json_variant_index(name, kNames);
}

Result<BridgeActionDTO, JsonError> deserialize_bridge_action(const JsonValue& action) {
  // The reader resolves the variant name to its number and passes that on with the content.
  // Content for "SetGroupSize" with size 5 arrives as variant 16, is read by case 16 into a
  // SetGroupSize holding 5, and returns as the pair of 16 and that action.
  return R.adjacently_tagged(action, kSpec,
                             [](size_t variant, const JsonValue* content) -> Result<BridgeActionDTO, JsonError> {
                               // An error from the variant's fields returns here, so a DTO exists
                               // only when the whole content was read.
                               TALVIR_TRY(a, read_variant(variant, content));
                               // The number is narrowed to one byte. With 70 names the highest is
                               // 69, so nothing is lost; beyond 256 names it would wrap.
                               return BridgeActionDTO{static_cast<uint8_t>(variant), std::move(a)};
                             });
}

// Takes the DTO by value and moves the action out, so a caller that passes a temporary pays for no
// copy. The variant number is dropped, since the action carries its own type.
core::BridgeAction bridge_action_from_dto(BridgeActionDTO dto) { return std::move(dto.action); }

}  // namespace talvir::core::records
