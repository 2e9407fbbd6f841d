/*
 * Moves frames from a camera to a sink on the calling thread until the stop flag is set or the
 * source fails. Previews and QR attempts are paced by separate intervals but share the same
 * frames, and a failure is sent as a state event unless a stop was asked for.
 */
#include "desktop/camera/capture/pump.h"

#include "core/bridge/records/events.h"
#include "qr/qr_read.h"

namespace talvir::desktop::camera {

std::optional<std::string> camera_event_json(const CameraOutput& out) {
  using core::records::CameraEvent;
  switch (out.kind) {
    case CameraOutput::Kind::Text: return core::records::serialize_camera_event(CameraEvent::decoded(out.text));
    case CameraOutput::Kind::State:
      return core::records::serialize_camera_event(
          CameraEvent::failure(static_cast<core::records::CameraState>(out.state)));
    // Preview frames have no JSON event.
    case CameraOutput::Kind::Frame: break;
  }
  return std::nullopt;
}

void camera_frame_pump(const CameraFactory& factory, const std::atomic<bool>& stop, const CameraSink& sink,
                       const Clock& clock) {
  auto opened = factory();
  if (!opened.ok()) {
    if (!stop.load()) sink(CameraOutput{.kind = CameraOutput::Kind::State, .state = opened.error()});
    return;
  }
  std::unique_ptr<CameraFrameSource> source = std::move(opened).value();
  std::optional<MonoTime> last_preview, last_qr;
  std::optional<std::string> last_text;
  while (!stop.load()) {
    auto next = source->next_camera_frame();
    if (!next.ok()) {
      if (!stop.load()) sink(CameraOutput{.kind = CameraOutput::Kind::State, .state = next.error()});
      break;
    }
    if (!next->has_value()) continue;
    if (stop.load()) break;
    const CameraFrame& frame = **next;
    MonoTime now = clock.mono();
    if (!last_preview || now - *last_preview >= kPreviewEvery) {
      // Set before encoding, so a failed JPEG also waits for the next interval.
      last_preview = now;
      if (auto jpeg = encode_preview_jpeg(frame)) {
        sink(CameraOutput{.kind = CameraOutput::Kind::Frame, .jpeg = std::move(*jpeg)});
      }
    }
    // The QR attempt's own start time counts, not the preview's.
    now = clock.mono();
    if (!last_qr || now - *last_qr >= kQrEvery) {
      last_qr = now;
      auto text = qr::decode_qr_camera(frame);
      // last_text survives frames without a code, so the same code held up again is not repeated:
      // A, none, A sends one event, while A, B, A sends three.
      if (text && text != last_text && !stop.load()) {
        sink(CameraOutput{.kind = CameraOutput::Kind::Text, .text = *text});
        last_text = std::move(text);
      }
    }
  }
  source.reset();
}

}  // namespace talvir::desktop::camera
