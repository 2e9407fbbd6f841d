// talvir-audio-probe against ALSA's default devices over FIFOs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <regex>

#include "call/audio/testing/fifo_fixture.h"

namespace talvir::audio {
namespace audio_probe_test {

// Each test gets a fresh fixture, so the tone's phase and the peak start at zero; within a test
// they carry over from one probe call to the next.
class AudioProbeTest : public testing::FifoAlsaTest {
 protected:
  // Runs the probe with a 1 kHz tone on the microphone; keeps what it played.
  Result<std::string, std::string> probe(const std::vector<std::string>& args, const std::string& data_dirs = "") {
    std::vector<std::string> argv{AUDIO_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    auto out = testing::run_program(env(data_dirs), argv, 30000, [this] {
      fifos_->start_pump(
          [this](std::span<int16_t> c) {
            // At 48000 samples a second, 48 samples make one period, hence 1 kHz. The phase runs
            // on across chunks, so the tone has no jumps at their borders.
            for (int16_t& s : c)
              s = static_cast<int16_t>(8000 * std::sin(2 * M_PI * static_cast<double>(phase_++) / 48));
          },
          [this](std::span<const int16_t> c) {
            std::lock_guard lock(mu_);
            // Widened to int before abs, so that -32768 becomes 32768.
            for (int16_t s : c) peak_ = std::max(peak_, std::abs(static_cast<int>(s)));
          });
    });
    fifos_->stop_pump();
    return out;
  }

  size_t phase_ = 0;
  std::mutex mu_;
  int peak_ = 0;
};

TEST_F(AudioProbeTest, DevicesPrintsTheDefaultConfigurations) {
  auto out = probe({"devices"});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, "microphone yes\ninput 48000 Hz 1 ch I16\noutput 48000 Hz 2 ch I16\n");
}

TEST_F(AudioProbeTest, RingPlaysTheThemeSoundOrTheSynthesizedTone) {
  struct Case {
    std::string data_dirs;
    std::string sound;
  };
  for (const Case& c :
       {Case{"", "synthesized"}, Case{"/usr/share", "/usr/share/sounds/freedesktop/stereo/phone-incoming-call.oga"}}) {
    // Both cases share one fixture; without the reset the second could pass on the loudness of the
    // first.
    peak_ = 0;
    auto out = probe({"ring", "--seconds", "1"}, c.data_dirs);
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_EQ(*out, "output 48000 Hz 2 ch I16\nsound " + c.sound + "\n");
    EXPECT_GT(peak_, 1000) << c.sound;
  }
}

TEST_F(AudioProbeTest, VoiceLoopsTheMicrophoneAndTimesEachFrame) {
  // The far tone differs from the microphone's 1 kHz, which has to get through the echo canceller.
  auto out = probe({"voice", "--seconds", "1", "--far-tone", "440"});
  ASSERT_TRUE(out.ok()) << out.error();
  std::smatch m;
  // The matches point into *out, which must stay alive while m is used.
  ASSERT_TRUE(std::regex_match(*out, m, std::regex("frames (\\d+) median (\\d+) us p99 (\\d+) us\n"))) << *out;
  EXPECT_GE(std::stoi(m[1]), 30) << "about 50 frames in 1 s";
  EXPECT_LE(std::stoi(m[2]), std::stoi(m[3]));
  EXPECT_GT(peak_, 1000) << "the microphone's tone came back out";
}

TEST_F(AudioProbeTest, RefusesBadArguments) {
  // In order: no seconds given, seconds below 1, an unknown command, and an option that only voice
  // accepts.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"ring"}, {"voice", "--seconds", "0"}, {"sing"}, {"devices", "--far-tone", "3"}}) {
    auto out = probe(args);
    EXPECT_FALSE(out.ok()) << args[0];
  }
}

}  // namespace audio_probe_test
}  // namespace talvir::audio
