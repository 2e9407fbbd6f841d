#pragma once
// The call's two device streams and the queues that decouple their
// callbacks from the media thread.
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "call/audio/convert.h"
#include "call/audio/device.h"

namespace talvir::audio {

inline constexpr size_t kCaptureQueueMax = 9600;
inline constexpr size_t kPlaybackQueueMax = 8640;

struct CallAudioShared {
  std::mutex capture_mu;
  SampleRing capture_queue{kCaptureQueueMax};
  std::mutex playback_mu;
  SampleRing playback_queue{kPlaybackQueueMax};
  std::atomic<bool> failed{false};
};

using Frame = std::array<float, kFrameSamples>;

// Exactly one frame from the front of the capture queue, or nothing (and
// nothing removed) while fewer samples are queued.
std::optional<Frame> pop_capture_frame(CallAudioShared& shared);
// Appends, keeping the newest kPlaybackQueueMax samples.
void push_playback(CallAudioShared& shared, std::span<const float> samples);

// The device callbacks, kept apart from the streams so that tests can drive
// them with any block.
class CaptureCallback {
 public:
  CaptureCallback(std::shared_ptr<CallAudioShared> shared, const DeviceConfig& config);
  void on_capture_data(const SampleBlock& block);

 private:
  std::shared_ptr<CallAudioShared> shared_;
  uint16_t channels_;
  LinearResampler resampler_;
  std::vector<float> converted_;
  std::vector<float> mono_;
};

class PlaybackCallback {
 public:
  PlaybackCallback(std::shared_ptr<CallAudioShared> shared, const DeviceConfig& config);
  void on_playback_data(const SampleBlock& block);
  size_t local_size() const { return local_.size() - local_read_; }

 private:
  std::shared_ptr<CallAudioShared> shared_;
  uint16_t channels_;
  LinearResampler resampler_;
  uint32_t rate_;
  std::vector<float> local_;
  size_t local_read_ = 0;
  std::vector<float> need_;
  std::vector<float> out_;
};

struct CallAudio {
  std::shared_ptr<CallAudioShared> shared;
  std::unique_ptr<Stream> capture;
  std::unique_ptr<Stream> playback;
};

Result<CallAudio, std::string> open_call_audio(Host& host);
bool microphone_present(Host& host);

}  // namespace talvir::audio
