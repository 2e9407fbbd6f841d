/*
 * An acceptor thread takes clients from the listening socket, dials the target for each one and
 * starts a pump thread that copies bytes both ways until either side ends, a cut falls or the
 * forwarder stops. Each pump closes its own two sockets; open_, guarded by mu_, only lets cut()
 * reach them from another thread. start() comes first, since port_ is 0 until it has bound. stop()
 * is final, because stopping_ is not set back.
 */
#include "tests/servers/forwarder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace talvir::tests {
namespace {

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Forwarder::Forwarder(int target_port) : target_port_(target_port) {}

Forwarder::~Forwarder() { stop(); }

bool Forwarder::start() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::pipe2(wake_, O_CLOEXEC) != 0) return false;
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so bind() picks a free port; getsockname() then overwrites the same struct
  // with the port it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return false;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
  return true;
}

void Forwarder::stop() {
  if (stopping_.exchange(true)) return;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (acceptor_.joinable()) acceptor_.join();
  // The acceptor has been joined by now, so no pump can be added behind this cut or the swap
  // below.
  cut();
  std::vector<std::thread> pumps;
  {
    // Only the swap holds mu_. A pump takes mu_ in untrack() before it ends, so joining under the
    // lock would deadlock.
    std::lock_guard<std::mutex> g(mu_);
    pumps.swap(pumps_);
  }
  for (auto& t : pumps) t.join();
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) ::close(fd);
  listen_fd_ = wake_[0] = wake_[1] = -1;
}

std::string Forwarder::base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

void Forwarder::cut() {
  cut_.store(true);
  std::lock_guard<std::mutex> g(mu_);
  // The pumps see their sockets end and close them.
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
}

void Forwarder::restore() { cut_.store(false); }

void Forwarder::track(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  open_.insert(fd);
}

void Forwarder::untrack(int fd) {
  std::lock_guard<std::mutex> g(mu_);
  open_.erase(fd);
}

void Forwarder::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents || stopping_.load()) return;
    int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (cut_.load()) {
      ::close(client);
      continue;
    }
    int upstream = connect_loopback(target_port_);
    if (upstream < 0) {
      ::close(client);
      continue;
    }
    ++connections_;
    track(client);
    track(upstream);
    std::lock_guard<std::mutex> g(mu_);
    pumps_.emplace_back([this, client, upstream] { pump(client, upstream); });
  }
}

void Forwarder::pump(int client, int upstream) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    // A timeout leaves revents at 0: the round copies nothing and just looks at the flags again,
    // about every 200 ms when idle.
    if (::poll(p, 2, 200) < 0) break;
    if (cut_.load() || stopping_.load()) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n <= 0) {
        done = true;
        break;
      }
      const int to = i == 0 ? upstream : client;
      // send() may take less than asked: of 16384 bytes, a first call taking 10000 leaves 6384 for
      // the next.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) {
          done = true;
          break;
        }
        off += w;
      }
    }
    if (done) break;
  }
  // Untracked before closing: the system may reuse a closed number at once, and cut() would then
  // shut down an unrelated socket.
  untrack(client);
  untrack(upstream);
  ::close(client);
  ::close(upstream);
}

}  // namespace talvir::tests
