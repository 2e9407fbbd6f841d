/*
 * Calls the camera pump on the test's own thread with scripted sources and a FakeClock, and checks
 * what reaches the sink. A test hides its source behind a factory, the pump takes it over, and a
 * Recorder keeps the outputs in order for the assertions. The scripted source and the fake device
 * move the clock themselves, so frame times are exact. Nothing outside can end a run, so the
 * source or the factory must set `stop` or fail.
 */
#include "desktop/camera/capture/pump.h"

#include <gtest/gtest.h>

#include <deque>

#include "desktop/camera/capture/device.h"
#include "desktop/camera/capture/testing/fake_devices.h"
#include "qr/qr_read.h"
#include "qr/testing/qr_fixture.h"

namespace talvir::desktop::camera {
namespace desktop_camera_capture_pump_test {

namespace fx = qr::fixture;
using namespace std::chrono_literals;

CameraFrame code_frame(std::string_view text) {
  auto f = grey_to_frame(fx::code_canvas(640, 480, 240, 160, 4, text), 640, 480, 640);
  EXPECT_TRUE(f);
  return *f;
}

// Hands out scripted frames, advancing the clock before each; when the
// script runs out it stops the pump (as a page would) and answers nothing.
class ScriptedSource final : public CameraFrameSource {
 public:
  // The clock and the stop flag are held by reference and must outlive the source; the frames are
  // the source's own copy.
  ScriptedSource(FakeClock& clock, std::atomic<bool>& stop, std::deque<CameraFrame> frames,
                 std::chrono::milliseconds step)
      : clock_(clock), stop_(stop), frames_(std::move(frames)), step_(step) {}
  Result<std::optional<CameraFrame>, CameraFailure> next_camera_frame() override {
    ++calls;
    // Frame n arrives at n steps, and the call that finds the script empty costs one step more.
    clock_.advance(step_);
    if (frames_.empty()) {
      stop_ = true;
      return std::optional<CameraFrame>();
    }
    CameraFrame f = std::move(frames_.front());
    frames_.pop_front();
    return std::optional<CameraFrame>(std::move(f));
  }
  int calls = 0;

 private:
  FakeClock& clock_;
  std::atomic<bool>& stop_;
  std::deque<CameraFrame> frames_;
  std::chrono::milliseconds step_;
};

// The sink captures `this`, so the recorder must stay in place until the pump has returned.
struct Recorder {
  std::vector<CameraOutput> got;
  CameraSink sink() {
    return [this](CameraOutput o) { got.push_back(std::move(o)); };
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (const auto& o : got)
      if (o.kind == CameraOutput::Kind::Text) t.push_back(o.text);
    return t;
  }
  size_t previews() const {
    size_t n = 0;
    for (const auto& o : got) n += o.kind == CameraOutput::Kind::Frame;
    return n;
  }
};

// Works for one opening only: the first call moves the source out and leaves the test's variable
// null. The variable is captured by reference, so it must outlive the factory.
CameraFactory factory_of(std::unique_ptr<CameraFrameSource>& source) {
  return [&source]() -> Result<std::unique_ptr<CameraFrameSource>, CameraFailure> { return std::move(source); };
}

// Frames come 100 ms apart, which meets both the 66 ms and the 100 ms limit, so each one gets a
// preview and a QR attempt. The second frame repeats the last text and adds none; the fourth is
// reported again because only the last text counts, not all those seen before.
TEST(CameraPump, OneTextPerChangeOfCode) {
  FakeClock clock;
  std::atomic<bool> stop{false};
  std::deque<CameraFrame> frames = {code_frame("AAAA2345"), code_frame("AAAA2345"), code_frame("BBBB2345"),
                                    code_frame("AAAA2345")};
  std::unique_ptr<CameraFrameSource> source = std::make_unique<ScriptedSource>(clock, stop, frames, 100ms);
  Recorder r;
  camera_frame_pump(factory_of(source), stop, r.sink(), clock);
  EXPECT_EQ(r.texts(), (std::vector<std::string>{"AAAA2345", "BBBB2345", "AAAA2345"}));
  EXPECT_EQ(r.previews(), 4u);
  // A run ended by `stop` is no failure, so no state output may appear.
  for (const auto& o : r.got) EXPECT_NE(o.kind, CameraOutput::Kind::State);
  for (const auto& o : r.got)
    if (o.kind == CameraOutput::Kind::Frame) {
      EXPECT_TRUE(decode_mjpeg_frame(o.jpeg));
    }
}

TEST(CameraPump, ThrottlesMeasureFromEachStart) {
  // A frame every 30 ms for 10 frames: previews at 0, 90, 180, 270 ms; QR
  // attempts at 0, 120, 240 ms.
  FakeClock clock;
  std::atomic<bool> stop{false};
  std::deque<CameraFrame> frames(10, code_frame(fx::kCode));
  std::unique_ptr<CameraFrameSource> source = std::make_unique<ScriptedSource>(clock, stop, frames, 30ms);
  Recorder r;
  // The reader's count is compared before and after, so runs made by earlier tests do not matter.
  uint64_t runs = qr::qr_reader_runs();
  camera_frame_pump(factory_of(source), stop, r.sink(), clock);
  // After the preview at 90 ms, the frames at 120 and 150 ms are only 30 and 60 ms later, so the
  // next is at 180. A fixed 66 ms grid would give five previews instead, at 0, 90, 150, 210 and
  // 270 ms.
  EXPECT_EQ(r.previews(), 4u);
  EXPECT_EQ(qr::qr_reader_runs() - runs, 3u);  // each found by the crop's first run
  EXPECT_EQ(r.texts().size(), 1u);
}

TEST(CameraPump, StopSetDuringAWaitEndsWithoutOutput) {
  FakeClock clock;
  std::atomic<bool> stop{false};
  int calls = 0;
  // The stop arrives while the source waits: its frame is dropped.
  struct StopsDuringWait final : CameraFrameSource {
    std::atomic<bool>& stop;
    // The count lives in the test because the pump destroys the source before it returns.
    int& calls;
    StopsDuringWait(std::atomic<bool>& s, int& c) : stop(s), calls(c) {}
    Result<std::optional<CameraFrame>, CameraFailure> next_camera_frame() override {
      ++calls;
      stop = true;
      return std::optional<CameraFrame>(code_frame(fx::kCode));
    }
  };
  std::unique_ptr<CameraFrameSource> source = std::make_unique<StopsDuringWait>(stop, calls);
  Recorder r;
  camera_frame_pump(factory_of(source), stop, r.sink(), clock);
  EXPECT_TRUE(r.got.empty());
  EXPECT_EQ(calls, 1);
}

// Crosses a failed opening and a failed read with `stop` set or clear. The one state output
// carries the failure's own code, Busy from the factory or None from the source.
TEST(CameraPump, FailuresBecomeOneStateUnlessStopped) {
  struct Case {
    bool open_fails;
    bool stopped;
    size_t outputs;
  } cases[] = {{true, false, 1}, {true, true, 0}, {false, false, 1}, {false, true, 0}};
  for (const auto& c : cases) {
    FakeClock clock;
    std::atomic<bool> stop{c.stopped};
    struct Failing final : CameraFrameSource {
      std::atomic<bool>* stop;
      bool stop_first;
      Result<std::optional<CameraFrame>, CameraFailure> next_camera_frame() override {
        if (stop_first) *stop = true;
        return err(CameraFailure::None);
      }
    };
    CameraFactory factory = [&]() -> Result<std::unique_ptr<CameraFrameSource>, CameraFailure> {
      if (c.open_fails) return err(CameraFailure::Busy);
      auto s = std::make_unique<Failing>();
      s->stop = &stop;
      s->stop_first = c.stopped;
      // Clears the flag so that the source itself raises it during the read, just before it fails.
      // A failed opening returns earlier and leaves the flag as the case set it.
      stop = false;
      return std::unique_ptr<CameraFrameSource>(std::move(s));
    };
    Recorder r;
    camera_frame_pump(factory, stop, r.sink(), clock);
    // Must be an ASSERT, since got[0] is read below.
    ASSERT_EQ(r.got.size(), c.outputs) << c.open_fails << c.stopped;
    if (c.outputs) {
      EXPECT_EQ(r.got[0].kind, CameraOutput::Kind::State);
      EXPECT_EQ(r.got[0].state, c.open_fails ? CameraFailure::Busy : CameraFailure::None);
    }
  }
}

// Runs the pump over the real device code: one frame, then a stall. `stop` is never set, so the
// loop can end only through the source's failure.
TEST(CameraPump, OverAScriptedDeviceAStallEndsInNone) {
  FakeClock clock;
  testing::FakeDevices dev(clock);
  testing::FakeNode n = testing::yuyv_camera();
  n.frames = {fx::to_yuyv(fx::code_canvas(640, 480, 240, 160, 4), 640, 480, 1280)};
  // The map holds a copy, so the counters are read through dev.nodes later, not through `n`.
  dev.nodes["video0"] = n;
  std::atomic<bool> stop{false};
  Recorder r;
  MonoTime start = clock.mono();
  camera_frame_pump([&] { return open_video_device(dev, "/fake", clock); }, stop, r.sink(), clock);
  EXPECT_EQ(r.texts(), (std::vector<std::string>{std::string(fx::kCode)}));
  ASSERT_FALSE(r.got.empty());
  EXPECT_EQ(r.got.back().kind, CameraOutput::Kind::State);
  EXPECT_EQ(r.got.back().state, CameraFailure::None);
  EXPECT_GE(clock.mono() - start, 5s);
  // The stall must be noticed after 5 s and within 50 ms more, about one wait of the source.
  EXPECT_LT(clock.mono() - start, 5050ms);
  EXPECT_EQ(dev.nodes["video0"].stream_offs, 1);
  EXPECT_EQ(dev.maps, dev.unmaps);
  EXPECT_EQ(dev.open_descriptors(), 0u);
}

}  // namespace desktop_camera_capture_pump_test
}  // namespace talvir::desktop::camera
