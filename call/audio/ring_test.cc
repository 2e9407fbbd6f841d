/*
 * Checks the ring from file search to playback: which sound file is picked, how it is decoded,
 * resampled and looped, and how the loop ends. The search and sample tests call plain functions on
 * literal values, temporary files or the installed theme sound. The run and thread tests use a
 * scripted host as the audio device, so the test itself calls the stream's data callback and reads
 * back the samples. In the loop test a stepped clock holds the ring at its wait, so the order is
 * fixed: wait for the start, pull blocks, set the flag, then move the clock.
 */
#include "call/audio/ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <thread>

#include "base/testing/stepped_clock.h"
#include "call/audio/convert.h"
#include "call/audio/testing/scripted.h"

namespace talvir::audio {
namespace ring_test {

namespace fs = std::filesystem;

std::vector<std::string> strings(const std::vector<fs::path>& ps) {
  std::vector<std::string> out;
  for (auto& p : ps) out.push_back(p.string());
  return out;
}

TEST(RingSound, SearchOrder) {
  const std::string leaf = "/sounds/freedesktop/stereo/phone-incoming-call.";
  struct Case {
    const char* env;
    std::vector<std::string> expected;
  };
  // An unset variable gives the two default directories, with .oga before .ogg in each. The empty
  // entries around the colons of ":/opt/share:" are dropped, leaving one directory and so two
  // candidates. Bytes that are not UTF-8 count as unset.
  const Case cases[] = {
      {nullptr,
       {"/usr/local/share" + leaf + "oga", "/usr/local/share" + leaf + "ogg", "/usr/share" + leaf + "oga",
        "/usr/share" + leaf + "ogg"}},
      {":/opt/share:", {"/opt/share" + leaf + "oga", "/opt/share" + leaf + "ogg"}},
      {"", {}},
      {"\xff\xfe",
       {"/usr/local/share" + leaf + "oga", "/usr/local/share" + leaf + "ogg", "/usr/share" + leaf + "oga",
        "/usr/share" + leaf + "ogg"}},
  };
  for (const Case& c : cases) EXPECT_EQ(strings(ring_sound_candidates(c.env)), c.expected) << (c.env ? c.env : "unset");
  EXPECT_EQ(find_ring_sound(""), std::nullopt);
}

TEST(RingSound, TheFirstRegularFileWinsFollowingLinks) {
  // The process id keeps test processes running side by side apart; the removal below clears what
  // an earlier process with the same id left.
  fs::path root = fs::temp_directory_path() / ("ring_test_" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::path a = root / "a/sounds/freedesktop/stereo", b = root / "b/sounds/freedesktop/stereo";
  fs::create_directories(a / "phone-incoming-call.oga");  // a directory is no sound
  fs::create_directories(b);
  std::ofstream(root / "real.ogg") << "x";
  fs::create_symlink(root / "real.ogg", b / "phone-incoming-call.ogg");
  std::string dirs = (root / "a").string() + ":" + (root / "b").string();
  // The link is the last of the four candidates: a's .oga is a directory, and a's .ogg and b's
  // .oga do not exist yet. The result is the link's own path, not its target.
  EXPECT_EQ(find_ring_sound(dirs.c_str()), b / "phone-incoming-call.ogg");
  std::ofstream(a / "phone-incoming-call.ogg") << "x";
  EXPECT_EQ(find_ring_sound(dirs.c_str()), a / "phone-incoming-call.ogg");
  // Not Vorbis: the synthesized tone instead.
  EXPECT_EQ(ring_samples(a / "phone-incoming-call.ogg", 8000), synthesized_ring_tone(8000));
  fs::remove_all(root);
}

TEST(RingSamples, StretchesTheSoundAndItsSecondOfSilenceToTheDeviceRate) {
  // 88200 samples are 2 s at 44100 Hz; with the second of silence that makes 3 s, hence 3 * 48000
  // = 144000 samples out.
  std::vector<float> two_seconds(88200, 0.5f);
  two_seconds.insert(two_seconds.end(), 44100, 0.0f);
  auto out = resample_ring_samples(two_seconds, 44100, 48000);
  EXPECT_EQ(out.size(), 144000u);
  EXPECT_EQ(out[1000], 0.5f);
  EXPECT_EQ(out.back(), 0.0f);
  std::vector<float> ramp{0.0f, 1.0f, 2.0f, 3.0f};
  // Going from rate 2 to 3 turns 4 samples into 6, read at input positions 0, 2/3, 4/3, 2, 8/3 and
  // 10/3. The last lies past the end of the ramp, where the final sample is held.
  EXPECT_EQ(resample_ring_samples(ramp, 2, 3), (std::vector<float>{0.0f, 2.0f / 3, 4.0f / 3, 2.0f, 8.0f / 3, 3.0f}));
}

TEST(RingSamples, DecodesTheThemeSoundToMonoAtItsRate) {
  const fs::path theme = "/usr/share/sounds/freedesktop/stereo/phone-incoming-call.oga";
  ASSERT_TRUE(fs::is_regular_file(theme));
  auto sound = decode_ring_file(theme);
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->rate, 44100u);
  ASSERT_GT(sound->samples.size(), 44100u);
  float peak = 0;
  for (float x : sound->samples) peak = std::max(peak, std::abs(x));
  EXPECT_GT(peak, 0.05f);
  EXPECT_LE(peak, 1.0f);
  auto ring = ring_samples(theme, 48000);
  // 0.91875 is 44100 / 48000. The second of silence is counted at the sound's own rate, before
  // resampling.
  EXPECT_EQ(ring.size(), static_cast<size_t>((sound->samples.size() + 44100) / 0.91875));
  EXPECT_EQ(decode_ring_file("/dev/zero"), std::nullopt) << "only regular files are read";
}

TEST(RingSamples, SynthesizedToneIsTwoSecondsOfTwoSinesThenFourOfSilence) {
  auto tone = synthesized_ring_tone(8000);
  ASSERT_EQ(tone.size(), 48000u);
  float t = 100.0f / 8000.0f;
  EXPECT_FLOAT_EQ(tone[100], 0.18f * (std::sin(2 * static_cast<float>(M_PI) * 440 * t) +
                                      std::sin(2 * static_cast<float>(M_PI) * 480 * t)));
  // Sample 15999 is the last of the 2 * 8000 sounding ones, which pins the edge between tone and
  // silence.
  EXPECT_NE(tone[15999], 0.0f);
  for (size_t i = 16000; i < tone.size(); ++i) ASSERT_EQ(tone[i], 0.0f);
}

TEST(RunRing, RefusesWhatItCannotPlay) {
  struct Case {
    std::optional<DeviceConfig> config;
    const char* error;
  };
  for (const Case& c : {Case{std::nullopt, "no output"}, Case{DeviceConfig{48000, 2, SampleFormat::U16}, "format U16"},
                        Case{DeviceConfig{48000, 2, SampleFormat::I32}, "format I32"}}) {
    testing::ScriptedHost host;
    if (c.config)
      host.output->config = *c.config;
    else
      host.output.reset();
    std::atomic<bool> stop{false};
    // This runs on the test's own thread with a flag that is never set, so a refusal has to come
    // back before the ring starts waiting; otherwise the call would not return.
    auto r = run_ring(host, stop, [] { return std::nullopt; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(RunRing, LoopsTheToneAndFallsSilentAtOnceWhenStopped) {
  testing::ScriptedHost host;
  host.output->config = DeviceConfig{8000, 2, SampleFormat::I16};
  std::atomic<bool> stop{false};
  SteppedClock clock;
  std::promise<Result<void, std::string>> result;
  auto ended = result.get_future();
  // run_ring blocks until its stop, so it gets a thread of its own and hands its result back
  // through the promise.
  std::thread ring([&] {
    result.set_value(run_ring(
        host, stop, [] { return std::nullopt; }, clock));
  });
  auto stream = host.wait_started(0);
  ASSERT_NE(stream, nullptr);
  const auto tone = synthesized_ring_tone(8000);
  // Samples are interleaved stereo: 16000 frames, or 2 s at 8000 Hz, take 32000 values. Frame n
  // has its left sample at 2n and its right at 2n + 1.
  std::vector<int16_t> block(2 * 16000);
  for (int round = 0; round < 3; ++round) {  // wraps at 48000 frames
    stream->data({SampleFormat::I16, block.data(), block.size()});
    // The base is 0, 16000 and 32000 in turn, so only the first round compares sounding samples;
    // the other two fall in the silence.
    size_t base = (static_cast<size_t>(round) * 16000) % tone.size();
    EXPECT_EQ(block[2 * 100], f32_to_i16(tone[base + 100]));
    EXPECT_EQ(block[2 * 100 + 1], block[2 * 100]);
  }
  stream->data({SampleFormat::I16, block.data(), block.size()});
  EXPECT_EQ(block[200], f32_to_i16(tone[100])) << "the loop starts again";
  // The ring waits for its stop on the clock; the stop ends it at its next look.
  ASSERT_TRUE(clock.parked(1));
  stop = true;
  // The clock has not moved since the flag was set, so this silence comes from the callback
  // reading the flag itself, not from the ring's poll.
  stream->data({SampleFormat::I16, block.data(), block.size()});
  EXPECT_EQ(block, std::vector<int16_t>(block.size(), 0));
  clock.advance(kRingStopPoll);
  // A guard against a hang, not a time the ring must keep.
  const bool ended_in_time = ended.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // The join below needs the thread to return; the big step lets a wait that outlasted one poll
  // run out before it.
  if (!ended_in_time) clock.advance(std::chrono::hours(1));
  ring.join();
  ASSERT_TRUE(ended_in_time) << "the ring ran on after its stop and the clock's next look";
  ASSERT_TRUE(ended.get().ok());
  // The flag is set by the stream's destructor, so the ring has let go of its stream by the time
  // it returns.
  EXPECT_TRUE(stream->closed);
}

TEST(RingThread, StopsThroughItsHandle) {
  // The host is shared because the ring thread is detached and nothing joins it.
  auto host = std::make_shared<testing::ScriptedHost>();
  auto handle = start_ring_thread(host);
  ASSERT_TRUE(handle);
  auto stream = host->wait_started(0);
  ASSERT_NE(stream, nullptr);
  handle.reset();  // dropping the handle stops the ring
  // The ring sees the flag only at its next look, up to 50 ms later, so the test polls for at most
  // 200 * 10 ms = 2 s.
  for (int i = 0; i < 200 && !stream->closed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(stream->closed);
}

}  // namespace ring_test
}  // namespace talvir::audio
