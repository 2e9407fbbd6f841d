/*
 * Drives the audio path by hand, without sound hardware or threads. A scripted host takes the
 * place of the devices, and a fake voice processor records the order of its calls and blanks what
 * it processes, while the Opus codec is the real one. Tests push samples into the capture stream's
 * callback, call a step, and then look at the packets written, the queues' sizes and the call log.
 * Two tests at the end use the real codec pair and the real voice processor on their own.
 */
#include "call/audio/audio_path.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>

#include "call/audio/testing/scripted.h"

namespace talvir::audio {
namespace audio_path_test {

// Kept outside the fake, because the path takes ownership of the processor and the test still
// needs to read and change these while it runs.
struct Counts {
  int processed = 0;
  int analysed = 0;
  int silent = 0;   // analysed frames that were all zero
  std::string log;  // in call order: 'c' capture, 'r' far end, '0' silent far end
  bool fail = false;
  std::function<void()> on_capture;  // runs as each frame is processed
};

// Silences processed frames, so the test sees which frames went through it.
class FakeVoice final : public VoiceProcessor {
 public:
  explicit FakeVoice(Counts& c) : c_(c) {}
  bool process_capture(std::span<float, 480> frame) override {
    ++c_.processed;
    c_.log += 'c';
    if (c_.on_capture) c_.on_capture();
    for (float& x : frame) x = 0.0f;
    // The frame is blanked even when failure is reported, so a path that wrongly used the
    // processed copy would send silence.
    return !c_.fail;
  }
  void analyze_render(std::span<const float, 480> frame) override {
    ++c_.analysed;
    const bool silent = std::all_of(frame.begin(), frame.end(), [](float x) { return x == 0.0f; });
    c_.silent += silent;
    c_.log += silent ? '0' : 'r';
  }

 private:
  Counts& c_;
};

// The bytes are a copy, since the span given to the writer points into the path's own packet
// buffer, which the next encode overwrites.
struct Packet {
  std::vector<uint8_t> bytes;
  uint32_t timestamp;
};

class AudioPathTest : public ::testing::Test {
 protected:
  // The path's processor and opener refer to `counts_` and `host_`, so both must stay declared
  // before `path_`: they are then built first and destroyed last.
  AudioPathTest()
      : path_(new_opus_pair().value(), std::make_unique<FakeVoice>(counts_),
              [this] { return open_call_audio(host_); }) {}

  // Delivers one block of a 1 kHz sine (48 samples a cycle) as the device would. Stream 0 is the
  // capture stream because the input is built before the output, so the path must have been
  // started first.
  void capture(size_t samples, float value = 0.1f) {
    std::vector<int16_t> block(samples);
    for (size_t i = 0; i < samples; ++i)
      block[i] = static_cast<int16_t>(value * 32767 * std::sin(static_cast<double>(i) * 2 * M_PI / 48));
    host_.streams().at(0)->data({SampleFormat::I16, block.data(), block.size()});
  }
  // Packets add up in `packets_` across steps, so tests count the total and not those of the last
  // step.
  StepOutcome step(bool connected = true, size_t max_frames = SIZE_MAX) {
    return path_.step(
        connected,
        [this](std::span<const uint8_t> p, uint32_t ts) {
          packets_.push_back({{p.begin(), p.end()}, ts});
        },
        max_frames);
  }

  // One Opus packet of `samples` of a tone.
  static std::vector<uint8_t> tone_packet(int samples) {
    int error = 0;
    OpusEncoder* enc = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    EXPECT_EQ(error, OPUS_OK);
    if (error != OPUS_OK) return {};
    std::vector<float> tone(960);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * std::sin(static_cast<float>(i) * 0.05f);
    std::vector<uint8_t> out(1500);
    int n = opus_encode_float(enc, tone.data(), samples, out.data(), 1500);
    opus_encoder_destroy(enc);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  }

  testing::ScriptedHost host_;
  Counts counts_;
  AudioPath path_;
  std::vector<Packet> packets_;
};

TEST_F(AudioPathTest, ThirtyFiveMillisecondsMakeOnePacketAndKeepAFrame) {
  ASSERT_TRUE(path_.start());
  // 1680 samples are three whole frames of 480 with 240 left in the capture queue. Two of the
  // frames fill a packet of 960 and the third waits in the path; 240 more samples then complete a
  // fourth frame and with it the second packet.
  capture(1680);
  EXPECT_EQ(step(), StepOutcome::kOk);
  ASSERT_EQ(packets_.size(), 1u);
  EXPECT_EQ(packets_[0].timestamp, 0u);
  EXPECT_GT(packets_[0].bytes.size(), 0u);
  EXPECT_EQ(path_.accumulated(), 480u);
  EXPECT_EQ(counts_.processed, 3);
  EXPECT_EQ(path_.audio()->shared->capture_queue.size(), 240u);
  capture(240);
  step();
  ASSERT_EQ(packets_.size(), 2u);
  EXPECT_EQ(packets_[1].timestamp, 960u);
}

// A thread slower than its capture: each frame it processes, another comes
// in. A step must still end, with what came during it left for the next.
TEST_F(AudioPathTest, AStepTakesWhatWasCapturedBeforeItAndNoMoreThanItsLimit) {
  ASSERT_TRUE(path_.start());
  int arriving = 50;  // bounded, so that a step that never ends fails instead
  // Each processed frame puts another in the queue, as if the capture ran during the step. This
  // also needs the capture lock to be free while a frame is processed.
  counts_.on_capture = [&] {
    if (arriving-- > 0) capture(kFrameSamples);
  };
  capture(2 * kFrameSamples);
  step();
  EXPECT_EQ(counts_.processed, 2);
  EXPECT_EQ(packets_.size(), 1u);
  EXPECT_EQ(path_.audio()->shared->capture_queue.size(), 2 * kFrameSamples) << "what came during the step";
  counts_.on_capture = nullptr;
  // Two frames are left over and eight are added, which makes ten. The limit of four leaves six,
  // brings the processed count from 2 to 6 and adds two packets to the first.
  capture(8 * kFrameSamples);
  step(true, 4);
  EXPECT_EQ(counts_.processed, 6);
  EXPECT_EQ(packets_.size(), 3u);
  EXPECT_EQ(path_.audio()->shared->capture_queue.size(), 6 * kFrameSamples);
}

TEST_F(AudioPathTest, OnlyAStartedUnmutedConnectedPathSendsButTheTimestampAlwaysAdvances) {
  EXPECT_FALSE(path_.set_muted(true)) << "mute before start";
  ASSERT_TRUE(path_.start());
  capture(960);
  // This frame is lost to the missing connection and the next one to mute. Each still moves the
  // timestamp by 960, which is why the first packet sent carries 1920.
  step(false);
  EXPECT_TRUE(packets_.empty());
  ASSERT_TRUE(path_.set_muted(true));
  capture(960);
  step();
  EXPECT_TRUE(packets_.empty());
  EXPECT_EQ(counts_.processed, 4) << "muted frames still go through the echo canceller";
  ASSERT_TRUE(path_.set_muted(false));
  capture(960);
  step();
  ASSERT_EQ(packets_.size(), 1u);
  EXPECT_EQ(packets_[0].timestamp, 1920u);
  path_.stop();
  EXPECT_FALSE(path_.set_muted(true));
  EXPECT_EQ(path_.audio(), nullptr);
}

TEST_F(AudioPathTest, ReceivedAudioIsAnalysedInWholeFramesAndPlayed) {
  // 120 samples (2.5 ms) are shorter than one 480-sample analysis frame, while 960 make exactly
  // two. The short packet is therefore played but not analysed, and the playback queue goes from
  // 120 to 1080.
  auto short_packet = tone_packet(120);
  auto full_packet = tone_packet(960);
  ASSERT_FALSE(short_packet.empty());
  ASSERT_FALSE(full_packet.empty());

  path_.receive(full_packet);
  EXPECT_EQ(counts_.analysed, 0) << "not started: dropped";
  ASSERT_TRUE(path_.start());
  CallAudioShared& shared = *path_.audio()->shared;
  EXPECT_EQ(shared.playback_queue.size(), 0u);
  path_.receive(short_packet);
  EXPECT_EQ(counts_.analysed, 0);
  EXPECT_EQ(shared.playback_queue.size(), 120u);
  path_.receive(full_packet);
  EXPECT_EQ(counts_.analysed, 2);
  EXPECT_EQ(shared.playback_queue.size(), 1080u);
  path_.receive(std::vector<uint8_t>{0xff, 0xff, 0xff});
  EXPECT_EQ(shared.playback_queue.size(), 1080u) << "a decode error gives no samples";
}

TEST_F(AudioPathTest, WithoutFarEndAudioTheCancellerIsGivenSilenceOnceThePlaybackQueueHasRunDry) {
  ASSERT_TRUE(path_.start());
  // Feeds the frames in batches of at most ten with a step after each, so the capture queue does
  // not overflow.
  auto capture_frames = [&](int frames) {
    for (; frames > 0; frames -= 10) {  // the capture queue holds 20
      capture(kFrameSamples * static_cast<size_t>(std::min(frames, 10)));
      step();
    }
  };
  // The peer sends nothing (muted): after 180 ms, one silent frame before
  // each captured one.
  capture_frames(kRenderSlack + 3);
  EXPECT_EQ(counts_.log, std::string(kRenderSlack, 'c') + "0c0c0c");
  // Its audio arrives at the capture's pace, once late by 160 ms: only its
  // own frames are analysed.
  const auto packet = tone_packet(960);
  counts_.log.clear();
  for (int i = 0; i < 20; ++i) {
    path_.receive(packet);
    // The late round processes 16 frames before the next packet sets the counter back to zero,
    // which stays under the slack of 18, so no silence is supplied.
    capture_frames(i == 10 ? 16 : 2);
  }
  // The three silent frames are those of the first part: the log was cleared, this count was not.
  EXPECT_EQ(counts_.silent, 3);
  EXPECT_EQ(counts_.log.find('0'), std::string::npos) << counts_.log;
  // It goes quiet again (its last packet came two frames ago): silence once
  // what it sent has been played.
  counts_.log.clear();
  // The counter already stands at 2 from the last round, so 16 more frames pass before silence
  // begins, and the remaining three of the 19 get a silent frame each.
  capture_frames(kRenderSlack + 1);
  EXPECT_EQ(counts_.log, std::string(kRenderSlack - 2, 'c') + "0c0c0c");
}

TEST_F(AudioPathTest, AFailedProcessorPassesTheFrameUnprocessed) {
  ASSERT_TRUE(path_.start());
  counts_.fail = true;
  capture(960, 0.5f);
  step();
  ASSERT_EQ(packets_.size(), 1u);
  auto pair = new_opus_pair();
  ASSERT_TRUE(pair.ok());
  std::array<float, kMaxDecodedSamples> out{};
  ASSERT_EQ(pair->decode(packets_[0].bytes, out), 960u);
  float peak = 0;
  // The first 10 ms are left out, because the codec's look-ahead delays the start of the tone
  // within the first decoded frame.
  for (size_t i = 480; i < 960; ++i) peak = std::max(peak, std::abs(out[i]));
  EXPECT_GT(peak, 0.2f) << "a processed frame would be silent";
}

TEST_F(AudioPathTest, OpenErrorsAndStreamFailures) {
  testing::ScriptedHost& host = host_;
  // The unsupported format is refused before the input stream is built, so the failed attempt adds
  // no stream. The two counted further down are the capture and playback streams of the first
  // successful start.
  host.input->config = DeviceConfig{48000, 1, SampleFormat::U8};
  EXPECT_FALSE(path_.start());
  EXPECT_FALSE(path_.started());
  host.input->config = DeviceConfig{48000, 1, SampleFormat::I16};
  ASSERT_TRUE(path_.start());
  ASSERT_TRUE(path_.start()) << "a second start keeps the open audio";
  EXPECT_EQ(host.streams().size(), 2u);
  // The error callback just sets the shared failure flag; the path learns of it at its next step.
  host.streams()[0]->error("gone");
  EXPECT_EQ(step(), StepOutcome::kFailMedia);
  EXPECT_EQ(step(), StepOutcome::kOk) << "once";
}

TEST(OpusPairTest, RoundTripsAToneAtFortyEightKilohertz) {
  auto pair = new_opus_pair();
  ASSERT_TRUE(pair.ok()) << pair.error();
  std::array<float, 960> frame;
  std::array<uint8_t, kMaxPacketBytes> packet;
  std::array<float, kMaxDecodedSamples> out;
  double energy = 0;
  for (int f = 0; f < 5; ++f) {
    // The sample index runs on across frames, so the sine has no break at their borders.
    for (size_t i = 0; i < frame.size(); ++i)
      frame[i] = 0.5f * std::sin(2.0f * static_cast<float>(M_PI) * 440.0f * static_cast<float>(f * 960 + i) / 48000.0f);
    int n = pair->encode(frame, packet);
    ASSERT_GT(n, 0);
    ASSERT_EQ(pair->decode(std::span<const uint8_t>(packet.data(), static_cast<size_t>(n)), out), 960u);
    // The level is measured on the fifth frame alone, once the codec has settled. A sine of
    // amplitude 0.5 has an RMS of about 0.354.
    if (f == 4)
      for (size_t i = 0; i < 960; ++i) energy += out[i] * out[i];
  }
  EXPECT_NEAR(std::sqrt(energy / 960), 0.5 / std::sqrt(2.0), 0.08);
}

}  // namespace audio_path_test
}  // namespace talvir::audio

namespace talvir::audio {
namespace audio_path_test {

TEST(VoiceProcessorTest, ProcessesAndAnalysesTenMillisecondFramesAt48k) {
  auto voice = new_voice_processor();
  ASSERT_TRUE(voice.ok()) << voice.error();
  std::array<float, 480> frame;
  for (int f = 0; f < 50; ++f) {
    // The frame is filled afresh in each round because processing overwrites it in place. The same
    // samples serve first as far end and then as capture.
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = 0.3f * std::sin(static_cast<float>(f * 480 + i) * 0.07f);
    (*voice)->analyze_render(frame);
    ASSERT_TRUE((*voice)->process_capture(frame)) << f;
    for (float x : frame) ASSERT_TRUE(std::isfinite(x) && std::abs(x) <= 1.0f);
  }
}

}  // namespace audio_path_test
}  // namespace talvir::audio
