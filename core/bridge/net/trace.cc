/*
 * Holds the process-wide failure trace behind a mutex and hands out shared copies, so calls into
 * the trace run outside the lock and the object outlives a replacement.
 */
#include "core/bridge/net/trace.h"

#include <mutex>

namespace talvir::core::net {
namespace {
std::mutex g_mu;
std::shared_ptr<FailureTrace>& slot() {
  static std::shared_ptr<FailureTrace> s;
  return s;
}
}  // namespace

void install_failure_trace(std::shared_ptr<FailureTrace> trace) {
  std::lock_guard<std::mutex> g(g_mu);
  slot() = std::move(trace);
}

std::shared_ptr<FailureTrace> installed_failure_trace() {
  std::lock_guard<std::mutex> g(g_mu);
  return slot();
}

std::optional<std::string> current_op_header_value() {
  auto t = installed_failure_trace();
  if (!t) return std::nullopt;
  return t->current_op_header_value();
}

// The span keeps the trace it was entered on, so span_exit gets its token back even if another
// trace is installed meanwhile.
RelaySpan::RelaySpan(std::string_view stage) : trace_(installed_failure_trace()) {
  if (trace_) token_ = trace_->span_enter(stage);
}

RelaySpan::~RelaySpan() {
  if (trace_) trace_->span_exit(token_);
}

void RelaySpan::report(FailureClass cls, FailureReason reason) {
  if (trace_) trace_->report_failure(cls, reason);
}

}  // namespace talvir::core::net
