/*
 * Identifies a dialog by a group and a one-byte slot, and works on a state object that the caller
 * owns and passes to each function. What is open and what is drafted are held apart, so no single
 * call changes both.
 */
#pragma once
// The dialog the chat screen shows and the unsent text of every dialog.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/ids.h"
#include "base/locked.h"

namespace talvir::core::state {

struct OpenDialog {
  GroupId group;
  uint8_t slot = 0;
  bool operator==(const OpenDialog&) const = default;
};

struct DialogDraft {
  GroupId group;
  uint8_t slot = 0;
  std::string text;
  bool operator==(const DialogDraft&) const = default;
};

struct DialogState {
  // Empty while no dialog is open.
  Locked<std::optional<OpenDialog>> open{"dialog.open"};
  // Ordered by group, then slot. An entry outlives the closing of its dialog until it is cleared
  // or its group's drafts are dropped.
  Locked<std::map<std::pair<GroupId, uint8_t>, std::string>> drafts{"dialog.drafts"};
};

std::optional<OpenDialog> open_dialog(DialogState& d);
void set_open_dialog(DialogState& d, const GroupId& group, uint8_t slot);
void close_dialog(DialogState& d);
void close_dialog_if(DialogState& d, const GroupId& group);
void close_dialog_if_slot(DialogState& d, const GroupId& group, uint8_t slot);

void store_dialog_draft(DialogState& d, const GroupId& group, uint8_t slot, std::string text);
void clear_dialog_draft(DialogState& d, const GroupId& group, uint8_t slot);
std::optional<std::string> dialog_draft(DialogState& d, const GroupId& group, uint8_t slot);
std::vector<DialogDraft> dialog_drafts(DialogState& d);
void drop_dialog_drafts_of(DialogState& d, const GroupId& group);

}  // namespace talvir::core::state
