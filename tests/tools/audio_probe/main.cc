// talvir-audio-probe: the call's audio on the default ALSA devices, from the
// command line.
//
//   talvir-audio-probe devices
//   talvir-audio-probe ring --seconds N
//   talvir-audio-probe voice --seconds N [--far-tone HZ]
//
// devices: "microphone yes|no", then "input RATE Hz CH ch FORMAT" and
// "output ..." (or the opening error's text). ring: the output line, then
// "sound PATH" or "sound synthesized"; rings N s, stops the ring and exits
// once its thread has ended. voice: N s of a local loop, default input
// through voice processing and Opus back to the default output; --far-tone
// gives the echo canceller that tone as the far end's voice. Prints
// "frames N median US us p99 US us" for the work per 20 ms frame.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/thread.h"
#include "call/audio/audio_path.h"
#include "call/audio/ring.h"

namespace {

using namespace talvir::audio;
using Clock = std::chrono::steady_clock;

int usage() {
  std::fprintf(stderr, "usage: talvir-audio-probe devices | ring --seconds N | voice --seconds N [--far-tone HZ]\n");
  return 2;
}

std::string describe(Device* dev, const char* none) {
  if (!dev) return none;
  auto c = dev->default_config();
  if (!c.ok()) return c.error();
  return fmt::format("{} Hz {} ch {}", c->rate, c->channels, format_name(c->format));
}

int devices(Host& host) {
  std::printf("microphone %s\n", microphone_present(host) ? "yes" : "no");
  auto in = host.default_input();
  std::printf("input %s\n", describe(in.get(), "no input device").c_str());
  auto out = host.default_output();
  std::printf("output %s\n", describe(out.get(), "no output device").c_str());
  return 0;
}

int ring(std::shared_ptr<Host> host, int seconds) {
  auto out = host->default_output();
  std::printf("output %s\n", describe(out.get(), "no output").c_str());
  out.reset();
  auto path = find_ring_sound();
  if (path && decode_ring_file(*path)) {
    std::printf("sound %s\n", path->c_str());
  } else {
    std::printf("sound synthesized\n");
  }
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  std::thread t = talvir::spawn_named("talvir-call-ring", [&] { ring_thread_body(*host, stop); });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  t.join();
  return 0;
}

// Feeds a tone to the echo canceller's far-end side, as a peer's voice.
class FarTone final : public VoiceProcessor {
 public:
  FarTone(std::unique_ptr<VoiceProcessor> inner, double hz) : inner_(std::move(inner)), hz_(hz) {}
  bool process_capture(std::span<float, 480> frame) override {
    if (hz_ > 0) {
      std::array<float, 480> far;
      for (float& x : far) x = static_cast<float>(0.3 * std::sin(2 * M_PI * hz_ * static_cast<double>(n_++) / 48000));
      inner_->analyze_render(far);
    }
    return inner_->process_capture(frame);
  }
  void analyze_render(std::span<const float, 480> frame) override { inner_->analyze_render(frame); }

 private:
  std::unique_ptr<VoiceProcessor> inner_;
  double hz_;
  uint64_t n_ = 0;
};

int voice(std::shared_ptr<Host> host, int seconds, double far_hz) {
  auto codec = new_opus_pair();
  auto far = new_opus_pair();
  if (!codec.ok() || !far.ok()) {
    std::printf("error: %s\n", (codec.ok() ? far.error() : codec.error()).c_str());
    return 1;
  }
  auto processor = new_voice_processor();
  if (!processor.ok()) {
    std::printf("error: %s\n", processor.error().c_str());
    return 1;
  }
  AudioPath path(std::move(codec).value(), std::make_unique<FarTone>(std::move(processor).value(), far_hz),
                 [&] { return open_call_audio(*host); });
  if (!path.start()) {
    std::printf("error: audio open failed\n");
    return 1;
  }
  std::array<float, kMaxDecodedSamples> decoded;
  size_t packets = 0;
  // The loop's own output never reaches the echo canceller's far end: it
  // would cancel what the microphone picks up.
  auto writer = [&](std::span<const uint8_t> p, uint32_t) {
    ++packets;
    size_t n = far->decode(p, decoded);
    push_playback(*path.audio()->shared, std::span<const float>(decoded.data(), n));
  };
  std::vector<double> per_frame_us;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    size_t before = packets;
    auto t0 = Clock::now();
    if (path.step(true, writer) == StepOutcome::kFailMedia) {
      std::printf("error: audio stream failed\n");
      return 1;
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    if (size_t made = packets - before; made > 0)
      for (size_t i = 0; i < made; ++i) per_frame_us.push_back(us / static_cast<double>(made));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  path.stop();
  double median = 0, p99 = 0;
  if (!per_frame_us.empty()) {
    std::sort(per_frame_us.begin(), per_frame_us.end());
    median = per_frame_us[per_frame_us.size() / 2];
    p99 = per_frame_us[std::min(per_frame_us.size() - 1, per_frame_us.size() * 99 / 100)];
  }
  std::printf("frames %zu median %.0f us p99 %.0f us\n", per_frame_us.size(), median, p99);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string cmd = argv[1];
  int seconds = -1;
  double far_hz = 0;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--far-tone" && i + 1 < argc && cmd == "voice") {
      far_hz = std::atof(argv[++i]);
    } else {
      return usage();
    }
  }
  auto host = alsa_host();
  if (cmd == "devices" && seconds < 0) return devices(*host);
  if (seconds < 1 || seconds > 3600) return usage();
  if (cmd == "ring") return ring(host, seconds);
  if (cmd == "voice") return voice(host, seconds, far_hz);
  return usage();
}
