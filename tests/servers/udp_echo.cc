/*
 * Binds a loopback UDP socket in the constructor and echoes on a thread that runs until the
 * destructor writes to a pipe. Sources pass from that thread to first_source() under mu_, with cv_
 * to wake the waiting caller.
 */
#include "tests/servers/udp_echo.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace talvir::tests {

// Port 0 lets the system choose, and getsockname reads the choice back. If a step fails, no thread
// starts and port() stays 0.
UdpEchoPeer::UdpEchoPeer() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe(stop_) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] {
    while (true) {
      // Waits without a timeout on both socket and pipe, so a stop gets through even when no
      // datagram ever comes.
      pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[1].revents & POLLIN)) return;
      char buf[4096];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) continue;
      ::sendto(fd_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
      char ip[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      {
        std::lock_guard<std::mutex> g(mu_);
        sources_.push_back(std::string(ip) + ":" + std::to_string(ntohs(from.sin_port)));
      }
      cv_.notify_all();
    }
  });
}

// The order matters: wake the thread, join it, and only then close the descriptors it polls.
UdpEchoPeer::~UdpEchoPeer() {
  if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {fd_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

std::optional<std::string> UdpEchoPeer::first_source() {
  std::unique_lock<std::mutex> g(mu_);
  // The predicate is checked before waiting, so a datagram that came earlier is returned at once.
  if (!cv_.wait_for(g, std::chrono::seconds(5), [&] { return !sources_.empty(); })) return std::nullopt;
  return sources_.front();
}

}  // namespace talvir::tests
