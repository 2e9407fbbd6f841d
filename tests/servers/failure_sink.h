#pragma once
// A loopback stand-in for the failure report endpoint, on 127.0.0.1 with a
// free port, over plain HTTP or TLS. Every POST (any path) is kept with its
// headers and the body's lines. Replies follow a script, one entry per POST
// in order (a status with its headers such as Retry-After or Location, a
// dropped connection, a stall), then 200 once the script has run out.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/servers/loopback.h"
#include "tests/servers/relay.h"

namespace talvir::tests {

struct SinkPost {
  std::string target;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::vector<std::string> lines;  // the body's non-empty lines
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FailureSink {
 public:
  struct Options {
    std::optional<TlsIdentity> tls;
  };
  FailureSink();
  explicit FailureSink(Options options);
  ~FailureSink();
  FailureSink(const FailureSink&) = delete;
  FailureSink& operator=(const FailureSink&) = delete;

  bool start();
  void stop();
  // "{scheme}://127.0.0.1:{port}/report".
  std::string url() const;
  int port() const;

  // The reply to the next POST not yet scripted for.
  void script(RelayFault reply, int times = 1);
  // Runs on the server's thread for each POST, before it is answered.
  void on_post(std::function<void(const SinkPost&)> f);

  size_t post_count() const;
  std::vector<SinkPost> posts() const;
  // True once at least n POSTs arrived within the limit.
  bool wait_for_posts(size_t n, std::chrono::milliseconds limit) const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace talvir::tests
