#pragma once
// Voice processing of the call: echo cancellation, noise suppression and
// gain control on 10 ms frames of 48 kHz mono float.
#include <memory>
#include <span>
#include <string>

#include "base/result.h"

namespace talvir::audio {

class VoiceProcessor {
 public:
  virtual ~VoiceProcessor() = default;
  // Processes one captured (near-end) frame in place; false on failure, when
  // the frame's contents are unspecified.
  virtual bool process_capture(std::span<float, 480> frame) = 0;
  // Analyses one frame of what the far end sent, the echo reference.
  virtual void analyze_render(std::span<const float, 480> frame) = 0;
};

// Echo canceller on with its default settings, noise suppression at
// its moderate level, gain control in fixed digital mode at 0 dB with the
// limiter, no high-pass filter.
Result<std::unique_ptr<VoiceProcessor>, std::string> new_voice_processor();

}  // namespace talvir::audio
