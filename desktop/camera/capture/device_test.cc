/*
 * Runs the device search and the frame source against scripted fake nodes and a fake clock,
 * without a real camera. One group of tests covers opening: which failure wins, which names count
 * as cameras, which format is asked for and what happens when it is refused. The other covers a
 * running stream: waiting, stalling, errors and the conversion of each format. Where a frame's
 * content matters it carries a drawn QR code, so decoding its text proves that the right buffer
 * was converted with the right row length. Cleanup is checked by counting open descriptors and
 * mappings.
 */
#include "desktop/camera/capture/device.h"

#include <gtest/gtest.h>

#include "desktop/camera/capture/testing/fake_devices.h"
#include "qr/qr_read.h"
#include "qr/testing/qr_fixture.h"

namespace talvir::desktop::camera {
namespace device_test {

using testing::FakeDevices;
using testing::FakeNode;
using testing::yuyv_camera;
namespace fx = qr::fixture;

FakeNode refusing(int error) {
  FakeNode n = yuyv_camera();
  n.open_error = error;
  return n;
}

TEST(OpenVideoDevice, FailurePrecedence) {
  FakeNode no_capture = yuyv_camera();
  no_capture.capabilities = V4L2_CAP_STREAMING;
  FakeNode device_caps_lack_streaming = yuyv_camera();
  device_caps_lack_streaming.device_caps = V4L2_CAP_VIDEO_CAPTURE;
  FakeNode querycap_fails = yuyv_camera();
  querycap_fails.querycap_fails = true;
  FakeNode unknown_formats;
  // RGB3 is not among the four formats the source converts, so pick_format finds nothing.
  unknown_formats.formats = {v4l2_fourcc('R', 'G', 'B', '3')};
  FakeNode stream_busy = yuyv_camera();
  stream_busy.streamon_error = -EBUSY;
  FakeNode buffers_denied = yuyv_camera();
  buffers_denied.reqbufs_error = -EACCES;
  FakeNode odd_answer = yuyv_camera();
  // The format request succeeds but names a format the source cannot convert, which is caught by
  // the check on the driver's answer.
  odd_answer.answer_format = v4l2_fourcc('R', 'G', 'B', '3');
  FakeNode huge_answer = yuyv_camera();
  huge_answer.answer_width = 20000;
  struct Case {
    const char* name;
    std::map<std::string, FakeNode> nodes;
    // A device that is merely unsuitable gives None; Busy and Denied need a matching errno. With
    // one of each, Busy wins in either device order.
    CameraFailure want;
  } cases[] = {
      {"empty folder", {}, CameraFailure::None},
      {"busy", {{"video0", refusing(-EBUSY)}}, CameraFailure::Busy},
      {"denied", {{"video0", refusing(-EACCES)}}, CameraFailure::Denied},
      {"not permitted", {{"video0", refusing(-EPERM)}}, CameraFailure::Denied},
      {"gone", {{"video0", refusing(-ENODEV)}}, CameraFailure::None},
      {"denied then busy", {{"video0", refusing(-EACCES)}, {"video1", refusing(-EBUSY)}}, CameraFailure::Busy},
      {"busy then denied", {{"video0", refusing(-EBUSY)}, {"video1", refusing(-EACCES)}}, CameraFailure::Busy},
      {"no capture", {{"video0", no_capture}}, CameraFailure::None},
      {"device caps rule", {{"video0", device_caps_lack_streaming}}, CameraFailure::None},
      {"query fails", {{"video0", querycap_fails}}, CameraFailure::None},
      {"unknown formats", {{"video0", unknown_formats}}, CameraFailure::None},
      {"stream busy", {{"video0", stream_busy}}, CameraFailure::Busy},
      {"buffers denied", {{"video0", buffers_denied}}, CameraFailure::Denied},
      {"driver answers another format", {{"video0", odd_answer}}, CameraFailure::None},
      {"driver answers a giant", {{"video0", huge_answer}}, CameraFailure::None},
  };
  for (auto& c : cases) {
    FakeClock clock;
    FakeDevices dev(clock);
    dev.nodes = c.nodes;
    auto r = open_video_device(dev, "/fake", clock);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
    // Whatever step failed, the descriptor is closed and each mapping undone.
    EXPECT_EQ(dev.open_descriptors(), 0u) << c.name;
    EXPECT_EQ(dev.maps, dev.unmaps) << c.name;
  }
  // A folder that cannot be listed is an empty one.
  FakeClock clock;
  FakeDevices dev(clock);
  EXPECT_EQ(open_video_device(dev, "/elsewhere", clock).error(), CameraFailure::None);
}

TEST(OpenVideoDevice, NodeOrderAndNames) {
  FakeClock clock;
  FakeDevices dev(clock);
  // As text video10 comes before video2, so the expected order needs the number. video02 and
  // video2 share the number 2, and the path breaks the tie.
  dev.nodes = {{"video10", yuyv_camera()}, {"video2", yuyv_camera()}, {"video02", yuyv_camera()}};
  // Just the last entry is a camera name: 4294967295 is the largest 32-bit value and 4294967296 is
  // one too many. The others lack the prefix, lack digits or have a sign.
  dev.extra_entries = {"video", "videoX", "video4294967296", "video-1", "null", "video4294967295"};
  EXPECT_EQ(video_device_paths(dev, "/fake"),
            (std::vector<std::string>{"/fake/video02", "/fake/video2", "/fake/video10", "/fake/video4294967295"}));
  // A busy first device is passed over for the next.
  dev.nodes["video02"].open_error = -EBUSY;
  auto r = open_video_device(dev, "/fake", clock);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(dev.nodes["video2"].stream_ons, 1);
  // The search stops at the first camera that works, so later nodes are not even opened.
  EXPECT_EQ(dev.nodes["video10"].opens, 0);
}

TEST(OpenVideoDevice, FormatPreference) {
  struct Case {
    // The order in which a driver lists its formats must not matter: GREY, MJPEG, NV12 still gives
    // MJPEG, at 1280 x 720.
    std::vector<uint32_t> offered;
    uint32_t format, width, height;
  } cases[] = {
      {{V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_YUYV}, V4L2_PIX_FMT_YUYV, 640, 480},
      {{V4L2_PIX_FMT_GREY, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_NV12}, V4L2_PIX_FMT_MJPEG, 1280, 720},
      {{V4L2_PIX_FMT_GREY, V4L2_PIX_FMT_NV12}, V4L2_PIX_FMT_NV12, 640, 480},
      {{V4L2_PIX_FMT_GREY}, V4L2_PIX_FMT_GREY, 640, 480},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    FakeDevices dev(clock);
    FakeNode n;
    n.formats = c.offered;
    dev.nodes["video0"] = n;
    ASSERT_TRUE(open_video_device(dev, "/fake", clock).ok()) << c.format;
    const auto& asked = dev.nodes["video0"].s_fmt_asked;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].pixelformat, c.format);
    EXPECT_EQ(asked[0].width, c.width);
    EXPECT_EQ(asked[0].height, c.height);
  }
}

TEST(OpenVideoDevice, RefusedFormatFallsBackToTheCurrentOne) {
  FakeClock clock;
  FakeDevices dev(clock);
  FakeNode n = yuyv_camera();
  // One error for the first request; the second, for the current format, goes through.
  n.s_fmt_errors = {-EBUSY};
  n.current.pixelformat = V4L2_PIX_FMT_GREY;
  n.current.width = 320;
  n.current.height = 200;
  dev.nodes["video0"] = n;
  auto r = open_video_device(dev, "/fake", clock);
  ASSERT_TRUE(r.ok());
  const FakeNode& got = dev.nodes["video0"];
  // The device is closed and opened again between the two requests; one descriptor left open below
  // shows the first was closed.
  EXPECT_EQ(got.opens, 2);
  ASSERT_EQ(got.s_fmt_asked.size(), 2u);
  EXPECT_EQ(got.s_fmt_asked[1].pixelformat, V4L2_PIX_FMT_GREY);
  EXPECT_EQ(got.s_fmt_asked[1].width, 320u);
  EXPECT_EQ(dev.open_descriptors(), 1u);

  // Without a readable current format, or when the fallback is refused too,
  // the device is skipped with what the refusals said.
  struct Case {
    // In the first case there is no format to fall back to, so the single -EBUSY decides. In the
    // last, -EINVAL sets no flag and the result is None.
    bool g_fmt_fails;
    std::vector<int> errors;
    CameraFailure want;
  } cases[] = {{true, {-EBUSY}, CameraFailure::Busy},
               {false, {-EACCES, -EACCES}, CameraFailure::Denied},
               {false, {-EINVAL, -EINVAL}, CameraFailure::None}};
  for (const auto& c : cases) {
    FakeDevices d2(clock);
    FakeNode m = yuyv_camera();
    m.g_fmt_fails = c.g_fmt_fails;
    m.s_fmt_errors = c.errors;
    d2.nodes["video0"] = m;
    auto r2 = open_video_device(d2, "/fake", clock);
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error(), c.want);
    EXPECT_EQ(d2.open_descriptors(), 0u);
  }
}

Bytes code_yuyv(uint32_t stride, std::string_view text = fx::kCode) {
  return fx::to_yuyv(fx::code_canvas(640, 480, 240, 160, 4, text), 640, 480, stride);
}

TEST(VideoSource, NewestBufferConvertedAtTheDriversStride) {
  FakeClock clock;
  FakeDevices dev(clock);
  FakeNode n = yuyv_camera();
  // 1280 bytes of pixels plus 64 of padding in each row.
  n.answer_bytes_per_line = 1344;  // padded rows
  // Two frames are ready at once. The first carries another text, so reading kCode below shows
  // that the second was returned.
  n.frames = {code_yuyv(1344, "ABCD2222"), code_yuyv(1344)};
  dev.nodes["video0"] = n;
  auto source = open_video_device(dev, "/fake", clock);
  ASSERT_TRUE(source.ok());
  auto f = (*source)->next_camera_frame();
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f->has_value());
  EXPECT_EQ((*f)->width, 640u);
  EXPECT_EQ((*f)->preview_width, 320u);
  EXPECT_EQ(qr::decode_qr_camera(**f), std::string(fx::kCode));
  EXPECT_TRUE(dev.nodes["video0"].frames.empty());
  source->reset();
  EXPECT_EQ(dev.nodes["video0"].stream_offs, 1);
  EXPECT_EQ(dev.maps, dev.unmaps);
  EXPECT_GT(dev.maps, 0);
  EXPECT_EQ(dev.open_descriptors(), 0u);
}

TEST(VideoSource, WaitsStallsAndErrors) {
  FakeClock clock;
  FakeDevices dev(clock);
  dev.nodes["video0"] = yuyv_camera();
  auto source = open_video_device(dev, "/fake", clock);
  ASSERT_TRUE(source.ok());
  // Nothing ready: each call waits about 50 ms, until 5 s without a frame.
  MonoTime start = clock.mono();
  MonoTime before = start;
  int calls = 0;
  for (;;) {
    auto r = (*source)->next_camera_frame();
    auto waited = clock.mono() - before;
    before = clock.mono();
    if (!r.ok()) {
      EXPECT_EQ(r.error(), CameraFailure::None);
      break;
    }
    EXPECT_FALSE(r->has_value());
    EXPECT_GE(waited, std::chrono::milliseconds(50));
    // The source pauses 5 ms at a time, so it can overshoot 50 ms by at most one pause.
    EXPECT_LE(waited, std::chrono::milliseconds(55));
    ASSERT_LT(++calls, 1000);
  }
  // The limit is compared in whole seconds and must exceed 4, so the error comes at 5 s and within
  // one further wait.
  EXPECT_GE(clock.mono() - start, std::chrono::seconds(5));
  EXPECT_LT(clock.mono() - start, std::chrono::milliseconds(5050));

  // A frame resets the stall; a stream error fails at once; a byte count
  // beyond the mapping gives no frame.
  FakeDevices d2(clock);
  FakeNode n = yuyv_camera();
  n.frames = {code_yuyv(1280)};
  // The error replaces the frame that was already copied in the same call.
  n.error_when_empty = -EIO;
  d2.nodes["video0"] = n;
  auto s2 = open_video_device(d2, "/fake", clock);
  ASSERT_TRUE(s2.ok());
  // Ready, then the error on the look after the frame was taken.
  EXPECT_FALSE((*s2)->next_camera_frame().ok());
  FakeDevices d3(clock);
  FakeNode m = yuyv_camera();
  m.frames = {code_yuyv(1280)};
  // One byte past the mapping: the frame is dropped, but the call does not fail.
  m.bytes_used_override = uint32_t(m.buffer_length + 1);
  d3.nodes["video0"] = m;
  auto s3 = open_video_device(d3, "/fake", clock);
  ASSERT_TRUE(s3.ok());
  auto r3 = (*s3)->next_camera_frame();
  ASSERT_TRUE(r3.ok());
  EXPECT_FALSE(r3->has_value());
}

TEST(VideoSource, EveryFormatConverts) {
  Bytes luma = fx::code_canvas(640, 480, 240, 160, 4);
  struct Case {
    // NV12 has 60 bytes of padding per row and GREY none; MJPEG needs no stride, since its size
    // comes from the JPEG.
    uint32_t format, stride;
    Bytes bytes;
  } cases[] = {
      {V4L2_PIX_FMT_NV12, 700, fx::to_nv12(luma, 640, 480, 700)},
      {V4L2_PIX_FMT_GREY, 640, fx::to_grey(luma, 640, 480, 640)},
      {V4L2_PIX_FMT_MJPEG, 0, fx::jpeg_of_rgb(fx::grey_to_rgb(luma), 640, 480)},
  };
  for (auto& c : cases) {
    FakeClock clock;
    FakeDevices dev(clock);
    FakeNode n;
    n.formats = {c.format};
    n.answer_width = 640;
    n.answer_height = 480;
    n.answer_bytes_per_line = c.stride;
    n.frames = {c.bytes};
    dev.nodes["video0"] = n;
    auto source = open_video_device(dev, "/fake", clock);
    ASSERT_TRUE(source.ok());
    auto f = (*source)->next_camera_frame();
    ASSERT_TRUE(f.ok() && f->has_value()) << c.format;
    EXPECT_EQ(qr::decode_qr_camera(**f), std::string(fx::kCode)) << c.format;
  }
}

}  // namespace device_test
}  // namespace talvir::desktop::camera
