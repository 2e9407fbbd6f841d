/*
 * Stands in for a sound card: it writes an ALSA configuration that sends the default device
 * through two named pipes, and a pump thread plays the hardware's part on their other ends. The
 * code under test runs in a forked child that gets its environment after the fork, and its output
 * returns over a separate pipe until end of file or the deadline. The pump belongs in the
 * after_fork hook, because a fork copies only the calling thread and any lock another thread holds
 * stays locked in the child.
 */
#include "call/audio/testing/fifo_alsa.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

namespace talvir::audio::testing {

namespace fs = std::filesystem;

Result<std::unique_ptr<FifoAlsa>, std::string> FifoAlsa::create(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  const fs::path in = dir / "capture.fifo", out = dir / "playback.fifo";
  for (const fs::path& p : {in, out}) {
    // mkfifo fails on an existing name, so a FIFO from an earlier run has to go first. The
    // removal's error is not looked at, as mkfifo then reports the failure.
    fs::remove(p, ec);
    if (mkfifo(p.c_str(), 0600) != 0) return err(fmt::format("mkfifo {}", p.string()));
  }
  // Both slaves are fixed to the pump's own format, so 480 samples are 10 ms whatever the
  // application opens; the plug type converts between the two.
  const char* slave = "format S16_LE rate 48000 channels 1";
  std::ofstream rc(dir / ".asoundrc");
  rc << "pcm.!default {\n  type asym\n  playback.pcm \"talvir_playback\"\n  capture.pcm \"talvir_capture\"\n}\n"
     << "pcm.talvir_playback {\n  type plug\n  slave { pcm { type file slave.pcm \"null\" file \"" << out.string()
     << "\" format \"raw\" } " << slave << " }\n}\n"
     << "pcm.talvir_capture {\n  type plug\n  slave { pcm { type file slave.pcm \"null\" file \"/dev/null\" infile \""
     << in.string() << "\" format \"raw\" } " << slave << " }\n}\n";
  // Closing flushes the buffer, so a failed write shows in the stream state tested next.
  rc.close();
  if (!rc) return err(std::string("cannot write .asoundrc"));
  // Read-write opens never block and never see the other end close.
  int in_fd = open(in.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  int out_fd = open(out.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (in_fd < 0 || out_fd < 0) {
    if (in_fd >= 0) close(in_fd);
    if (out_fd >= 0) close(out_fd);
    return err(std::string("cannot open the FIFOs"));
  }
  // The playback side writes as fast as the FIFO takes it: whatever the FIFO
  // holds is how late the speaker plays. A page (43 ms) instead of 64 KiB.
  if (fcntl(out_fd, F_SETPIPE_SZ, kPlaybackFifoBytes) < 0) {
    close(in_fd);
    close(out_fd);
    return err(std::string("cannot shrink the playback FIFO"));
  }
  // The constructor is private, which rules out make_unique. From here the object owns both
  // descriptors.
  return std::unique_ptr<FifoAlsa>(new FifoAlsa(dir, in_fd, out_fd));
}

// The pump has to be joined before the descriptors close, or it would go on using numbers the
// system may already have given to other files.
FifoAlsa::~FifoAlsa() {
  stop_pump();
  close(in_fd_);
  close(out_fd_);
}

void FifoAlsa::start_pump(Source source, Sink sink) {
  // Assigning to a std::thread that is still joinable terminates the process, so a running pump is
  // joined first. Only then may the flag be cleared, or the old pump could miss its stop.
  stop_pump();
  stop_ = false;
  pump_ = std::thread([this, source = std::move(source), sink = std::move(sink)] {
    std::vector<int16_t> chunk(kPumpChunk);
    std::vector<int16_t> played(kPumpChunk);
    size_t played_bytes = 0;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      source(chunk);
      // A whole chunk or none: the capture side reads 10 ms at a time.
      (void)!write(in_fd_, chunk.data(), chunk.size() * sizeof(int16_t));
      auto* bytes = reinterpret_cast<char*>(played.data());
      ssize_t got = read(out_fd_, bytes + played_bytes, played.size() * sizeof(int16_t) - played_bytes);
      if (got > 0) played_bytes += static_cast<size_t>(got);
      // A read may give less than a chunk, so bytes gather over several ticks: 600 and then 360
      // make the 960 of one sink call. With nothing to read the sink is not called. At most one
      // chunk is taken per tick, which holds the player to real time.
      if (played_bytes == played.size() * sizeof(int16_t)) {
        sink(played);
        played_bytes = 0;
      }
      // Deadlines are counted from the start, not from the end of each sleep, so oversleeping does
      // not add up; after a late tick the next ones come sooner.
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
  });
}

// Does no harm without a running pump. It waits for the current tick to finish, so it must not be
// called from the source or the sink, where the thread would join itself.
void FifoAlsa::stop_pump() {
  stop_ = true;
  if (pump_.joinable()) pump_.join();
}

namespace {

// Reads the child's output until it exits or the time is up.
Result<std::string, std::string> collect(pid_t pid, int fd, int timeout_ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The waitpid after the kill reaps the child, which would otherwise stay a zombie.
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      close(fd);
      return err("child timed out; output so far: " + out);
    }
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted poll goes back to the top, where the deadline decides.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal counts as failure too. The message gives the raw wait status, so an exit
  // code of 3 appears as 768.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return err(fmt::format("child status {}; output: {}", status, out));
  return out;
}

void set_env(const std::vector<std::pair<std::string, std::string>>& env) {
  for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace

Result<std::string, std::string> run_in_child(const std::vector<std::pair<std::string, std::string>>& env,
                                              const std::function<std::string()>& body, int timeout_ms,
                                              const std::function<void()>& after_fork) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return err(std::string("pipe"));
  pid_t pid = fork();
  if (pid < 0) return err(std::string("fork"));
  if (pid == 0) {
    close(fds[0]);
    set_env(env);  // the child is single-threaded here
    std::string text = body();
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = write(fds[1], text.data() + off, text.size() - off);
      if (n <= 0) _exit(3);
      off += static_cast<size_t>(n);
    }
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be flushed twice.
    _exit(0);
  }
  // While the parent keeps its own write end open, the read end never reports end of file, and
  // each run would last until its time-out.
  close(fds[1]);
  if (after_fork) after_fork();
  return collect(pid, fds[0], timeout_ms);
}

Result<std::string, std::string> run_program(const std::vector<std::pair<std::string, std::string>>& env,
                                             const std::vector<std::string>& argv, int timeout_ms,
                                             const std::function<void()>& after_fork) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return err(std::string("pipe"));
  std::vector<char*> args;
  // execv does not change its arguments, so the cast is only for its signature. argv needs at
  // least one entry, and the first must be a path, since execv does not search PATH.
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return err(std::string("fork"));
  if (pid == 0) {
    // The copy made by dup2 does not carry close-on-exec, so standard output survives the exec
    // while both original pipe ends close.
    dup2(fds[1], 1);
    set_env(env);
    execv(args[0], args.data());
    // Reached only when execv fails; the parent then reports a nonzero exit.
    _exit(127);
  }
  close(fds[1]);
  if (after_fork) after_fork();
  return collect(pid, fds[0], timeout_ms);
}

}  // namespace talvir::audio::testing
