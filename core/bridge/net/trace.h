#pragma once
// What the relay endpoints need of failure reporting: a span per request,
// failure records on the open spans, and the operation header value. The
// failure-reporting module installs its implementation at start-up; until
// then nothing is recorded and no operation header is sent.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bridge/net/status.h"

namespace talvir::core::net {

enum class FailureClass : uint8_t { Network, Ok };

class FailureTrace {
 public:
  virtual ~FailureTrace() = default;
  // Pushes a span of `stage` on the calling thread's trace; the returned
  // token goes back to span_exit (0 when nothing was pushed).
  virtual uint64_t span_enter(std::string_view stage) = 0;
  virtual void span_exit(uint64_t token) = 0;
  // Records class and reason on the open spans of the calling thread.
  virtual void report_failure(FailureClass cls, FailureReason reason) = 0;
  // "{trace}-{span}" while failure reporting is enabled and a span is open
  // on the calling thread; none otherwise.
  virtual std::optional<std::string> current_op_header_value() = 0;
};

// Process-wide; nullptr removes it.
void install_failure_trace(std::shared_ptr<FailureTrace> trace);
std::shared_ptr<FailureTrace> installed_failure_trace();

std::optional<std::string> current_op_header_value();

// One request's span: entered on construction, exited on every path out.
class RelaySpan {
 public:
  explicit RelaySpan(std::string_view stage);
  ~RelaySpan();
  RelaySpan(const RelaySpan&) = delete;
  RelaySpan& operator=(const RelaySpan&) = delete;

  void report(FailureClass cls, FailureReason reason);
  void fail(const RelayError& e) { report(FailureClass::Network, failure_reason(e)); }

 private:
  std::shared_ptr<FailureTrace> trace_;
  uint64_t token_ = 0;
};

}  // namespace talvir::core::net
