// The media thread's audio work per 20 ms frame: two 10 ms capture blocks
// through voice processing with echo cancellation, each after a far-end
// block's analysis, then one Opus encode and one decode. Reports the median
// and 99th percentile per frame; the goal is under 1 ms.
#include <benchmark/benchmark.h>

#include "base/testing/bench_smoke.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "call/audio/opus_pair.h"
#include "call/audio/voice.h"

namespace talvir::audio {
namespace audio_bench {

void BM_AudioFrame(benchmark::State& state) {
  auto voice = new_voice_processor();
  auto codec = new_opus_pair();
  if (!voice.ok() || !codec.ok()) {
    state.SkipWithError("setup failed");
    return;
  }
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  // Ten seconds of far-end and near-end voice stand-ins; the near end holds
  // a delayed, quieter copy of the far end, as a loudspeaker's echo.
  const size_t total = 48000 * 10;
  std::vector<float> far(total), near(total);
  for (size_t i = 0; i < total; ++i) {
    double t = static_cast<double>(i) / 48000;
    far[i] =
        static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.5 + 0.5 * std::sin(2 * M_PI * 3 * t))) + noise(rng);
    near[i] =
        static_cast<float>(0.2 * std::sin(2 * M_PI * 330 * t)) + noise(rng) + (i >= 2400 ? 0.4f * far[i - 2400] : 0.0f);
  }
  std::vector<double> us;
  std::array<float, 960> frame;
  std::array<uint8_t, kMaxPacketBytes> packet;
  std::array<float, kMaxDecodedSamples> decoded;
  size_t pos = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (size_t b = 0; b < 2; ++b) {
      (*voice)->analyze_render(std::span<const float, 480>(far.data() + pos + b * 480, 480));
      std::copy_n(near.data() + pos + b * 480, 480, frame.data() + b * 480);
      (*voice)->process_capture(std::span<float, 480>(frame.data() + b * 480, 480));
    }
    int n = codec->encode(frame, packet);
    size_t got = codec->decode(std::span<const uint8_t>(packet.data(), n > 0 ? static_cast<size_t>(n) : 0), decoded);
    benchmark::DoNotOptimize(got);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    pos = (pos + 960) % (total - 960);
  }
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_AudioFrame)->Iterations(talvir::bench::iterations(3000))->Unit(benchmark::kMicrosecond);

}  // namespace audio_bench
}  // namespace talvir::audio
