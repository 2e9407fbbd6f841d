/*
 * Runs both directions of a call's audio over devices that are held from a successful start until
 * stop. A step moves captured frames through the voice processor into `accumulated_` and, once
 * that holds a whole Opus frame, encodes it for the writer if sending is allowed. Receiving
 * decodes a payload, shows it to the same processor as far-end audio and queues it for playback.
 * The two directions meet in `since_far_end_`: receiving sets it back to zero, and the step counts
 * it up to decide when to supply silence.
 */
#include "call/audio/audio_path.h"

#include <algorithm>
#include <mutex>

#include "base/diag.h"

namespace talvir::audio {

AudioPath::AudioPath(OpusPair codec, std::unique_ptr<VoiceProcessor> voice, AudioOpener opener)
    : codec_(std::move(codec)), voice_(std::move(voice)), opener_(std::move(opener)) {
  accumulated_.reserve(kOpusFrameSamples + kFrameSamples);
}

bool AudioPath::start() {
  if (!audio_) {
    auto opened = opener_();
    if (!opened.ok()) {
      diag::line(diag::kCall, "audio open: {}", opened.error());
      return false;
    }
    audio_.emplace(std::move(opened).value());
  }
  started_ = true;
  return true;
}

void AudioPath::stop() {
  started_ = false;
  since_far_end_ = 0;
  audio_.reset();
}

bool AudioPath::set_muted(bool muted) {
  if (!audio_ || !started_) return false;
  muted_ = muted;
  return true;
}

StepOutcome AudioPath::step(bool ice_connected, const PacketWriter& writer, size_t max_frames) {
  if (!audio_) return StepOutcome::kOk;
  CallAudioShared& shared = *audio_->shared;
  if (started_ && shared.failed.load()) {
    if (failure_reported_) return StepOutcome::kOk;
    failure_reported_ = true;
    return StepOutcome::kFailMedia;
  }
  size_t frames = 0;
  {
    // The lock covers just the count, not the processing, so the device callback can go on adding
    // samples during the step.
    std::lock_guard lock(shared.capture_mu);
    frames = std::min(max_frames, shared.capture_queue.size() / kFrameSamples);
  }
  for (; frames > 0; --frames) {
    std::optional<Frame> frame = pop_capture_frame(shared);
    if (!frame) break;
    if (since_far_end_ < kRenderSlack) {
      ++since_far_end_;
    } else {
      static constexpr Frame kSilence{};
      voice_->analyze_render(kSilence);
    }
    // Processing works in place, so it gets a copy; if it fails, the untouched capture is used.
    Frame processed = *frame;
    const Frame& use = voice_->process_capture(processed) ? processed : *frame;
    accumulated_.insert(accumulated_.end(), use.begin(), use.end());
    if (accumulated_.size() < kOpusFrameSamples) continue;
    // The timestamp moves on even when nothing is sent, so the peer sees a muted stretch as
    // elapsed time.
    const uint32_t ts = timestamp_;
    timestamp_ += kOpusFrameSamples;
    if (started_ && !muted_ && ice_connected) {
      int n = codec_.encode(std::span<const float, kOpusFrameSamples>(accumulated_.data(), kOpusFrameSamples), packet_);
      if (n > 0) writer(std::span<const uint8_t>(packet_.data(), static_cast<size_t>(n)), ts);
    }
    accumulated_.erase(accumulated_.begin(), accumulated_.begin() + kOpusFrameSamples);
  }
  return StepOutcome::kOk;
}

std::span<const float> AudioPath::receive(std::span<const uint8_t> payload) {
  // Decoding comes before the started check, so the decoder's state follows the stream even while
  // its output is dropped.
  size_t n = codec_.decode(payload, decoded_);
  if (!started_ || !audio_) return {};
  if (n > 0) since_far_end_ = 0;
  for (size_t i = 0; i + kFrameSamples <= n; i += kFrameSamples)
    voice_->analyze_render(std::span<const float, kFrameSamples>(decoded_.data() + i, kFrameSamples));
  push_playback(*audio_->shared, std::span<const float>(decoded_.data(), n));
  return std::span<const float>(decoded_.data(), n);
}

}  // namespace talvir::audio
