/*
 * Stands in for the video device layer with nodes kept in memory. Opening a node yields a
 * descriptor, and ioctl uses it to find the node, play its script and record what was asked.
 * VIDIOC_REQBUFS creates the buffers that VIDIOC_QUERYBUF, map and VIDIOC_DQBUF then work on, so
 * it must come first and with a nonzero count. There is one set of buffers for the whole object,
 * so only one stream can be played at a time. Waiting advances the fake clock.
 */
#pragma once
// A scripted device folder for tests: per node the open error, capabilities,
// formats, the driver's answers to format requests, stream start errors, and
// the frames (or stall, or error) the stream delivers.
#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/clock.h"
#include "desktop/camera/capture/device.h"

namespace talvir::desktop::camera::testing {

struct FakeNode {
  int open_error = 0;  // negative errno
  bool querycap_fails = false;
  uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
  std::optional<uint32_t> device_caps;  // reported with V4L2_CAP_DEVICE_CAPS
  std::vector<uint32_t> formats;
  bool g_fmt_fails = false;
  v4l2_pix_format current{};
  std::vector<int> s_fmt_errors;  // one per S_FMT call in turn; 0 or missing: accepted
  // The driver's answer to an accepted S_FMT: what was asked, with these set.
  uint32_t answer_format = 0, answer_width = 0, answer_height = 0, answer_bytes_per_line = 0;
  int reqbufs_error = 0;
  int streamon_error = 0;
  // 1 << 20 is 1,048,576 bytes, enough for a 640 x 480 YUYV frame of 614,400.
  size_t buffer_length = 1 << 20;
  // The stream: frames become ready in turn; when none is left the stream
  // stalls, or fails with `error_when_empty`.
  std::deque<Bytes> frames;
  // A negative errno that ready() returns once the frames run out; 0 means a stall.
  int error_when_empty = 0;
  // Replaces the reported byte count only; the data copied stays the same.
  std::optional<uint32_t> bytes_used_override;
  // What happened.
  int opens = 0;
  // Holds each request as it came in, before the answer overwrites it, refused ones included.
  std::vector<v4l2_pix_format> s_fmt_asked;
  int stream_ons = 0;
  int stream_offs = 0;
};

class FakeDevices final : public VideoDevices {
 public:
  explicit FakeDevices(FakeClock& clock) : clock_(clock) {}
  std::map<std::string, FakeNode> nodes;  // by entry name in dir "/fake"
  // Names that are listed but, unless also in `nodes`, fail to open with -ENOENT.
  std::vector<std::string> extra_entries;

  std::vector<std::string> list(const std::string& dir) override {
    std::vector<std::string> names;
    if (dir != "/fake") return names;
    for (const auto& [name, node] : nodes) names.push_back(name);
    names.insert(names.end(), extra_entries.begin(), extra_entries.end());
    return names;
  }
  int open(const std::string& path) override {
    if (path.rfind("/fake/", 0) != 0) return -ENOENT;
    // Drops the six characters of "/fake/", so "/fake/video0" looks up "video0".
    auto it = nodes.find(path.substr(6));
    if (it == nodes.end()) return -ENOENT;
    FakeNode& n = it->second;
    // Counted before the error check, so refused openings count too.
    ++n.opens;
    if (n.open_error != 0) return n.open_error;
    int fd = next_fd_++;
    // Points into `nodes`: a std::map keeps its elements in place when others are added, but a
    // node must not be erased while it is open.
    fds_[fd] = &n;
    return fd;
  }
  void close(int fd) override { fds_.erase(fd); }
  int ioctl(int fd, unsigned long request, void* arg) override {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return -EBADF;
    FakeNode& n = *it->second;
    switch (request) {
      case VIDIOC_QUERYCAP: {
        if (n.querycap_fails) return -EINVAL;
        auto* c = static_cast<v4l2_capability*>(arg);
        c->capabilities = n.capabilities | (n.device_caps ? V4L2_CAP_DEVICE_CAPS : 0);
        c->device_caps = n.device_caps.value_or(0);
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* d = static_cast<v4l2_fmtdesc*>(arg);
        if (d->index >= n.formats.size()) return -EINVAL;
        d->pixelformat = n.formats[d->index];
        return 0;
      }
      case VIDIOC_G_FMT:
        if (n.g_fmt_fails) return -EINVAL;
        static_cast<v4l2_format*>(arg)->fmt.pix = n.current;
        return 0;
      case VIDIOC_S_FMT: {
        auto& pix = static_cast<v4l2_format*>(arg)->fmt.pix;
        // The number of earlier requests picks the error: with {-EBUSY, 0} the first call fails
        // and the second is accepted.
        size_t call = n.s_fmt_asked.size();
        n.s_fmt_asked.push_back(pix);
        if (call < n.s_fmt_errors.size() && n.s_fmt_errors[call] != 0) return n.s_fmt_errors[call];
        if (n.answer_format) pix.pixelformat = n.answer_format;
        if (n.answer_width) pix.width = n.answer_width;
        if (n.answer_height) pix.height = n.answer_height;
        // Comes after the width and format answers because it derives from them: YUYV takes two
        // bytes a pixel, so 640 gives 1280, while other formats get the plain width.
        pix.bytesperline = n.answer_bytes_per_line ? n.answer_bytes_per_line
                                                   : (pix.pixelformat == V4L2_PIX_FMT_YUYV ? 2 * pix.width : pix.width);
        return 0;
      }
      case VIDIOC_REQBUFS: {
        if (n.reqbufs_error) return n.reqbufs_error;
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // Replaces the old buffers, so pointers handed out by map() before this are no longer
        // valid.
        buffers_.assign(r->count, Bytes(n.buffer_length));
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= buffers_.size()) return -EINVAL;
        b->length = uint32_t(n.buffer_length);
        // A token for map(), not a real position: buffer 2 gets 8192, which map() divides by 4096
        // to find 2 again.
        b->m.offset = b->index * 4096;
        return 0;
      }
      case VIDIOC_QBUF: return 0;
      case VIDIOC_DQBUF: {
        if (n.frames.empty()) return -EAGAIN;
        auto* b = static_cast<v4l2_buffer*>(arg);
        // Takes the buffers in rotation, whether or not they were queued: with four, 0, 1, 2, 3,
        // then 0.
        b->index = next_buffer_++ % uint32_t(buffers_.size());
        Bytes& f = n.frames.front();
        // Copies no more than the buffer holds, while the reported size below is still that of the
        // whole frame.
        std::memcpy(buffers_[b->index].data(), f.data(), std::min(f.size(), buffers_[b->index].size()));
        b->bytesused = n.bytes_used_override.value_or(uint32_t(f.size()));
        // Last, because `f` refers to the front element.
        n.frames.pop_front();
        return 0;
      }
      case VIDIOC_STREAMON:
        if (n.streamon_error) return n.streamon_error;
        ++n.stream_ons;
        return 0;
      case VIDIOC_STREAMOFF: ++n.stream_offs; return 0;
      default: return -ENOTTY;
    }
  }
  void* map(int, size_t length, int64_t offset) override {
    size_t i = size_t(offset / 4096);
    // The length must match the buffer exactly, otherwise the mapping fails with null.
    if (i >= buffers_.size() || length != buffers_[i].size()) return nullptr;
    ++maps;
    return buffers_[i].data();
  }
  // Only counts: the memory belongs to `buffers_`. Tests compare the count with `maps` to find a
  // missed release.
  void unmap(void*, size_t) override { ++unmaps; }
  int ready(int fd) override {
    auto it = fds_.find(fd);
    if (it == fds_.end()) return -EBADF;
    FakeNode& n = *it->second;
    // Remaining frames are delivered before a scripted error shows.
    if (!n.frames.empty()) return 1;
    return n.error_when_empty ? n.error_when_empty : 0;
  }
  void pause(std::chrono::milliseconds d) override { clock_.advance(d); }

  size_t open_descriptors() const { return fds_.size(); }
  int maps = 0, unmaps = 0;

 private:
  FakeClock& clock_;
  int next_fd_ = 100;
  uint32_t next_buffer_ = 0;
  std::map<int, FakeNode*> fds_;
  std::vector<Bytes> buffers_;
};

// A node that streams YUYV at 640 x 480.
inline FakeNode yuyv_camera() {
  // The answer fields stay 0, so the stream takes whatever size the caller asks for.
  FakeNode n;
  n.formats = {V4L2_PIX_FMT_YUYV};
  return n;
}

}  // namespace talvir::desktop::camera::testing
