#pragma once
// ALSA without sound hardware: a folder with its own ".asoundrc" whose
// default device plays into one FIFO and captures from another, both over
// the unpaced "null" device. A pump in the test process drains and fills
// them at the real rate, 10 ms at a time, which paces the player: it blocks
// on the playback FIFO, kept small. The code under test runs in a
// child process whose HOME is that folder.
#include <atomic>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace talvir::audio::testing {

inline constexpr size_t kPumpChunk = 480;  // 10 ms of 48 kHz mono S16
// What the playback FIFO holds: what the speaker plays at most this late.
inline constexpr int kPlaybackFifoBytes = 4096;

class FifoAlsa {
 public:
  // Fills each 10 ms of capture; takes each 10 ms of what was played.
  using Source = std::function<void(std::span<int16_t> chunk)>;
  using Sink = std::function<void(std::span<const int16_t> chunk)>;

  static Result<std::unique_ptr<FifoAlsa>, std::string> create(const std::filesystem::path& dir);
  ~FifoAlsa();

  const std::filesystem::path& home() const { return dir_; }
  // Starts the pump thread; call after the child process is forked.
  void start_pump(Source source, Sink sink);
  void stop_pump();

 private:
  FifoAlsa(std::filesystem::path dir, int in_fd, int out_fd) : dir_(std::move(dir)), in_fd_(in_fd), out_fd_(out_fd) {}
  std::filesystem::path dir_;
  int in_fd_;
  int out_fd_;
  std::atomic<bool> stop_{false};
  std::thread pump_;
};

// Runs `body` in a forked child with `env` set there (the parent's
// environment is untouched); gives what `body` returned, or an error when
// the child fails or outlives `timeout_ms`.
Result<std::string, std::string> run_in_child(const std::vector<std::pair<std::string, std::string>>& env,
                                              const std::function<std::string()>& body, int timeout_ms,
                                              const std::function<void()>& after_fork = {});
// `after_fork` runs in the parent once the child exists (start pumps there:
// forking a process with running threads is not safe).
// Same for a program, giving its standard output.
Result<std::string, std::string> run_program(const std::vector<std::pair<std::string, std::string>>& env,
                                             const std::vector<std::string>& argv, int timeout_ms,
                                             const std::function<void()>& after_fork = {});

}  // namespace talvir::audio::testing
