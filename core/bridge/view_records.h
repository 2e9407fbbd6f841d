#pragma once
// The page's records built from the core's view: the page state record, the
// dialog rows and snapshot, and the names of the view's own coded fields. They
// live beside the view, above the records they fill.
#include <string_view>

#include "core/bridge/conn.h"
#include "core/bridge/queries.h"
#include "core/bridge/records/app_state.h"
#include "core/bridge/view.h"

namespace talvir::core::records {

std::string_view overlay_name(core::ViewOverlay o);
std::string_view connection_name(core::ConnectionState c);

// Lists and texts move over; the coded fields become names; the four
// counters of the view stay behind.
AppStateDTO build_ui_state(core::ViewState view);

MessageDTO message_to_dto(const core::MessageView& m);
AttachmentDTO attachment_to_dto(const core::AttachmentView& a);
DialogSnapshotDTO dialog_snapshot_to_dto(const core::DialogSnapshotView& s);

// The open dialog's snapshot as the page reads it: the same text as
// serialize_dialog_snapshot of the record of open_dialog_snapshot ("null"
// without one), written from the store's rows into one buffer sized for them,
// so that a long dialog is not copied into a view and a record on the way.
std::string open_dialog_snapshot_json(core::TalvirBridge& b);

}  // namespace talvir::core::records
