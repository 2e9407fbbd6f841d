// Connects the relay transport's spans to the process-wide failure traces.
#include <mutex>

#include "core/bridge/bridge.h"
#include "core/bridge/net/trace.h"
#include "failure_event/trace.h"

namespace talvir::core {
namespace {
namespace fe = failure_event;

// Compares against name_of for each stage, so the transport's stage names must match those
// exactly; an unknown name gives nullopt.
std::optional<fe::FailureStage> stage_named(std::string_view name) {
  for (uint8_t i = 0; i < fe::kFailureStageCount; ++i)
    if (fe::name_of(static_cast<fe::FailureStage>(i)) == name) return static_cast<fe::FailureStage>(i);
  return std::nullopt;
}

class TraceAdapter final : public net::FailureTrace {
 public:
  // The token packs the guard into one number: 0 is not entered, 1 entered, 2 entered as root.
  // span_exit needs this same token to rebuild the guard.
  uint64_t span_enter(std::string_view stage) override {
    auto s = stage_named(stage);
    if (!s) return 0;
    auto g = fe::span_enter(*s);
    if (!g.entered) return 0;
    return g.root ? 2 : 1;
  }
  void span_exit(uint64_t token) override {
    if (token == 0) return;
    fe::span_exit(fe::SpanGuard{true, token == 2});
  }
  void report_failure(net::FailureClass cls, net::FailureReason reason) override {
    fe::FailureReason r = fe::FailureReason::none;
    switch (reason) {
      case net::FailureReason::Transport: r = fe::FailureReason::transport; break;
      case net::FailureReason::RetryLater: r = fe::FailureReason::retry_later; break;
      case net::FailureReason::Rejected: r = fe::FailureReason::rejected; break;
      case net::FailureReason::None: r = fe::FailureReason::none; break;
    }
    // A class other than Network is reported as ok, with the reason still passed along.
    fe::report_failure(cls == net::FailureClass::Network ? fe::FailureClass::network : fe::FailureClass::ok, r);
  }
  std::optional<std::string> current_op_header_value() override {
    auto reporter = fe::reporter_get();
    // There is no header value unless a reporter exists and is enabled.
    if (!reporter || !reporter->enabled()) return std::nullopt;
    return fe::current_op_id();
  }
};
}  // namespace

void install_relay_failure_trace() {
  // Later calls do not install a second adapter, and a concurrent one waits until the first has
  // finished.
  static std::once_flag once;
  std::call_once(once, [] { net::install_failure_trace(std::make_shared<TraceAdapter>()); });
}

}  // namespace talvir::core
