/*
 * Keeps the open dialog and the drafts in two separately locked cells and reaches each only
 * through `with`, which runs a lambda on the guarded value. Each function takes just one of the
 * two locks, so closing a dialog leaves its draft in place, and a draft can be stored for a dialog
 * that is not open. Readers return copies, which later writes do not change.
 */
#include "core/bridge/state/dialog.h"

namespace talvir::core::state {

using Open = std::optional<OpenDialog>;
using DraftMap = std::map<std::pair<GroupId, uint8_t>, std::string>;

std::optional<OpenDialog> open_dialog(DialogState& d) {
  return d.open.with([](Open& o) { return o; });
}

void set_open_dialog(DialogState& d, const GroupId& group, uint8_t slot) {
  d.open.with([&](Open& o) { o = OpenDialog{group, slot}; });
}

void close_dialog(DialogState& d) {
  d.open.with([](Open& o) { o.reset(); });
}

void close_dialog_if(DialogState& d, const GroupId& group) {
  // The comparison and the reset share one `with` call, so a dialog opened for another group in
  // the meantime is not closed by mistake.
  d.open.with([&](Open& o) {
    if (o && o->group == group) o.reset();
  });
}

void close_dialog_if_slot(DialogState& d, const GroupId& group, uint8_t slot) {
  d.open.with([&](Open& o) {
    if (o && o->group == group && o->slot == slot) o.reset();
  });
}

void store_dialog_draft(DialogState& d, const GroupId& group, uint8_t slot, std::string text) {
  d.drafts.with([&](DraftMap& m) { m.insert_or_assign({group, slot}, std::move(text)); });
}

void clear_dialog_draft(DialogState& d, const GroupId& group, uint8_t slot) {
  d.drafts.with([&](DraftMap& m) { m.erase({group, slot}); });
}

std::optional<std::string> dialog_draft(DialogState& d, const GroupId& group, uint8_t slot) {
  return d.drafts.with([&](DraftMap& m) -> std::optional<std::string> {
    auto it = m.find({group, slot});
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

std::vector<DialogDraft> dialog_drafts(DialogState& d) {
  return d.drafts.with([](DraftMap& m) {
    std::vector<DialogDraft> out;
    out.reserve(m.size());
    for (const auto& [key, text] : m) out.push_back({key.first, key.second, text});
    return out;
  });
}

void drop_dialog_drafts_of(DialogState& d, const GroupId& group) {
  // Keys are {group, slot}, so this removes the group's drafts in every slot.
  d.drafts.with([&](DraftMap& m) { std::erase_if(m, [&](const auto& kv) { return kv.first.first == group; }); });
}

}  // namespace talvir::core::state
