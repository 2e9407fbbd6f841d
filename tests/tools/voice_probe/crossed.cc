/*
 * Runs two programs side by side and passes the signalling lines that each one prints to the
 * other's standard input. run_crossed starts both, polls their outputs and gives what it reads to
 * take_lines, which forwards messages and keeps the result line; at the end it closes the pipes
 * and collects the exit codes. A separate function, check_tone, measures how much of a raw
 * recording is a given tone.
 */
#include "tests/tools/voice_probe/crossed.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <numbers>

extern char** environ;

namespace talvir::tests {
namespace {

struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its stdin (a socket, so a write never raises SIGPIPE)
  int out = -1;  // its stdout
  // Bytes read but not yet ended by a newline.
  std::string pending;
  PeerRun run;
};

// Setting fd to -1 makes a second call harmless; the cleanup in run_crossed closes both ends
// whatever was closed before.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool spawn(const std::vector<std::string>& argv, Child& c) {
  int in[2], out[2];
  // Close-on-exec keeps the second child from inheriting our end of the first one's input, which
  // would hold that input open. The copies that dup2 makes on descriptors 0 and 1 do not carry the
  // flag, so the child keeps those.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), environ);
  // Our copies of the child's ends are closed next. With out[1] still open here, reading out[0]
  // would never reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[1]);
  ::close(out[1]);
  c.in = in[0];
  c.out = out[0];
  if (rc != 0) {
    c.pid = -1;
    c.run.error = "cannot start " + argv[0];
    close_fd(c.in);
    close_fd(c.out);
    return false;
  }
  return true;
}

void forward(const std::string& line, Child& to) {
  std::string data = line + "\n";
  size_t done = 0;
  // send may take only part of the data, so the loop goes on from done until the line is out.
  while (to.in >= 0 && done < data.size()) {
    const ssize_t n = ::send(to.in, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      close_fd(to.in);  // it stopped reading: it has ended or will
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// A read can end in the middle of a line: after {"type":1}, a newline and {"re, the first line is
// handled and {"re waits in pending. Lines that are not JSON objects are dropped, and a later
// result replaces an earlier one.
void take_lines(Child& from, Child& to) {
  size_t nl;
  while ((nl = from.pending.find('\n')) != std::string::npos) {
    const std::string line = from.pending.substr(0, nl);
    from.pending.erase(0, nl + 1);
    auto doc = parse_json(line);
    if (!doc.ok() || !doc->is_object()) continue;
    if (doc->find("type"))
      forward(line, to);
    else if (doc->find("result"))
      from.run.result = std::move(*doc);
  }
}

}  // namespace

std::string PeerRun::describe() const {
  return "exit " + std::to_string(exit_code) + (error.empty() ? "" : " (" + error + ")") + ": " +
         (result ? write_json(*result) : std::string("no result line"));
}

std::pair<PeerRun, PeerRun> run_crossed(const std::vector<std::string>& a, const std::vector<std::string>& b,
                                        std::chrono::seconds limit) {
  Child c[2];
  spawn(a, c[0]);
  spawn(b, c[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  // A child that did not start has out at -1, so it does not hold the loop open.
  while (c[0].out >= 0 || c[1].out >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p[2];
    // poll ignores a negative descriptor and reports no events for it. After EINTR revents are
    // still 0, so both entries are skipped and the time left is worked out again.
    for (int i = 0; i < 2; ++i) p[i] = {c[i].out, POLLIN, 0};
    if (::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (c[i].out < 0 || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[8192];
      const ssize_t n = ::read(c[i].out, buf, sizeof buf);
      if (n > 0) {
        c[i].pending.append(buf, static_cast<size_t>(n));
        take_lines(c[i], c[1 - i]);
        continue;
      }
      // Its side of the call is over: the other one's signalling ends too.
      close_fd(c[i].out);
      if (c[1 - i].in >= 0) ::shutdown(c[1 - i].in, SHUT_WR);
    }
  }
  // Our ends are closed before waiting, so a child still reading its input sees the end of it.
  // After a timeout both runs get the error, even if one child had already ended.
  for (Child& child : c) {
    close_fd(child.in);
    close_fd(child.out);
    if (child.pid < 0) continue;
    if (timed_out) {
      ::kill(child.pid, SIGKILL);
      child.run.error = "timed out";
    }
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return {std::move(c[0].run), std::move(c[1].run)};
}

ToneCheck check_tone(const std::filesystem::path& raw, double hz) {
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  constexpr size_t kBlock = 4800;  // 100 ms: whole cycles for tones in steps of 10 Hz
  constexpr double kRate = 48'000;
  // Goertzel's method: the recurrence below measures the strength of this one frequency without a
  // full transform.
  const double coeff = 2 * std::cos(2 * std::numbers::pi * hz / kRate);
  ToneCheck t;
  std::vector<double> amplitudes;
  const size_t samples = bytes.size() / 2;
  // A tail shorter than a block is left out: 9000 samples give one block.
  for (size_t start = 0; start + kBlock <= samples; start += kBlock) {
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = start; i < start + kBlock; ++i) {
      // Samples are little-endian. The uint8_t casts stop a byte of 0x80 or more from spreading
      // its sign; 0x00 0x80 becomes -32768, or -1.0 after scaling.
      const auto v =
          static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
      const double x = v / 32768.0;
      energy += x * x;
      const double s = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s;
    }
    // Silence (before the first frame, concealment) says nothing either way.
    if (energy / kBlock < 1e-4) continue;
    ++t.blocks;
    // For a sine of amplitude 0.5 at hz, energy is 4800 * 0.25 / 2 = 600 and power is (0.5 *
    // 2400)^2 = 1440000. The ratio is 1440000 / (2400 * 600) = 1, and the amplitude 2 * 1200 /
    // 4800 = 0.5.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    // A pure sine at hz gives exactly 1.
    if (power / (kBlock / 2.0 * energy) >= 0.8) ++t.on_tone;
    amplitudes.push_back(2 * std::sqrt(power) / kBlock);
  }
  if (!amplitudes.empty()) {
    // The median keeps a few blocks cut by a gap from pulling the amplitude down.
    std::nth_element(amplitudes.begin(), amplitudes.begin() + amplitudes.size() / 2, amplitudes.end());
    t.amplitude = amplitudes[amplitudes.size() / 2];
  }
  return t;
}

}  // namespace talvir::tests
