#pragma once
// The capture thread's loop: frames from a camera source, a JPEG preview to
// the page about 15 times a second, a QR attempt at most 10 times a second,
// and one text output per change of the decoded text.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/result.h"
#include "image/convert.h"

namespace talvir::desktop::camera {

// The conversions of image/ that the capture thread runs on each frame.
using image::CameraFrame;
using image::decode_mjpeg_frame;
using image::encode_preview_jpeg;
using image::grey_to_frame;
using image::nv12_to_frame;
using image::pixels_allowed;
using image::rgb24_to_frame;
using image::RgbImage;
using image::yuyv_to_frame;

// The page's state codes: a camera exists but was refused, one is in use
// elsewhere, or none is usable (or the stream stopped delivering).
enum class CameraFailure : uint8_t { Denied = 0, Busy = 1, None = 2 };

class CameraFrameSource {
 public:
  virtual ~CameraFrameSource() = default;
  // A frame, nothing this time (after about 50 ms at most), or a failure.
  virtual Result<std::optional<CameraFrame>, CameraFailure> next_camera_frame() = 0;
};

using CameraFactory = std::function<Result<std::unique_ptr<CameraFrameSource>, CameraFailure>()>;

struct CameraOutput {
  enum class Kind : uint8_t { Frame = 0, Text = 1, State = 2 };
  Kind kind = Kind::Frame;
  Bytes jpeg{};                               // Frame
  std::string text{};                         // Text
  CameraFailure state = CameraFailure::None;  // State
};
// Delivery failures are the sink's own business: the loop never sees them.
using CameraSink = std::function<void(CameraOutput)>;

// The page's record of a text or state output; none for a preview.
std::optional<std::string> camera_event_json(const CameraOutput& out);

inline constexpr std::chrono::milliseconds kPreviewEvery{66};
inline constexpr std::chrono::milliseconds kQrEvery{100};

// Runs until `stop` is set or the source fails; the source is dropped (its
// stream stopped) before this returns.
void camera_frame_pump(const CameraFactory& factory, const std::atomic<bool>& stop, const CameraSink& sink,
                       const Clock& clock);

}  // namespace talvir::desktop::camera
