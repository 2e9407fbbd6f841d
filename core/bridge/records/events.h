#pragma once
// Records the program pushes to the page outside the state reads: the
// "dialog_changed" payload, the call overlay's state, camera events, and the
// two text tables of the call overlay (its actions and end reasons).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/records/app_state.h"

namespace talvir::core::records {

struct DialogChangedDTO {
  DialogAddressDTO address;
  uint64_t revision = 0;
  bool terminal = false;  // the dialog was destroyed
  bool operator==(const DialogChangedDTO&) const = default;
};
std::string serialize_dialog_changed(const DialogChangedDTO& c);

enum class CallPhase : uint8_t {
  Hidden = 0,
  ConfirmOutgoing = 1,
  FetchingMedia = 2,
  Outgoing = 3,
  Incoming = 4,
  Answering = 5,
  Connecting = 6,
  Reconnecting = 7,
  Active = 8,
  Ending = 9,
  Failed = 10,
};
// The phase's name; any code outside 0..10 is written "HIDDEN".
std::string_view serialize_call_phase(uint8_t phase);

struct CallStateView {
  uint8_t phase = 0;  // CallPhase code
  std::string peer_name;
  std::optional<std::string> call_id;
  bool muted = false;
  std::string message;
  bool operator==(const CallStateView&) const = default;
};
std::string serialize_call_state(const CallStateView& s);

enum class CallOverlayAction : uint8_t {
  ConfirmOutgoing = 0,
  CancelOutgoing = 1,
  AnswerIncoming = 2,
  DeclineIncoming = 3,
  EndCurrent = 4,
  ToggleMute = 5,
  DismissTerminal = 6,
  Unrecognized = 7,
};
// Exact, case-sensitive match on the whole text.
CallOverlayAction parse_call_overlay_action(std::string_view text);

// The terminal code of an end-reason text; 1 for any text not in the table.
uint16_t call_end_code(std::string_view reason);

enum class CameraState : uint8_t { Denied = 0, Busy = 1, None = 2 };
std::string_view camera_state_name(CameraState s);

// Carries either a decoded text or a failure state, never both.
class CameraEvent {
 public:
  static CameraEvent decoded(std::string text) { return CameraEvent(std::move(text), std::nullopt); }
  static CameraEvent failure(CameraState state) { return CameraEvent(std::nullopt, state); }
  const std::optional<std::string>& text() const { return text_; }
  std::optional<CameraState> state() const { return state_; }

 private:
  CameraEvent(std::optional<std::string> t, std::optional<CameraState> s) : text_(std::move(t)), state_(s) {}
  std::optional<std::string> text_;
  std::optional<CameraState> state_;
};
std::string serialize_camera_event(const CameraEvent& e);

}  // namespace talvir::core::records
