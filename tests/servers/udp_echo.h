#pragma once
// A UDP peer on 127.0.0.1 that sends every datagram back to where it came
// from, on its own thread, and remembers those sources.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvir::tests {

class UdpEchoPeer {
 public:
  UdpEchoPeer();
  ~UdpEchoPeer();
  UdpEchoPeer(const UdpEchoPeer&) = delete;
  UdpEchoPeer& operator=(const UdpEchoPeer&) = delete;

  uint16_t port() const { return port_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  // The source ("IP:PORT") of the first datagram echoed, waiting up to 5 s.
  std::optional<std::string> first_source();

 private:
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> sources_;
  std::thread thread_;
};

}  // namespace talvir::tests
