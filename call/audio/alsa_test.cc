// The real ALSA layer, over FIFOs paced by the test's pump.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "call/audio/audio_path.h"
#include "call/audio/testing/fifo_fixture.h"

namespace talvir::audio {
namespace alsa_test {

using AlsaFifoTest = testing::FifoAlsaTest;

// The median spacing of rising zero crossings in the second half of `x` at
// 48 kHz, as a frequency: an underrun's silence (a loaded machine may delay
// the loop) leaves the spacing within the tone alone. 0 without a tone.
double frequency(const std::vector<int16_t>& x) {
  // The vector holds the distances in samples between neighbouring crossings; a 1 kHz tone gives
  // 48.
  std::vector<size_t> spacing;
  size_t last = 0;
  for (size_t i = x.size() / 2 + 1; i < x.size(); ++i) {
    if (!(x[i - 1] < 0 && x[i] >= 0)) continue;
    // Index 0 can stand for "no crossing yet" because `i` starts at 1 or later. A distance of 480
    // samples (10 ms) or more is taken as a gap in the tone and left out, so tones of 100 Hz and
    // below are not measured.
    if (last != 0 && i - last < 480) spacing.push_back(i - last);
    last = i;
  }
  if (spacing.size() < 20) return 0;
  // Only the middle element has to be in its place, so a full sort is not needed. Distances are
  // whole samples: 48 gives 1000 Hz, 47 gives about 1021 and 49 about 980, all inside the 25 Hz
  // the tone test allows.
  std::nth_element(spacing.begin(), spacing.begin() + static_cast<ptrdiff_t>(spacing.size() / 2), spacing.end());
  return 48000.0 / static_cast<double>(spacing[spacing.size() / 2]);
}

TEST_F(AlsaFifoTest, DefaultConfigurationsOfTheDefaultDevices) {
  auto out = testing::run_in_child(
      env(),
      [] {
        // Setup problems come back as text in place of the configuration line, so the comparison
        // at the end fails and shows which one it was.
        auto host = alsa_host();
        auto in = host->default_input();
        auto outd = host->default_output();
        if (!in || !outd) return std::string("missing device");
        auto a = in->default_config();
        auto b = outd->default_config();
        if (!a.ok() || !b.ok()) return std::string("config error");
        return fmt::format("{} {} {} {} {} {} {}", microphone_present(*host), a->rate, a->channels,
                           format_name(a->format), b->rate, b->channels, format_name(b->format));
      },
      20000, [this] { fifos_->start_pump([](std::span<int16_t> c) { std::fill(c.begin(), c.end(), 0); }, {}); });
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "true 48000 1 I16 48000 2 I16");
}

TEST_F(AlsaFifoTest, ACapturedToneKeepsItsFrequencyThroughProcessingOpusAndPlayback) {
  std::mutex mu;
  std::vector<int16_t> played;
  // The phase runs on from one block to the next, so the tone has no jump at block borders that
  // would add false crossings.
  size_t phase = 0;
  auto source = [&phase](std::span<int16_t> c) {
    for (int16_t& s : c)
      s = static_cast<int16_t>(9000 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(phase++) / 48000));
  };
  auto sink = [&](std::span<const int16_t> c) {
    std::lock_guard lock(mu);
    played.insert(played.end(), c.begin(), c.end());
  };
  auto out = testing::run_in_child(
      env(),
      [] {
        auto host = alsa_host();
        auto codec = new_opus_pair();
        auto voice = new_voice_processor();
        // The packets are decoded by a second pair, because the first is moved into the path.
        auto far = new_opus_pair();
        if (!codec.ok() || !voice.ok() || !far.ok()) return std::string("setup failed");
        AudioPath path(std::move(codec).value(), std::move(voice).value(), [&] { return open_call_audio(*host); });
        if (!path.start()) return std::string("start failed");
        size_t packets = 0;
        std::array<float, kMaxDecodedSamples> decoded;
        // The decoded voice goes straight to playback: through the receive
        // path it would be the echo reference and cancel the capture.
        auto writer = [&](std::span<const uint8_t> p, uint32_t) {
          ++packets;
          size_t n = far->decode(p, decoded);
          push_playback(*path.audio()->shared, std::span<const float>(decoded.data(), n));
        };
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        // A packet is complete after 20 ms of capture, so with steps about 5 ms apart many steps
        // write nothing.
        while (std::chrono::steady_clock::now() < end) {
          if (path.step(true, writer) != StepOutcome::kOk) return std::string("stream failed");
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        path.stop();
        return fmt::format("{}", packets);
      },
      20000, [&] { fifos_->start_pump(source, sink); });
  // The pump is stopped before `played` is read, since the checks below read it without the lock.
  fifos_->stop_pump();
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_GE(std::stoi(*out), 50) << "about 75 packets in 1.5 s";
  ASSERT_GT(played.size(), 48000u);
  EXPECT_NEAR(frequency(played), 1000.0, 25.0);
  // The frequency says nothing about loudness, so the peak is checked too; 1500 is a sixth of the
  // source's amplitude of 9000.
  int peak = 0;
  for (size_t i = played.size() / 2; i < played.size(); ++i)
    peak = std::max(peak, std::abs(static_cast<int>(played[i])));
  EXPECT_GT(peak, 1500) << "the tone was played, not silence";
}

}  // namespace alsa_test
}  // namespace talvir::audio
