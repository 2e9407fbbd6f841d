#pragma once
// What the media thread does with audio: the audio step (capture frames
// through voice processing into Opus packets), the receive path (packets
// decoded, analysed as the echo reference and queued for playback), start,
// stop and mute.
//
// The echo canceller's reference keeps pace with the capture even when the
// peer sends nothing (muted, or lost): once nothing has arrived for as long
// as the playback queue holds, the speaker is playing silence, and the
// canceller is given silent frames. Starved of its reference, it would
// replay old far-end audio against the near-end voice and suppress it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "call/audio/call_audio.h"
#include "call/audio/opus_pair.h"
#include "call/audio/voice.h"

namespace talvir::audio {

using AudioOpener = std::function<Result<CallAudio, std::string>()>;
// Takes one encoded packet and its media timestamp (48 kHz units).
using PacketWriter = std::function<void(std::span<const uint8_t> packet, uint32_t timestamp)>;

enum class StepOutcome { kOk, kFailMedia };

// Capture frames without far-end audio after which the speaker is taken as
// silent: the playback queue's length, in frames.
inline constexpr int kRenderSlack = static_cast<int>(kPlaybackQueueMax / kFrameSamples);

class AudioPath {
 public:
  AudioPath(OpusPair codec, std::unique_ptr<VoiceProcessor> voice, AudioOpener opener);

  // Opens the devices when none are open; false (logged) when that fails.
  bool start();
  void stop();
  // Accepted only while audio is started.
  bool set_muted(bool muted);

  // kFailMedia once, when a device stream has failed while started. Takes
  // at most `max_frames` of what was captured before it began: a thread
  // slower than the capture still gets back to its other work.
  StepOutcome step(bool ice_connected, const PacketWriter& writer, size_t max_frames = SIZE_MAX);
  // What it queued for playback: nothing unless started.
  std::span<const float> receive(std::span<const uint8_t> payload);

  bool started() const { return started_; }
  uint32_t timestamp() const { return timestamp_; }
  size_t accumulated() const { return accumulated_.size(); }
  CallAudio* audio() { return audio_ ? &*audio_ : nullptr; }

 private:
  OpusPair codec_;
  std::unique_ptr<VoiceProcessor> voice_;
  AudioOpener opener_;
  std::optional<CallAudio> audio_;
  bool started_ = false;
  bool muted_ = false;
  bool failure_reported_ = false;
  // Capture frames processed since far-end audio last arrived, up to
  // kRenderSlack.
  int since_far_end_ = 0;
  std::vector<float> accumulated_;
  uint32_t timestamp_ = 0;
  std::array<float, kMaxDecodedSamples> decoded_{};
  std::array<uint8_t, kMaxPacketBytes> packet_{};
};

}  // namespace talvir::audio
