#include "tests/servers/relay_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

extern char** environ;

namespace talvir::tests {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

// The first line the child writes, before the deadline; none when it ends,
// closes its output or says nothing in time.
std::optional<std::string> first_line(int fd, std::chrono::milliseconds ready) {
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + ready;
  std::string line;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    char buf[256];
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    line.append(buf, static_cast<size_t>(got));
    if (const size_t end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
  }
}

}  // namespace

Result<std::unique_ptr<RelayProcess>, std::string> RelayProcess::start(const std::string& program,
                                                                       const std::vector<std::string>& args,
                                                                       std::chrono::milliseconds ready) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return err(std::string("pipe failed"));
  Fd in_read{in[0]}, in_write{in[1]};
  if (::pipe2(out, O_CLOEXEC) != 0) return err(std::string("pipe failed"));
  Fd out_read{out[0]}, out_write{out[1]};

  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_read.fd, 0);
  posix_spawn_file_actions_adddup2(&fa, out_write.fd, 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::unique_ptr<RelayProcess> relay(new RelayProcess);
  const int spawned = ::posix_spawn(&relay->pid_, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    relay->pid_ = -1;
    return err("cannot start " + program);
  }
  relay->stdin_fd_ = in_write.release();
  // The child's ends stay open in the child alone: one that ends closes its
  // output, and the read below sees it at once.
  ::close(in_read.release());
  ::close(out_write.release());
  auto url = first_line(out_read.fd, ready);
  if (!url || url->empty()) return err(program + " printed no base URL");
  relay->url_ = std::move(*url);
  return relay;
}

RelayProcess::~RelayProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ <= 0) return;
  // It ends once its input closes; one still there after a while is killed
  // rather than waited for forever.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, 5000);
    while (n < 0 && errno == EINTR);
    ::close(pidfd);
    if (n == 0) ::kill(pid_, SIGKILL);
  }
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace talvir::tests
