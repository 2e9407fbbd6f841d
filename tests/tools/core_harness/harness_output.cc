/*
 * Renders three parts of a running core as JSON strings: the page state, the active entity's
 * participants and the open dialog. Each call reads the bridge anew and hands the result to a
 * records serializer; nothing is kept between calls.
 */
#include "tests/tools/core_harness/harness_output.h"

#include "core/bridge/bridge.h"
#include "core/bridge/queries.h"
#include "core/bridge/records/app_state.h"
#include "core/bridge/view.h"
#include "core/bridge/view_records.h"

namespace talvir::core {

// Exactly what the shell's "app_state" command answers.
std::string harness_state_line(TalvirBridge& b) {
  return records::serialize_app_state(records::build_ui_state(build_view_state(b)));
}

// Exactly what "participants_of_active_entity" answers.
std::string harness_participants_line(TalvirBridge& b) {
  return records::serialize_participants(participants_of_active_entity(b));
}

// Exactly what "open_dialog_snapshot" answers.
std::string harness_dialog_line(TalvirBridge& b) {
  auto snap = open_dialog_snapshot(b);
  // An absent snapshot still goes through the serializer, so the caller gets a line to print.
  if (!snap) return records::serialize_dialog_snapshot(std::nullopt);
  return records::serialize_dialog_snapshot(records::dialog_snapshot_to_dto(*snap));
}

}  // namespace talvir::core
