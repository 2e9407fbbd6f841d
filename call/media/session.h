#pragma once
// One call's media session: a thread that owns the voice stack, the TURN
// allocation, the codec and the audio devices, driven by commands through
// the handle and reporting through the call's MediaEvents.
#include <chrono>
#include <cstddef>
#include <memory>

#include "call/media/stack.h"
#include "call/owner/handles.h"

namespace talvir::desktop::call::media {

inline constexpr std::chrono::seconds kReplyWait{5};
inline constexpr std::chrono::seconds kAllocateTimeout{10};
inline constexpr std::chrono::milliseconds kDrainWait{50};
inline constexpr std::chrono::milliseconds kMaxPollWait{10};
inline constexpr std::chrono::milliseconds kAudioTick{5};
// Capture frames (10 ms each) one audio tick takes at most: a backlog goes
// at up to eight times the capture's pace, and a thread that is slower than
// the capture (a busy machine) still answers its peer between ticks.
inline constexpr size_t kAudioStepFrames = 4;
inline constexpr std::chrono::seconds kDisconnectedLimit{3};

// Null (with its line on standard error) when the credentials are blank, a
// URL is not a TURN URL, or the thread cannot start.
std::shared_ptr<MediaSession> start_media_session(const TurnCredentials& credentials,
                                                  std::shared_ptr<MediaEvents> events, MediaDeps deps = {});

// The factory the call owner starts sessions with.
class DesktopMediaFactory final : public CallMediaFactory {
 public:
  explicit DesktopMediaFactory(MediaDeps deps = {}) : deps_(std::move(deps)) {}
  std::shared_ptr<MediaSession> start(const TurnCredentials& credentials,
                                      std::shared_ptr<MediaEvents> events) override {
    return start_media_session(credentials, std::move(events), deps_);
  }

 private:
  MediaDeps deps_;
};

}  // namespace talvir::desktop::call::media
