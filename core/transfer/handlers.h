#pragma once
// The attachments' handlers: the page's file actions (attachments.cc), and
// what the pump, the inbox, the opening and the priority messages call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/ids.h"
#include "core/bridge/state/action.h"

namespace talvir::core {

class TalvirBridge;

void handle_send_file(TalvirBridge& b, uint8_t peer_slot, std::string path, std::optional<std::string> display_name,
                      bool priority);
void handle_send_files(TalvirBridge& b, uint8_t peer_slot, std::vector<OutgoingAttachment> files, bool priority);
void handle_save_attachment(TalvirBridge& b, uint8_t peer_slot, Bytes attachment_id, std::string target_path);
void handle_cancel_attachment(TalvirBridge& b, uint8_t peer_slot, Bytes attachment_id);
void handle_request_attachment_again(TalvirBridge& b, uint8_t peer_slot, Bytes attachment_id);
// Files of a priority message, to the recipients chosen in its compose.
void send_priority_file(TalvirBridge& b, std::string path, std::optional<std::string> display_name);
void send_priority_files(TalvirBridge& b, std::vector<OutgoingAttachment> files);

// True when the files were accepted as outgoing parcels.
bool send_files(TalvirBridge& b, const GroupId& group, const ParticipantId& recipient,
                std::vector<OutgoingAttachment> files, std::optional<std::string> caption, bool priority);
// True when the plaintext was a parcel control or attachment record it handled.
bool handle_incoming_parcel(TalvirBridge& b, const GroupId& group, const ParticipantId& sender, ByteView plaintext);
// The pump's attachment phases: follow-up downloads, then uploads and their announcements.
void pump_attachment_downloads(TalvirBridge& b);
void pump_attachment_uploads(TalvirBridge& b);

// At restore (core/routing/open.cc), after the snapshot is read.
// One pending send per own parcel of the group still to be uploaded or
// announced, whose message is still being sent (parcel_send.cc).
void queue_restored_uploads(TalvirBridge& b, const GroupId& group);
// Own messages still sending or pending whose attachment has neither a
// transfer in progress nor a parcel record can never be sent; they are marked
// failed rather than left waiting for ever (parcel_send.cc).
void fail_stranded_attachment_rows(TalvirBridge& b, const GroupId& group);
// The group's unfinished downloads go back on the follow-up list (parcel_receive.cc).
void resume_downloads(TalvirBridge& b, const GroupId& group);

}  // namespace talvir::core
