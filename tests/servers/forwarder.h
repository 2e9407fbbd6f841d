#pragma once
// A loopback TCP forwarder for tests: listens on 127.0.0.1 with a free port
// and passes every connection through to a target port, byte for byte. A cut
// stands for the network going away: it breaks every connection under way
// and closes each new one at once, until the network is back.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace talvir::tests {

class Forwarder {
 public:
  explicit Forwarder(int target_port);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  bool start();
  void stop();
  int port() const { return port_; }
  // "http://127.0.0.1:{port}".
  std::string base_url() const;
  void cut();
  void restore();
  // Connections passed through so far.
  size_t connections() const { return connections_.load(); }

 private:
  void accept_loop();
  void pump(int client, int upstream);
  void track(int fd);
  void untrack(int fd);

  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  std::atomic<bool> cut_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> pumps_;
};

}  // namespace talvir::tests
