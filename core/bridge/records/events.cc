/*
 * Writes event records as JSON text and translates between call codes and their names. Each record
 * function fills its own JsonWriter in a fixed key order and hands over the finished text. The
 * lookups report no errors: an unknown code or text gets a fallback value instead.
 */
#include "core/bridge/records/events.h"

namespace talvir::core::records {

std::string serialize_dialog_changed(const DialogChangedDTO& c) {
  JsonWriter w(160);
  w.begin_object();
  w.key("address");
  write_dialog_address(w, c.address);
  w.field("revision", c.revision);
  w.field("terminal", c.terminal);
  w.end_object();
  return w.take();
}

// The code is used as an index, so the names must stay in the order of CallPhase: 8 gives
// "ACTIVE", 77 gives "HIDDEN".
std::string_view serialize_call_phase(uint8_t phase) {
  static constexpr std::string_view kPhases[] = {"HIDDEN",   "CONFIRM_OUTGOING", "FETCHING_MEDIA", "OUTGOING",
                                                 "INCOMING", "ANSWERING",        "CONNECTING",     "RECONNECTING",
                                                 "ACTIVE",   "ENDING",           "FAILED"};
  return phase < std::size(kPhases) ? kPhases[phase] : kPhases[0];
}

std::string serialize_call_state(const CallStateView& s) {
  JsonWriter w;
  w.begin_object();
  w.field("phase", serialize_call_phase(s.phase));
  w.field("peer_name", s.peer_name);
  w.field("call_id", s.call_id);
  w.field("muted", s.muted);
  w.field("message", s.message);
  w.end_object();
  return w.take();
}

CallOverlayAction parse_call_overlay_action(std::string_view text) {
  static constexpr std::string_view kActions[] = {"CONFIRM_OUTGOING", "CANCEL_OUTGOING", "ANSWER_INCOMING",
                                                  "DECLINE_INCOMING", "END_CURRENT",     "TOGGLE_MUTE",
                                                  "DISMISS_TERMINAL"};
  // The position found becomes the enum value, so kActions must follow CallOverlayAction:
  // "END_CURRENT" is at 4, which is EndCurrent.
  for (size_t i = 0; i < std::size(kActions); ++i)
    if (text == kActions[i]) return static_cast<CallOverlayAction>(i);
  return CallOverlayAction::Unrecognized;
}

// "expired" and "no_answer" share code 4, so a code can't always be turned back into its reason.
uint16_t call_end_code(std::string_view reason) {
  struct Row {
    std::string_view reason;
    uint16_t code;
  };
  static constexpr Row kCodes[] = {{"declined", 2},       {"busy", 3},         {"expired", 4},
                                   {"no_answer", 4},      {"incompatible", 5}, {"permission_denied", 6},
                                   {"telecom_denied", 7}, {"media_failed", 8}, {"scope_destroyed", 9}};
  for (const Row& r : kCodes)
    if (reason == r.reason) return r.code;
  return 1;
}

std::string_view camera_state_name(CameraState s) {
  switch (s) {
    case CameraState::Denied: return "denied";
    case CameraState::Busy: return "busy";
    case CameraState::None: break;
  }
  return "none";
}

std::string serialize_camera_event(const CameraEvent& e) {
  JsonWriter w;
  w.begin_object();
  w.field("text", e.text());
  w.key("state");
  // The key is written even without a state, with null as its value. CameraState::None is
  // different: it gives the text "none".
  if (auto s = e.state())
    w.value(camera_state_name(*s));
  else
    w.null();
  w.end_object();
  return w.take();
}

}  // namespace talvir::core::records
