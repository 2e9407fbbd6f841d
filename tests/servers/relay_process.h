#pragma once
// The test relay as a program of its own (talvir-test-relay), apart from its
// clients as a real relay is: its serving threads then take no turns on the
// client's cores, and what a client measures is the client alone.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace talvir::tests {

class RelayProcess {
 public:
  // Starts `program` with `args` and waits up to `ready` for the base URL it
  // prints; what kept it from serving otherwise (its stderr goes nowhere).
  static Result<std::unique_ptr<RelayProcess>, std::string> start(
      const std::string& program, const std::vector<std::string>& args,
      std::chrono::milliseconds ready = std::chrono::milliseconds(10000));
  // Closes its standard input, on which it ends, and waits for it.
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  const std::string& base_url() const { return url_; }

 private:
  RelayProcess() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string url_;
};

}  // namespace talvir::tests
