/*
 * Finds V4L2 cameras in a device folder, opens the first one that can deliver a known pixel
 * format, and hands out its frames. Paths are tried in number order; each device is checked for
 * capabilities, given a format and passed to a source that maps its buffers and starts the stream.
 * System calls go through the VideoDevices interface, and errors come back as negative errno
 * values. Errors met on the way are gathered in one set of flags, which decides the failure
 * reported when no device works.
 */
#include "desktop/camera/capture/device.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

namespace talvir::desktop::camera {
namespace {

constexpr uint32_t kStreamBuffers = 4;
constexpr uint32_t kMaxFormats = 64;
// One call for a frame waits about this long, then returns empty so that the caller can look at
// its stop flag.
constexpr auto kFrameWait = std::chrono::milliseconds(50);
constexpr auto kPollPause = std::chrono::milliseconds(5);
// Compared in whole seconds: 4.9 s counts as 4 and passes, 5.0 s counts as 5 and fails.
constexpr auto kStallLimit = std::chrono::seconds(4);

class SystemDevices final : public VideoDevices {
 public:
  std::vector<std::string> list(const std::string& dir) override {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return names;
    while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
    return names;
  }
  int open(const std::string& path) override {
    // Non-blocking, so taking a buffer from an empty queue fails with EAGAIN instead of holding up
    // the thread.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    return fd < 0 ? -errno : fd;
  }
  void close(int fd) override { ::close(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    int rc;
    do {
      rc = ::ioctl(fd, request, arg);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? -errno : 0;
  }
  void* map(int fd, size_t length, int64_t offset) override {
    void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(offset));
    return p == MAP_FAILED ? nullptr : p;
  }
  void unmap(void* addr, size_t length) override { ::munmap(addr, length); }
  int ready(int fd) override {
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc < 0) return errno == EINTR ? 0 : -errno;
    if (rc == 0) return 0;
    // Error bits are tested first because poll can report them together with POLLIN.
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return -EIO;
    return 1;
  }
  // Real time: the pause paces polls of a real device, which no injected
  // clock can wake; the tests' fake devices move their clock instead.
  void pause(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
};

struct Flags {
  bool busy = false;
  bool denied = false;
  // Flags stay set across devices; other codes, and 0, change nothing.
  void note(int err) {
    if (err == -EBUSY) busy = true;
    if (err == -EACCES || err == -EPERM) denied = true;
  }
};

bool known_format(uint32_t f) {
  return f == V4L2_PIX_FMT_YUYV || f == V4L2_PIX_FMT_MJPEG || f == V4L2_PIX_FMT_NV12 || f == V4L2_PIX_FMT_GREY;
}

struct Mapping {
  void* addr = nullptr;
  size_t length = 0;
};

class V4l2Source final : public CameraFrameSource {
 public:
  V4l2Source(VideoDevices& dev, int fd, const Clock& clock) : dev_(dev), fd_(fd), clock_(clock) {}
  // The stream is stopped while the descriptor is still open and before its buffers are unmapped.
  // After a failed start streaming_ is false, but the maps made so far are still released.
  ~V4l2Source() override {
    if (streaming_) {
      int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      dev_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
    }
    for (const auto& m : maps_) dev_.unmap(m.addr, m.length);
    dev_.close(fd_);
  }

  // Buffers requested, mapped and queued, then the stream on: a negative
  // errno when any step fails (the destructor undoes what was done).
  int start(const v4l2_pix_format& fmt) {
    // These are the driver's answers, which may differ from what was asked.
    format_ = fmt.pixelformat;
    width_ = fmt.width;
    height_ = fmt.height;
    bytes_per_line_ = fmt.bytesperline;
    v4l2_requestbuffers req{};
    req.count = kStreamBuffers;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    if (int rc = dev_.ioctl(fd_, VIDIOC_REQBUFS, &req); rc < 0) return rc;
    // The driver may grant another number than the four asked for. -ENOMEM sets no flag, so such a
    // device counts as none.
    if (req.count == 0 || req.count > 32) return -ENOMEM;
    for (uint32_t i = 0; i < req.count; ++i) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      b.index = i;
      if (int rc = dev_.ioctl(fd_, VIDIOC_QUERYBUF, &b); rc < 0) return rc;
      if (b.length == 0) return -EINVAL;
      void* p = dev_.map(fd_, b.length, b.m.offset);
      if (p == nullptr) return -ENOMEM;
      // Recorded before queueing, so the destructor unmaps it if QBUF fails. Position i in maps_
      // matches buffer index i.
      maps_.push_back(Mapping{p, b.length});
      if (int rc = dev_.ioctl(fd_, VIDIOC_QBUF, &b); rc < 0) return rc;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (int rc = dev_.ioctl(fd_, VIDIOC_STREAMON, &type); rc < 0) return rc;
    streaming_ = true;
    last_frame_ = clock_.mono();
    return 0;
  }

  // Gives the newest frame, an empty value when nothing usable came in time, or an error. It first
  // waits for a buffer, then drains the ones that are ready, so a slow caller skips old frames
  // instead of falling behind.
  Result<std::optional<CameraFrame>, CameraFailure> next_camera_frame() override {
    MonoTime began = clock_.mono();
    int r = dev_.ready(fd_);
    if (r < 0) return err(CameraFailure::None);
    while (r == 0) {
      MonoTime now = clock_.mono();
      if (std::chrono::floor<std::chrono::seconds>(now - last_frame_) > kStallLimit) return err(CameraFailure::None);
      if (now - began >= kFrameWait) return std::optional<CameraFrame>();
      dev_.pause(kPollPause);
      r = dev_.ready(fd_);
      if (r < 0) return err(CameraFailure::None);
    }
    Bytes newest;
    bool have = false;
    while (r > 0) {
      v4l2_buffer b{};
      b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
      b.memory = V4L2_MEMORY_MMAP;
      if (dev_.ioctl(fd_, VIDIOC_DQBUF, &b) < 0) return err(CameraFailure::None);
      if (b.index >= maps_.size()) return err(CameraFailure::None);
      // The driver's byte count is believed only within its own mapping.
      const Mapping& m = maps_[b.index];
      // The last buffer taken decides: if its count is too large, an earlier good frame from this
      // call is dropped as well.
      have = b.bytesused <= m.length;
      if (have) newest.assign(static_cast<const uint8_t*>(m.addr), static_cast<const uint8_t*>(m.addr) + b.bytesused);
      // The bytes were copied above because the driver may overwrite the buffer once it is queued
      // again.
      if (dev_.ioctl(fd_, VIDIOC_QBUF, &b) < 0) return err(CameraFailure::None);
      r = dev_.ready(fd_);
      if (r < 0) return err(CameraFailure::None);
    }
    // An unusable buffer also resets the stall, since the device is still delivering.
    last_frame_ = clock_.mono();
    if (!have) return std::optional<CameraFrame>();
    return convert(newest);
  }

 private:
  std::optional<CameraFrame> convert(const Bytes& b) const {
    switch (format_) {
      case V4L2_PIX_FMT_YUYV: return yuyv_to_frame(b, width_, height_, bytes_per_line_);
      case V4L2_PIX_FMT_NV12: return nv12_to_frame(b, width_, height_, bytes_per_line_);
      case V4L2_PIX_FMT_GREY: return grey_to_frame(b, width_, height_, bytes_per_line_);
      case V4L2_PIX_FMT_MJPEG: {
        auto rgb = decode_mjpeg_frame(b);
        if (!rgb) return std::nullopt;
        // The size comes from the decoded JPEG, not from the negotiated format.
        return rgb24_to_frame(rgb->rgb, rgb->width, rgb->height);
      }
      default: return std::nullopt;
    }
  }

  VideoDevices& dev_;
  int fd_;
  const Clock& clock_;
  std::vector<Mapping> maps_;
  bool streaming_ = false;
  MonoTime last_frame_{};
  uint32_t format_ = 0, width_ = 0, height_ = 0, bytes_per_line_ = 0;
};

struct Wanted {
  uint32_t format, width, height;
};
constexpr Wanted kPreference[] = {{V4L2_PIX_FMT_YUYV, 640, 480},
                                  {V4L2_PIX_FMT_MJPEG, 1280, 720},
                                  {V4L2_PIX_FMT_NV12, 640, 480},
                                  {V4L2_PIX_FMT_GREY, 640, 480}};

std::optional<Wanted> pick_format(VideoDevices& dev, int fd) {
  std::vector<uint32_t> offered;
  for (uint32_t i = 0; i < kMaxFormats; ++i) {
    v4l2_fmtdesc d{};
    d.index = i;
    d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (dev.ioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) break;
    offered.push_back(d.pixelformat);
  }
  // The outer loop runs over the preferences, so their order decides, not the driver's.
  for (const auto& w : kPreference)
    if (std::find(offered.begin(), offered.end(), w.format) != offered.end()) return w;
  return std::nullopt;
}

bool can_stream(VideoDevices& dev, int fd) {
  v4l2_capability cap{};
  if (dev.ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) return false;
  // device_caps describes this node; capabilities covers the whole device, whose other nodes may
  // do the capturing.
  uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  return (caps & V4L2_CAP_VIDEO_CAPTURE) && (caps & V4L2_CAP_STREAMING);
}

// One device: a started source, or nothing with the flags noted.
std::unique_ptr<CameraFrameSource> try_device(VideoDevices& dev, const std::string& path, const Clock& clock,
                                              Flags& flags) {
  int fd = dev.open(path);
  if (fd < 0) {
    flags.note(fd);
    return nullptr;
  }
  // Captures fd by reference, so after the reopen below it closes the new descriptor.
  auto fail = [&](int rc) {
    flags.note(rc);
    dev.close(fd);
    return nullptr;
  };
  if (!can_stream(dev, fd)) return fail(0);
  auto wanted = pick_format(dev, fd);
  if (!wanted) return fail(0);
  v4l2_format current{};
  current.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // Read before S_FMT so that the fallback has a format to return to.
  bool have_current = dev.ioctl(fd, VIDIOC_G_FMT, &current) == 0;
  v4l2_format set{};
  set.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  set.fmt.pix.width = wanted->width;
  set.fmt.pix.height = wanted->height;
  set.fmt.pix.pixelformat = wanted->format;
  set.fmt.pix.field = V4L2_FIELD_ANY;
  // If the wanted format is refused, the device is reopened and its earlier format set again.
  // S_FMT also writes the driver's answer into set.
  if (int rc = dev.ioctl(fd, VIDIOC_S_FMT, &set); rc < 0) {
    flags.note(rc);
    if (!have_current) return fail(0);
    dev.close(fd);
    fd = dev.open(path);
    if (fd < 0) {
      flags.note(fd);
      return nullptr;
    }
    set = current;
    if (int again = dev.ioctl(fd, VIDIOC_S_FMT, &set); again < 0) return fail(again);
  }
  const v4l2_pix_format& got = set.fmt.pix;
  if (!known_format(got.pixelformat) || got.width == 0 || got.height == 0 || !pixels_allowed(got.width, got.height)) {
    return fail(0);
  }
  // The source owns fd from here, so fail must no longer be called; it would close the descriptor
  // twice.
  auto source = std::make_unique<V4l2Source>(dev, fd, clock);
  if (int rc = source->start(got); rc < 0) {
    flags.note(rc);
    return nullptr;  // the source's destructor stops, unmaps and closes
  }
  return source;
}

}  // namespace

VideoDevices& system_video_devices() {
  static SystemDevices devices;
  return devices;
}

std::vector<std::string> video_device_paths(VideoDevices& dev, const std::string& dir) {
  std::vector<std::pair<uint32_t, std::string>> found;
  for (const auto& name : dev.list(dir)) {
    if (name.size() <= 5 || name.compare(0, 5, "video") != 0) continue;
    const char* first = name.data() + 5;
    const char* last = name.data() + name.size();
    uint32_t n = 0;
    // Rejects a name without digits, with a sign or with a value above 4294967295; end must reach
    // last, so "video1a" is refused too.
    auto [end, ec] = std::from_chars(first, last, n);
    if (ec != std::errc() || end != last) continue;
    found.emplace_back(n, dir + "/" + name);
  }
  // Pairs sort by number and then path: video02, video2, video10.
  std::sort(found.begin(), found.end());
  std::vector<std::string> paths;
  for (auto& f : found) paths.push_back(std::move(f.second));
  return paths;
}

Result<std::unique_ptr<CameraFrameSource>, CameraFailure> open_video_device(VideoDevices& dev, const std::string& dir,
                                                                            const Clock& clock) {
  Flags flags;
  for (const auto& path : video_device_paths(dev, dir)) {
    if (auto source = try_device(dev, path, clock, flags)) return source;
  }
  // Checked in this order whatever the order of the devices.
  if (flags.busy) return err(CameraFailure::Busy);
  if (flags.denied) return err(CameraFailure::Denied);
  return err(CameraFailure::None);
}

}  // namespace talvir::desktop::camera
