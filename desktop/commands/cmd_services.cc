/*
 * Keeps the call owner and the camera capture in shared slots behind mutexes, and writes the
 * core's re-entry records as JSON. Call requests copy the owner's pointer out of its slot and use
 * it once the lock is free. A camera start ends and joins the earlier thread before it spawns the
 * next, so one slot never has two captures running; what the thread produces is split over two
 * channels, previews on one and JSON events on the other.
 */
#include "desktop/commands/cmd_services.h"

#include "base/diag.h"
#include "base/json.h"
#include "base/thread.h"
#include "core/routing/routing.h"

namespace talvir::desktop {

using core::records::CallOverlayAction;
using core::records::CallStateView;
using core::records::CameraEvent;
using core::records::CameraState;
using core::records::parse_call_overlay_action;
using core::records::serialize_camera_event;

// ---- call runtime ----

bool CallSlot::fill(std::shared_ptr<CallOwner> owner) {
  std::lock_guard lock(mu_);
  if (owner_) return false;
  owner_ = std::move(owner);
  return true;
}

std::shared_ptr<CallOwner> CallSlot::owner() const {
  std::lock_guard lock(mu_);
  return owner_;
}

bool post_call_action(CallSlot& slot, std::string_view action, std::optional<std::string> call_id) {
  CallOverlayAction a = parse_call_overlay_action(action);
  if (a == CallOverlayAction::Unrecognized) return false;
  // The copied pointer keeps the owner alive through the post, and the slot's lock is already
  // released, so a slow post holds up no other reader.
  auto owner = slot.owner();
  if (!owner) return false;
  owner->post(a, std::move(call_id));
  return true;
}

CallStateView snapshot_call_state(const CallSlot& slot) {
  auto owner = slot.owner();
  if (!owner) return CallStateView{};
  return owner->snapshot();
}

// ---- camera ----

CameraSlot::~CameraSlot() {
  std::lock_guard lock(mu);
  // A thread that was joined elsewhere is no longer joinable and is skipped; otherwise the flag
  // must be set before the join, or the join would wait for a body that was never told to end.
  if (capture && capture->thread.joinable()) {
    capture->stop = true;
    capture->thread.join();
  }
}

void stop_camera(CameraSlot& slot) {
  std::lock_guard lock(slot.mu);
  // Only the flag is set, so the caller does not wait for the thread; the next start or the slot's
  // destructor joins it.
  if (slot.capture) slot.capture->stop = true;
}

void send_camera_event(shell::ChannelSender& frames, shell::ChannelSender& events, camera::CameraOutput out) {
  if (out.kind == camera::CameraOutput::Kind::Frame) {
    frames.send_bytes(std::move(out.jpeg));
  } else if (auto json = camera::camera_event_json(out)) {
    events.send_json_text(std::move(*json));
  }
}

CaptureBody v4l2_camera_capture(std::string dir) {
  return [dir](std::atomic<bool>& stop, shell::ChannelSender frames, shell::ChannelSender events) {
    const Clock& clock = SystemClock::instance();
    camera::camera_frame_pump(
        [&] { return camera::open_video_device(camera::system_video_devices(), dir, clock); }, stop,
        [&](camera::CameraOutput out) { send_camera_event(frames, events, std::move(out)); }, clock);
  };
}

void start_qr_scanner(CameraSlot& slot, shell::ChannelSender frames, shell::ChannelSender events) {
  start_qr_scanner(slot, std::move(frames), std::move(events), v4l2_camera_capture());
}

void start_qr_scanner(CameraSlot& slot, shell::ChannelSender frames, shell::ChannelSender events,
                      const CaptureBody& body) {
  std::lock_guard lock(slot.mu);
  if (slot.capture) {
    slot.capture->stop = true;
    if (slot.capture->thread.joinable()) slot.capture->thread.join();
    slot.capture.reset();
  }
  auto capture = std::make_unique<CameraCapture>();
  // The address stays valid when the unique_ptr moves into the slot, and the slot joins the thread
  // before it frees the capture.
  std::atomic<bool>* stop = &capture->stop;
  try {
    capture->thread = spawn_named("talvir-camera", [stop, body, frames, events] { body(*stop, frames, events); });
  } catch (const std::system_error&) {
    diag::line(diag::kCore, "OS не выдала поток камеры");
    // The old capture is already gone and the new one is dropped here, so the slot stays empty.
    return;
  }
  slot.capture = std::move(capture);
}

// ---- re-entry ----

std::string serialize_reentry_config(const core::ReentryConfigView& v) {
  JsonWriter j;
  j.begin_object().field("enabled", v.enabled).field("configured", v.configured).field("start_clicks", v.start_clicks);
  j.key("numbers").begin_array();
  for (uint8_t n : v.numbers) j.value(n);
  j.end_array().field("end_clicks", v.end_clicks).end_object();
  return j.take();
}

bool reentry_gate_locked(core::TalvirBridge& b) { return core::reentry_gate_state(b); }

void reentry_resume(const core::BridgeRef& b) {
  if (b) core::reentry_resume(b);
}

}  // namespace talvir::desktop
