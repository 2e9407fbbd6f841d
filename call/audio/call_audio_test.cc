/*
 * Checks the audio path of a call without a sound card, from sample conversion up to opening both
 * streams. The first tests feed LinearResampler, the format converters and the queues small inputs
 * whose results can be worked out by hand. The callback tests then hand blocks straight to
 * CaptureCallback and PlaybackCallback and read the shared queues on the same thread, without
 * taking their locks. The last tests let ScriptedHost play the devices and look at which streams
 * were built, started and closed.
 */
#include "call/audio/call_audio.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "call/audio/testing/scripted.h"

namespace talvir::audio {
namespace call_audio_test {

using testing::ScriptedDeviceScript;
using testing::ScriptedHost;

// The resampler is taken by reference, so its phase and last sample move on and a second call
// continues the stream where the first ended.
std::vector<float> resample_all(LinearResampler& r, std::span<const float> in) {
  std::vector<float> out;
  resample_linear(r, in, [&out](float x) { out.push_back(x); });
  return out;
}

TEST(Resampler, DeviceRateStepsCarryTheirPhaseAcrossBlocks) {
  struct Case {
    uint32_t device_rate;
    size_t block;
    size_t blocks;
    size_t expected_total;
  };
  // Each row comes to 480 outputs a block, as in 441 / 0.91875, and the total is 480 times the
  // blocks: 30 * 480 = 14400 for 16 kHz.
  for (const Case& c : {Case{44100, 441, 100, 48000}, Case{32000, 320, 50, 24000}, Case{16000, 160, 30, 14400}}) {
    LinearResampler r;
    r.step = static_cast<double>(c.device_rate) / kInternalRate;
    std::vector<float> block(c.block, 0.5f);
    size_t total = 0;
    for (size_t b = 0; b < c.blocks; ++b) {
      size_t n = resample_all(r, block).size();
      const double per_block = c.block / r.step;
      // A block may give one sample more or less, since the phase left by the block before decides
      // whether another output fits.
      EXPECT_LE(std::abs(static_cast<double>(n) - per_block), 1.0) << c.device_rate << " block " << b;
      total += n;
    }
    // The total gets the same tolerance as a single block, so an error repeated in every block
    // would add up and fail here.
    EXPECT_LE(std::abs(static_cast<double>(total) - static_cast<double>(c.expected_total)), 1.0) << c.device_rate;
  }
  // Ten seconds of 10 ms blocks: the phase never drifts.
  LinearResampler r{44100.0 / kInternalRate};
  EXPECT_EQ(r.step, 0.91875);
  size_t total = 0;
  for (int b = 0; b < 1000; ++b) total += resample_all(r, std::vector<float>(441, 0.0f)).size();
  EXPECT_LE(std::abs(static_cast<double>(total) - 480000.0), 1.0);
}

TEST(Resampler, InterpolatesWithOneSampleOfLag) {
  LinearResampler r{0.5};
  // With step 0.5 the positions are 0, 0.5, 1 and 1.5. The first two lie between the initial 0 and
  // 1.0, the next two between 1.0 and 3.0, so 3.0 itself comes out with the next block.
  EXPECT_EQ(resample_all(r, std::vector<float>{1.0f, 3.0f}), (std::vector<float>{0.0f, 0.5f, 1.0f, 2.0f}));
  EXPECT_EQ(r.last, 3.0f);
  // Position 2 less the block length of 2 leaves 0.
  EXPECT_EQ(r.position, 0.0);
  EXPECT_EQ(resample_all(r, std::vector<float>{5.0f}), (std::vector<float>{3.0f, 4.0f}));
}

TEST(Resampler, UnitStepPassesSamplesThroughUntouched) {
  // The odd position and last value show that the unit step path returns before it changes either.
  LinearResampler r{1.0, 0.25, 7.0f};
  std::vector<float> in{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(resample_all(r, in), in);
  EXPECT_EQ(r.position, 0.25);
  EXPECT_EQ(r.last, 7.0f);
}

TEST(Conversion, ToAndFromFloatClampAndMapNanToSilence) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> in{0.5f, 2.0f, -2.0f, nan, -1.0f};
  int16_t i16[5];
  from_f32(in, {SampleFormat::I16, i16, 5});
  // 0.5 * 32767 is 16383.5, which truncates to 16383. Clamping comes before scaling, so -2.0 and
  // -1.0 both give -32767 and not -32768.
  EXPECT_EQ(std::vector<int16_t>(i16, i16 + 5), (std::vector<int16_t>{16383, 32767, -32767, 0, -32767}));
  uint16_t u16[5];
  from_f32(in, {SampleFormat::U16, u16, 5});
  // Silence sits at 32768 in unsigned samples, and -1.0 gives 32768 - 32767 = 1.
  EXPECT_EQ(std::vector<uint16_t>(u16, u16 + 5), (std::vector<uint16_t>{49151, 65535, 1, 32768, 1}));
  int32_t i32[5];
  from_f32(in, {SampleFormat::I32, i32, 5});
  EXPECT_EQ(std::vector<int32_t>(i32, i32 + 5),
            (std::vector<int32_t>{1073741823, 2147483647, -2147483647, 0, -2147483647}));
  float f32[5];
  from_f32(in, {SampleFormat::F32, f32, 5});
  EXPECT_EQ(f32[3], 0.0f);
  // F32 output replaces NaN but lets 2.0 through unclamped.
  EXPECT_EQ(f32[1], 2.0f);

  std::vector<float> out;
  int16_t s[] = {-32768, 16384};
  // to_f32 appends, so the three calls fill one vector. The lowest value of each format reads as
  // exactly -1.0, and U16 49152 as (49152 - 32768) / 32768 = 0.5.
  to_f32({SampleFormat::I16, s, 2}, out);
  uint16_t u[] = {0, 49152};
  to_f32({SampleFormat::U16, u, 2}, out);
  int32_t w[] = {std::numeric_limits<int32_t>::min(), 1 << 30};
  to_f32({SampleFormat::I32, w, 2}, out);
  EXPECT_EQ(out, (std::vector<float>{-1.0f, 0.5f, -1.0f, 0.5f, -1.0f, 0.5f}));
}

TEST(Conversion, DownmixAveragesGroupsAndDividesAShortLastGroupByTheFullCount) {
  std::vector<float> out;
  downmix_average(std::vector<float>{1.0f, 3.0f, 0.5f, 0.5f, 0.9f}, 2, out);
  EXPECT_EQ(out, (std::vector<float>{2.0f, 0.5f, 0.45f}));
}

TEST(Queues, CaptureFramesAreWholeAndPlaybackKeepsTheNewest) {
  CallAudioShared shared;
  std::vector<float> ramp(10000);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  push_playback(shared, ramp);
  ASSERT_EQ(shared.playback_queue.size(), 8640u);
  // The oldest 10000 - 8640 = 1360 samples are gone, and since the ramp holds its own indices the
  // front is 1360.
  EXPECT_EQ(shared.playback_queue.pop(), 1360.0f);

  {
    std::lock_guard lock(shared.capture_mu);
    // One short of kFrameSamples, so the pop below must refuse and leave the queue as it was.
    for (int i = 0; i < 479; ++i) shared.capture_queue.push(1.0f);
  }
  EXPECT_FALSE(pop_capture_frame(shared));
  EXPECT_EQ(shared.capture_queue.size(), 479u);
  shared.capture_queue.push(2.0f);
  auto frame = pop_capture_frame(shared);
  ASSERT_TRUE(frame);
  // The sample pushed last ends the frame, so queue order is kept.
  EXPECT_EQ(frame->back(), 2.0f);
  EXPECT_EQ(shared.capture_queue.size(), 0u);
}

TEST(Callbacks, StereoMicrophoneAt44100IsAveragedResampledAndBounded) {
  auto shared = std::make_shared<CallAudioShared>();
  CaptureCallback cb(shared, DeviceConfig{44100, 2, SampleFormat::I16});
  std::vector<int16_t> block(441 * 2);
  for (size_t i = 0; i < block.size(); i += 2) {
    block[i] = 16384;      // 0.5
    block[i + 1] = -8192;  // -0.25
  }
  size_t total = 0;
  for (int b = 0; b < 10; ++b) {
    size_t before = shared->capture_queue.size();
    cb.on_capture_data({SampleFormat::I16, block.data(), block.size()});
    size_t added = shared->capture_queue.size() - before;
    // 441 / 0.91875 is 480, with one either way for the phase.
    EXPECT_GE(added, 479u);
    EXPECT_LE(added, 481u);
    total += added;
  }
  EXPECT_LE(std::abs(static_cast<double>(total) - 4800.0), 1.0);
  // The output lags by a sample, starting from 0: 0, then a step of the way
  // to the first mean, then the mean itself.
  EXPECT_EQ(shared->capture_queue.pop(), 0.0f);
  EXPECT_FLOAT_EQ(shared->capture_queue.pop(), 0.125f * 0.91875f);
  EXPECT_FLOAT_EQ(shared->capture_queue.pop(), 0.125f);
  // Thirty blocks make about 14400 samples, more than the 9600 the queue holds, so its size stops
  // at the cap.
  for (int b = 0; b < 20; ++b) cb.on_capture_data({SampleFormat::I16, block.data(), block.size()});
  EXPECT_EQ(shared->capture_queue.size(), kCaptureQueueMax);
}

TEST(Callbacks, PlaybackFromAnEmptyQueueWritesSilenceAndKeepsTwoSamples) {
  auto shared = std::make_shared<CallAudioShared>();
  PlaybackCallback cb(shared, DeviceConfig{48000, 2, SampleFormat::I16});
  // Filled with 123 so that a sample the callback left alone would show.
  std::vector<int16_t> out(960, 123);
  cb.on_playback_data({SampleFormat::I16, out.data(), out.size()});
  EXPECT_EQ(out, std::vector<int16_t>(960, 0));
  // The block is 480 stereo frames. The two samples left over match the + 2 counted in the 44100
  // Hz case below.
  EXPECT_EQ(cb.local_size(), 2u);
}

TEST(Callbacks, PlaybackWritesEachSampleToEveryChannelAndResamples) {
  auto shared = std::make_shared<CallAudioShared>();
  std::vector<float> voice(960);
  for (size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<float>(i) / 1000.0f;
  push_playback(*shared, voice);
  PlaybackCallback same(shared, DeviceConfig{48000, 2, SampleFormat::F32});
  std::vector<float> out(8);
  same.on_playback_data({SampleFormat::F32, out.data(), out.size()});
  // At equal rates there is no lag: four stereo frames carry the first four voice samples, each
  // written twice.
  EXPECT_EQ(out, (std::vector<float>{0.0f, 0.0f, 0.001f, 0.001f, 0.002f, 0.002f, 0.003f, 0.003f}));

  auto slow = std::make_shared<CallAudioShared>();
  push_playback(*slow, voice);
  PlaybackCallback at44(slow, DeviceConfig{44100, 1, SampleFormat::F32});
  std::vector<float> mono(441);
  at44.on_playback_data({SampleFormat::F32, mono.data(), mono.size()});
  EXPECT_EQ(slow->playback_queue.size(), 960u - 482u);  // ceil(441 * 48000 / 44100) + 2
  // Output 100 reads input position 108.84. The ramp climbs 0.001 a sample, so the lag of one
  // sample takes off 0.001.
  EXPECT_NEAR(mono[100], 100 * (48000.0 / 44100.0) / 1000.0 - 0.001, 1e-4);
}

TEST(OpenCallAudio, ErrorsReleaseWhatWasBuilt) {
  struct Case {
    const char* name;
    void (*setup)(ScriptedHost&);
    const char* error;
    size_t streams_built;
  };
  // The last column shows how far opening got: both devices and both default configurations are
  // looked up before a stream is built, but the output format is checked after the input stream
  // exists.
  const Case cases[] = {
      {"no input", [](ScriptedHost& h) { h.input.reset(); }, "no input device", 0},
      {"no output", [](ScriptedHost& h) { h.output.reset(); }, "no output device", 0},
      {"input U8",
       [](ScriptedHost& h) {
         h.input->config = DeviceConfig{48000, 1, SampleFormat::U8};
       },
       "input format U8", 0},
      {"output F64",
       [](ScriptedHost& h) {
         h.output->config = DeviceConfig{48000, 2, SampleFormat::F64};
       },
       "output format F64", 1},
      {"config", [](ScriptedHost& h) { h.output->config = err(std::string("busy")); }, "busy", 0},
      {"build", [](ScriptedHost& h) { h.output->build_error = "cannot build"; }, "cannot build", 1},
      {"start", [](ScriptedHost& h) { h.output->start_error = "cannot start"; }, "cannot start", 2},
  };
  for (const Case& c : cases) {
    ScriptedHost host;
    c.setup(host);
    auto r = open_call_audio(host);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // The host can still list the streams after the failed open has let go of them, which is how
    // their closing is seen.
    auto streams = host.streams();
    EXPECT_EQ(streams.size(), c.streams_built) << c.name;
    for (auto& s : streams) EXPECT_TRUE(s->closed) << c.name;
  }
}

TEST(OpenCallAudio, StartsCaptureThenPlaybackAndFailsOnAStreamError) {
  ScriptedHost host;
  host.input->config = DeviceConfig{44100, 2, SampleFormat::I32};
  auto r = open_call_audio(host);
  ASSERT_TRUE(r.ok()) << r.error();
  auto streams = host.streams();
  ASSERT_EQ(streams.size(), 2u);
  // The first stream built carries the input configuration, so index 0 is capture and index 1
  // playback.
  EXPECT_EQ(streams[0]->config, (DeviceConfig{44100, 2, SampleFormat::I32}));
  EXPECT_TRUE(streams[0]->started && streams[1]->started);
  EXPECT_FALSE(r->shared->failed);
  // An error on the playback stream alone sets the flag shared by both directions.
  streams[1]->error("device gone");
  EXPECT_TRUE(r->shared->failed);
}

TEST(MicrophonePresent, NeedsADeviceWithADefaultConfiguration) {
  ScriptedHost host;
  EXPECT_TRUE(microphone_present(host));
  // The device is still there, but a failing default configuration makes it count as absent.
  host.input->config = err(std::string("busy"));
  EXPECT_FALSE(microphone_present(host));
  host.input.reset();
  EXPECT_FALSE(microphone_present(host));
}

}  // namespace call_audio_test
}  // namespace talvir::audio
