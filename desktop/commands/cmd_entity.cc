/*
 * Serves the page's reads of the active entity, its dialog and the invite code on show, and also
 * starts the camera and drives the connection tick. A handler captures nothing: it takes the
 * bridge or camera slot and its arguments from the call, and a missing one ends the command with
 * an error before any work. The reads answer with serialized records or raw bytes. The QR and
 * countdown commands share one lookup of the code, so both speak of the same one.
 */
#include "desktop/commands/cmd_entity.h"

#include "core/bridge/queries.h"
#include "core/bridge/view_records.h"
#include "desktop/commands/cmd_dispatch.h"
#include "desktop/commands/cmd_services.h"
#include "qr/invite_code.h"
#include "qr/qr_render.h"

namespace talvir::desktop {

using core::records::InviteQrDTO;
using core::records::message_to_dto;
using core::records::MessageDTO;
using core::records::serialize_avatar_revisions;
using core::records::serialize_invite_qr;
using core::records::serialize_messages;
using core::records::serialize_participants;
using shell::Answer;
using shell::Call;
using shell::CommandResult;
using shell::Run;

namespace {
// Passes the code through validation before use, so a code that fails it counts as none shown.
std::optional<std::string> shown_code(core::TalvirBridge& b) {
  auto code = core::read_ui(b).invite_code;
  if (!code) return std::nullopt;
  return qr::validate_invite_code(std::move(*code));
}
}  // namespace

// Empty when no valid code is shown or when the code cannot be rendered.
std::optional<InviteQrDTO> active_invite_qr_matrix(core::TalvirBridge& b) {
  auto code = shown_code(b);
  if (!code) return std::nullopt;
  auto m = qr::render_invite_qr(*code);
  if (!m) return std::nullopt;
  return InviteQrDTO{m->size, std::move(m->dark)};
}

// Looks up the time left by the code itself; a code without a known time gives nothing, as does no
// code.
std::optional<uint32_t> active_invite_seconds_left(core::TalvirBridge& b) {
  auto code = shown_code(b);
  if (!code) return std::nullopt;
  auto left = b.invite_codes.invite_code_seconds_left(*code);
  if (!left) return std::nullopt;
  return qr::whole_seconds_left(*left);
}

void register_entity_commands(shell::CommandTable& table) {
  table.add("participants_of_active_entity", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    return Answer::json_text(serialize_participants(core::participants_of_active_entity(*bridge)));
  });
  table.add("avatar_bytes_of_active_slot", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(slot, c.args.u8("slotIndex"));
    TALVIR_TRY(revision, c.args.u64("revision"));
    auto bytes = core::avatar_bytes_of_active_slot(*bridge, slot, revision);
    // An avatar that is not there is answered as zero bytes, not as null, so the page always
    // receives a byte answer on success.
    return Answer::bytes(bytes ? std::move(*bytes) : Bytes{});
  });
  table.add("avatar_revisions_of_active_entity", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    return Answer::json_text(serialize_avatar_revisions(core::avatar_revisions_of_active_entity(*bridge)));
  });
  table.add("dialog_page", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    TALVIR_TRY(limit, c.args.u32("limit"));
    std::vector<MessageDTO> rows;
    // Converted one by one, which keeps the order the core returned.
    for (const auto& m : core::dialog_page(*bridge, limit)) rows.push_back(message_to_dto(m));
    return Answer::json_text(serialize_messages(rows));
  });
  table.add("open_dialog_snapshot", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    return Answer::json_text(core::records::open_dialog_snapshot_json(*bridge));
  });
  table.add("invite_qr_matrix", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    // The empty case goes to the serializer too, so this command has no null branch of its own.
    return Answer::json_text(serialize_invite_qr(active_invite_qr_matrix(*bridge)));
  });
  table.add("invite_time_remaining_secs", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    auto left = active_invite_seconds_left(*bridge);
    // Tests whether there is a value, not whether it is above zero: 0 seconds left is answered as
    // 0, and null means there is no countdown.
    return left ? Answer::json_text(std::to_string(*left)) : Answer::null();
  });
  table.add("camera_start", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(slot, c.state<CameraSlot>("slot"));
    // Both channels are taken before the scanner starts, so a bad argument starts nothing. The
    // scanner then receives them by move.
    TALVIR_TRY(frames, c.args.channel("frames"));
    TALVIR_TRY(events, c.args.channel("events"));
    start_qr_scanner(*slot, std::move(frames), std::move(events));
    return Answer::null();
  });
  table.add("connection_tick", Run::Async, [](Call& c) -> CommandResult {
    TALVIR_TRY(bridge, c.state<core::TalvirBridge>("bridge"));
    core::connection_tick(*bridge);
    // Follows the tick so that changes it caused reach the page in the same call. A notice whose
    // emission fails is not acknowledged and stays pending for a later pass.
    emit_dialog_changes(*c.app, *bridge);
    return Answer::null();
  });
}

}  // namespace talvir::desktop
