/*
 * Connects the device callbacks to the media thread through two queues in a shared block, each
 * behind its own mutex. The capture callback converts a device block to mono floats at the
 * internal rate and queues them, and the media thread takes them out in whole frames. In the other
 * direction it queues decoded samples, which the playback callback resamples to the device's rate
 * and copies to each channel. Opening builds both streams around these callbacks, and a stream
 * error sets a flag in the shared block for the media thread to find.
 */
#include "call/audio/call_audio.h"

#include <cmath>

#include "base/diag.h"

namespace talvir::audio {

std::optional<Frame> pop_capture_frame(CallAudioShared& shared) {
  std::lock_guard lock(shared.capture_mu);
  // Takes a whole frame or nothing: a shorter remainder stays queued until later samples complete
  // it.
  if (shared.capture_queue.size() < kFrameSamples) return std::nullopt;
  Frame f;
  for (float& x : f) x = shared.capture_queue.pop();
  return f;
}

void push_playback(CallAudioShared& shared, std::span<const float> samples) {
  std::lock_guard lock(shared.playback_mu);
  for (float x : samples) shared.playback_queue.push(x);
}

CaptureCallback::CaptureCallback(std::shared_ptr<CallAudioShared> shared, const DeviceConfig& config)
    : shared_(std::move(shared)), channels_(config.channels) {
  // The step is the source rate over the target rate; for playback, which goes the other way, the
  // ratio is turned round.
  resampler_.step = static_cast<double>(config.rate) / kInternalRate;
}

void CaptureCallback::on_capture_data(const SampleBlock& block) {
  converted_.clear();
  to_f32(block, converted_);
  std::span<const float> mono = converted_;
  if (channels_ > 1) {
    mono_.clear();
    downmix_average(converted_, channels_, mono_);
    mono = mono_;
  }
  // The conversion and downmix are done before locking, so the media thread waits only for the
  // resampling into the queue.
  std::lock_guard lock(shared_->capture_mu);
  SampleRing& q = shared_->capture_queue;
  resample_linear(resampler_, mono, [&q](float x) { q.push(x); });
}

PlaybackCallback::PlaybackCallback(std::shared_ptr<CallAudioShared> shared, const DeviceConfig& config)
    : shared_(std::move(shared)), channels_(config.channels), rate_(config.rate) {
  resampler_.step = static_cast<double>(kInternalRate) / rate_;
}

void PlaybackCallback::on_playback_data(const SampleBlock& block) {
  const size_t channels = channels_ > 0 ? channels_ : 1;
  const size_t frames = block.samples / channels;
  if (local_read_ > 0 && local_read_ == local_.size()) {
    local_.clear();
    local_read_ = 0;
  }
  if (local_size() < frames) {
    // Internal samples needed for this many device frames, rounded up, plus two to spare for the
    // resampler's fractional position. For 441 frames at 44100 Hz and an internal rate of 48000
    // that is 480 + 2. What is left over stays in `local_` for the next block.
    const size_t need = static_cast<size_t>(std::ceil(static_cast<double>(frames) * kInternalRate / rate_)) + 2;
    need_.clear();
    {
      std::lock_guard lock(shared_->playback_mu);
      for (size_t i = 0; i < need; ++i) need_.push_back(shared_->playback_queue.pop());
    }
    // Compact before appending, so the local FIFO stays a few blocks long.
    local_.erase(local_.begin(), local_.begin() + static_cast<ptrdiff_t>(local_read_));
    local_read_ = 0;
    resample_linear(resampler_, need_, [this](float x) { local_.push_back(x); });
  }
  // The block starts as silence, so samples beyond the last whole frame are zero: 5 samples on 2
  // channels make 2 frames, and the fifth stays 0.
  out_.assign(block.samples, 0.0f);
  for (size_t f = 0; f < frames; ++f) {
    float x = local_read_ < local_.size() ? local_[local_read_++] : 0.0f;
    for (size_t c = 0; c < channels; ++c) out_[f * channels + c] = x;
  }
  from_f32(out_, block);
}

namespace {

// The weak pointer keeps a stream's error handler from holding the shared block alive; an error
// that comes after the block is gone is logged and nothing more.
ErrorFn stream_error(std::weak_ptr<CallAudioShared> shared, const char* which) {
  return [shared = std::move(shared), which](const std::string& e) {
    diag::line(diag::kCall, "audio {} error: {}", which, e);
    if (auto s = shared.lock()) s->failed = true;
  };
}

}  // namespace

Result<CallAudio, std::string> open_call_audio(Host& host) {
  std::unique_ptr<Device> input = host.default_input();
  if (!input) return err(std::string("no input device"));
  std::unique_ptr<Device> output = host.default_output();
  if (!output) return err(std::string("no output device"));
  TALVIR_TRY(in_config, input->default_config());
  TALVIR_TRY(out_config, output->default_config());
  CallAudio audio;
  audio.shared = std::make_shared<CallAudioShared>();
  if (!call_format_supported(in_config.format))
    return err(fmt::format("input format {}", format_name(in_config.format)));
  // The stream's callback shares ownership of this object, which in turn holds the shared block,
  // so both last as long as the callback does.
  auto capture = std::make_shared<CaptureCallback>(audio.shared, in_config);
  std::weak_ptr<CallAudioShared> weak = audio.shared;
  TALVIR_TRY(cap_stream, input->build_stream(
                             in_config, [capture](const SampleBlock& b) { capture->on_capture_data(b); },
                             stream_error(weak, "input")));
  audio.capture = std::move(cap_stream);
  if (!call_format_supported(out_config.format))
    return err(fmt::format("output format {}", format_name(out_config.format)));
  auto playback = std::make_shared<PlaybackCallback>(audio.shared, out_config);
  TALVIR_TRY(play_stream, output->build_stream(
                              out_config, [playback](const SampleBlock& b) { playback->on_playback_data(b); },
                              stream_error(weak, "output")));
  audio.playback = std::move(play_stream);
  // Neither stream is started until both are built, so an unusable output is reported before
  // capture has been started.
  TALVIR_TRY_VOID(audio.capture->start());
  TALVIR_TRY_VOID(audio.playback->start());
  return audio;
}

// Reads the default configuration without opening a stream. The sample format is not checked, so
// true does not mean that a call can use the device.
bool microphone_present(Host& host) {
  std::unique_ptr<Device> input = host.default_input();
  return input && input->default_config().ok();
}

}  // namespace talvir::audio
