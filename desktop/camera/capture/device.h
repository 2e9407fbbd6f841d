#pragma once
// V4L2 cameras behind a small device interface, so that tests can script
// the nodes of a device folder; the first usable camera opened as a source.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "desktop/camera/capture/pump.h"

namespace talvir::desktop::camera {

// The platform: every call answers a negative errno on failure.
class VideoDevices {
 public:
  virtual ~VideoDevices() = default;
  // The entry names of a folder; none when it cannot be listed.
  virtual std::vector<std::string> list(const std::string& dir) = 0;
  virtual int open(const std::string& path) = 0;  // a descriptor
  virtual void close(int fd) = 0;
  virtual int ioctl(int fd, unsigned long request, void* arg) = 0;  // 0
  virtual void* map(int fd, size_t length, int64_t offset) = 0;     // null on failure
  virtual void unmap(void* addr, size_t length) = 0;
  // Without blocking: 1 when a filled buffer is ready, 0 when not yet.
  virtual int ready(int fd) = 0;
  // The pause between two looks at a stream that has nothing yet.
  virtual void pause(std::chrono::milliseconds d) = 0;
};

// The kernel's V4L2 interface.
VideoDevices& system_video_devices();

inline constexpr const char* kDeviceDir = "/dev";

// Names "video" + a decimal number that fits 32 bits, by number, then path.
std::vector<std::string> video_device_paths(VideoDevices& dev, const std::string& dir);

// The first usable camera of `dir`; on failure busy before denied before
// none. The source keeps `dev` and `clock`, which must outlive it.
Result<std::unique_ptr<CameraFrameSource>, CameraFailure> open_video_device(VideoDevices& dev, const std::string& dir,
                                                                            const Clock& clock);

}  // namespace talvir::desktop::camera
