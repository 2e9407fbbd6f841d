#pragma once
// The shared states that the commands take besides the core, and the few
// services of other parts of the program they call.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call/owner/call_owner.h"
#include "core/bridge/bridge.h"
#include "core/bridge/records/events.h"
#include "core/bridge/reentry.h"
#include "core/routing/routing.h"
#include "desktop/camera/capture/device.h"
#include "desktop/shell/command.h"
#include "desktop/update_check/state.h"

namespace talvir::desktop {

// ---- call runtime ----
// The owner is filled at most once, when the call runtime has started.
// `started` is set under `start_lock` by the start attempt that passed its
// checks, and never cleared; only the runtime's watcher takes the lock.
class CallSlot {
 public:
  // False (and the first owner kept) when an owner is there already.
  bool fill(std::shared_ptr<CallOwner> owner);
  std::shared_ptr<CallOwner> owner() const;

  std::mutex start_lock;
  bool started = false;  // guarded by start_lock

 private:
  mutable std::mutex mu_;
  std::shared_ptr<CallOwner> owner_;
};

// False (nothing posted) for an unknown action or before the runtime started.
bool post_call_action(CallSlot& slot, std::string_view action, std::optional<std::string> call_id);
// The owner's published view; before the runtime started, phase HIDDEN and
// nothing else.
core::records::CallStateView snapshot_call_state(const CallSlot& slot);

// ---- camera ----
struct CameraCapture {
  std::atomic<bool> stop{false};
  std::thread thread;
};

struct CameraSlot {
  std::mutex mu;
  std::unique_ptr<CameraCapture> capture;
  ~CameraSlot();
};

// Sets the running capture's stop flag; the handle stays in the slot.
void stop_camera(CameraSlot& slot);

// The capture body: runs on "talvir-camera" until `stop` is set or it fails.
using CaptureBody =
    std::function<void(std::atomic<bool>& stop, shell::ChannelSender frames, shell::ChannelSender events)>;
// The V4L2 cameras of `dir`: previews on `frames`, camera events on `events`.
CaptureBody v4l2_camera_capture(std::string dir = camera::kDeviceDir);
// One output to the page's channels; a failed send is dropped.
void send_camera_event(shell::ChannelSender& frames, shell::ChannelSender& events, camera::CameraOutput out);

// Under the slot's lock: stops and joins a capture still running, then starts
// the next one. When the thread cannot start, no capture runs.
void start_qr_scanner(CameraSlot& slot, shell::ChannelSender frames, shell::ChannelSender events,
                      const CaptureBody& body);
void start_qr_scanner(CameraSlot& slot, shell::ChannelSender frames, shell::ChannelSender events);

// ---- window focus ----
struct WindowFocusFlag {
  std::atomic<bool> focused{false};
};

// ---- the core's re-entry lock, as the shell reads it ----
bool reentry_gate_locked(core::TalvirBridge& b);
// Starts a core held at start by the gate; returns at once when it runs.
void reentry_resume(const core::BridgeRef& b);
// The answer record of the re-entry configuration commands.
std::string serialize_reentry_config(const core::ReentryConfigView& v);

}  // namespace talvir::desktop
