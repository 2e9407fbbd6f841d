#pragma once
// The ring of an incoming call: the sound theme's incoming-call sound,
// looped on the default output, or a synthesized ringback tone.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "call/audio/device.h"

namespace talvir::audio {

// Candidate files in search order for a value of XDG_DATA_DIRS (null when
// unset).
std::vector<std::filesystem::path> ring_sound_candidates(const char* xdg_data_dirs);
// The first candidate that is a regular file, following links.
std::optional<std::filesystem::path> find_ring_sound(const char* xdg_data_dirs);
std::optional<std::filesystem::path> find_ring_sound();

struct DecodedSound {
  uint32_t rate = 0;
  std::vector<float> samples;  // mono
};
// Decodes an Ogg Vorbis file to mono, at most kMaxRingSeconds of it;
// nothing when it cannot be opened or decoded or holds no samples.
inline constexpr uint32_t kMaxRingSeconds = 60;
inline constexpr long kMaxRingRate = 384000;
std::optional<DecodedSound> decode_ring_file(const std::filesystem::path& path);

std::vector<float> resample_ring_samples(const std::vector<float>& x, uint32_t from_rate, uint32_t to_rate);
std::vector<float> synthesized_ring_tone(uint32_t rate);
// The loop to play at `rate`: the sound and a second of silence, or the
// synthesized tone when there is no usable sound.
std::vector<float> ring_samples(const std::optional<std::filesystem::path>& sound, uint32_t rate);

// Runs until `stop` is set, looking for the sound with `find`; it looks at
// `stop` every kRingStopPoll of `clock`.
using SoundFinder = std::function<std::optional<std::filesystem::path>()>;
inline constexpr std::chrono::milliseconds kRingStopPoll{50};
Result<void, std::string> run_ring(Host& host, const std::atomic<bool>& stop, const SoundFinder& find,
                                   const Clock& clock = SystemClock::instance());

// The ring thread's body: run_ring with the sound theme's sound, its error
// logged.
void ring_thread_body(Host& host, const std::atomic<bool>& stop);

class RingHandle {
 public:
  explicit RingHandle(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
  RingHandle(RingHandle&&) = default;
  RingHandle& operator=(RingHandle&& o) noexcept {
    if (this != &o) {
      stop();
      stop_ = std::move(o.stop_);
    }
    return *this;
  }
  ~RingHandle() { stop(); }
  void stop() {
    if (stop_) *stop_ = true;
  }

 private:
  std::shared_ptr<std::atomic<bool>> stop_;
};

// Starts the detached "talvir-call-ring" thread; nothing when it cannot.
std::optional<RingHandle> start_ring_thread(std::shared_ptr<Host> host);

}  // namespace talvir::audio
