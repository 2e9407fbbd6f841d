#pragma once
// The fields of the page state, in the order of the page record's JSON keys:
// the one list from which the core's ViewState and the page's AppStateDTO
// declare their members, build_ui_state copies the one into the other and
// serialize_app_state writes the keys. A new field is one line here.
//
// X(kind, name): the kind is the sort of value. The view (core::view_types)
// and the page record (page_types) each give a kind a type: the view keeps
// the core's codes where the page record has their names; the other kinds
// are the same on both sides (field_types).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvir::core::records::field_types {
using Bool = bool;
using U8 = uint8_t;
using U32 = uint32_t;
using OptU8 = std::optional<uint8_t>;
using OptU32 = std::optional<uint32_t>;
using OptU64 = std::optional<uint64_t>;
using Text = std::string;
using OptText = std::optional<std::string>;
using TextList = std::vector<std::string>;
using BoolList = std::vector<bool>;
using U8List = std::vector<uint8_t>;
using U32List = std::vector<uint32_t>;
}  // namespace talvir::core::records::field_types

#define TALVIR_PAGE_STATE_FIELDS(X)                                       \
  X(Screen, screen)                                                       \
  X(Overlay, overlay)                                                     \
  X(OptOverlay, previous_overlay)                                         \
  X(Bool, menu_open)                                                      \
  X(Bool, consent_given)                                                  \
  X(U32, groups_count)                                                    \
  X(U32, membership_count)                                                \
  X(U32, channels_count)                                                  \
  X(TextList, groups_list)                                                \
  X(TextList, membership_list)                                            \
  X(TextList, channels_list)                                              \
  X(BoolList, groups_regular_unread)                                      \
  X(BoolList, groups_priority_unread)                                     \
  X(BoolList, membership_regular_unread)                                  \
  X(BoolList, membership_priority_unread)                                 \
  X(BoolList, channels_regular_unread)                                    \
  X(BoolList, channels_priority_unread)                                   \
  X(Bool, notify_groups_regular)                                          \
  X(Bool, notify_groups_priority)                                         \
  X(Bool, notify_membership_regular)                                      \
  X(Bool, notify_membership_priority)                                     \
  X(Bool, notify_channels_regular)                                        \
  X(Bool, notify_channels_priority)                                       \
  X(Bool, notify_global_regular)                                          \
  X(Bool, notify_global_priority)                                         \
  X(OptEntityList, active_list)                                           \
  X(OptU32, active_index)                                                 \
  X(Bool, settings_delete_key_enabled)                                    \
  X(Bool, settings_screen_protection_disabled)                            \
  X(Text, locale)                                                         \
  X(Text, create_group_name)                                              \
  X(U8, create_group_size)                                                \
  X(Lifetime, create_group_lifetime)                                      \
  X(OptText, invite_code)                                                 \
  X(OptU8, owner_restriction_slot)                                        \
  X(U8, priority_count)                                                   \
  X(Bool, priority_all_active)                                            \
  X(U8List, priority_selected_slots)                                      \
  X(OptText, priority_draft)                                              \
  X(MonitorRows, priority_monitor_rows)                                   \
  X(Bool, restriction_block_plain)                                        \
  X(Bool, restriction_block_priority)                                     \
  X(Bool, restriction_block_for_me)                                       \
  X(Bool, restriction_block_for_all)                                      \
  X(OptText, active_group_name)                                           \
  X(JoinKind, join_kind)                                                  \
  X(OptU8, dialog_peer_slot)                                              \
  X(OptText, dialog_peer_name)                                            \
  X(OptText, dialog_draft)                                                \
  X(U32List, chat_expanded)                                               \
  X(U32List, chat_selection)                                              \
  X(Bool, chat_selection_confirming)                                      \
  X(OptU64, chat_block_remaining_secs)                                    \
  X(OptU64, priority_block_remaining_secs)                                \
  /* Part of the active group's stored chat history could not be read. */ \
  X(Bool, chat_history_unreadable)                                        \
  /* The active group's stored files could not be read: it is locked. */  \
  X(Bool, group_unreadable)                                               \
  X(Bool, can_create_channel_here)                                        \
  X(Bool, termination_delivery_failed)                                    \
  X(OptLastError, last_error)                                             \
  X(Bool, join_in_progress)                                               \
  X(Bool, persistence_active)                                             \
  X(OptOfflineNotice, offline_notice)                                     \
  X(Connection, connection)
