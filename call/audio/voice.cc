#include "call/audio/voice.h"

#include <fmt/format.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace talvir::audio {

namespace {

class WebrtcVoiceProcessor final : public VoiceProcessor {
 public:
  explicit WebrtcVoiceProcessor(webrtc::AudioProcessing* apm) : apm_(apm) {}

  bool process_capture(std::span<float, 480> frame) override {
    // The module wants a delay reported with every frame; the device layer
    // gives no latency figure, so none is claimed.
    apm_->set_stream_delay_ms(0);
    float* channel = frame.data();
    return apm_->ProcessStream(&channel, stream_, stream_, &channel) == webrtc::AudioProcessing::kNoError;
  }

  void analyze_render(std::span<const float, 480> frame) override {
    const float* channel = frame.data();
    (void)apm_->AnalyzeReverseStream(&channel, 480, 48000, webrtc::AudioProcessing::kMono);
  }

 private:
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  webrtc::StreamConfig stream_{48000, 1};
};

Result<void, std::string> checked(int code, const char* what) {
  if (code != webrtc::AudioProcessing::kNoError) return err(fmt::format("voice processing {} {}", what, code));
  return {};
}

}  // namespace

Result<std::unique_ptr<VoiceProcessor>, std::string> new_voice_processor() {
  // The echo canceller keeps its default modes (the extended filter and the
  // delay-agnostic mode passed the voice no better, measured with a tone
  // each way). Only the input volume controller, on by default, is off.
  webrtc::Config config;
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  webrtc::AudioProcessing* apm = webrtc::AudioProcessing::Create(config);
  if (!apm) return err(std::string("voice processing create"));
  auto proc = std::make_unique<WebrtcVoiceProcessor>(apm);
  TALVIR_TRY_VOID(checked(apm->Initialize(48000, 48000, 48000, webrtc::AudioProcessing::kMono,
                                          webrtc::AudioProcessing::kMono, webrtc::AudioProcessing::kMono),
                          "initialize"));
  TALVIR_TRY_VOID(checked(apm->high_pass_filter()->Enable(false), "high-pass"));
  TALVIR_TRY_VOID(checked(apm->echo_cancellation()->enable_drift_compensation(false), "echo"));
  TALVIR_TRY_VOID(checked(apm->echo_cancellation()->Enable(true), "echo"));
  TALVIR_TRY_VOID(checked(apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate), "noise"));
  TALVIR_TRY_VOID(checked(apm->noise_suppression()->Enable(true), "noise"));
  TALVIR_TRY_VOID(checked(apm->gain_control()->set_mode(webrtc::GainControl::kFixedDigital), "gain"));
  TALVIR_TRY_VOID(checked(apm->gain_control()->set_compression_gain_db(0), "gain"));
  TALVIR_TRY_VOID(checked(apm->gain_control()->enable_limiter(true), "gain"));
  TALVIR_TRY_VOID(checked(apm->gain_control()->Enable(true), "gain"));
  return std::unique_ptr<VoiceProcessor>(std::move(proc));
}

}  // namespace talvir::audio
