#pragma once
// Per-thread traces of nested spans. Work worth reporting runs inside a span;
// recording an outcome turns the open spans into failure events for the
// installed reporter. Nothing here ever fails towards the caller.
#include <memory>
#include <optional>
#include <string>

#include "failure_event/event.h"

namespace talvir::failure_event {

inline constexpr size_t kMaxSpans = 16;

// What the trace context hands events to. The real reporter (consent, rate
// limits, spool) implements it; tests install a recording one.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // Rate-limited path; true when the event was kept.
  virtual bool submit(FailureEvent e) = 0;
  // Crash path: straight to the spool.
  virtual void submit_direct(FailureEvent e) = 0;
  // The user's consent to failure reports.
  virtual void set_enabled(bool) {}
  virtual bool enabled() const { return false; }
};

// Only the first install counts; later ones drop the handle given.
void reporter_install(std::shared_ptr<EventSink> sink);
std::shared_ptr<EventSink> reporter_get();
// Takes the installed sink out; submissions then go nowhere.
std::shared_ptr<EventSink> reporter_uninstall();
bool submit_to_installed(FailureEvent e);
void submit_direct_to_installed(FailureEvent e);
namespace testing {
// Replaces the installed sink regardless of earlier installs; returns the old one.
std::shared_ptr<EventSink> replace_installed(std::shared_ptr<EventSink> sink);
}  // namespace testing

struct SpanGuard {
  bool entered = false;
  bool root = false;
};

// Closes its span on destruction unless closed already.
class ScopedSpan {
 public:
  explicit ScopedSpan(SpanGuard g) : g_(g) {}
  ScopedSpan(const ScopedSpan&) = delete;
  ScopedSpan& operator=(const ScopedSpan&) = delete;
  ~ScopedSpan() { close(); }
  void close();

 private:
  SpanGuard g_;
  bool closed_ = false;
};

SpanGuard span_enter(FailureStage stage);
SpanGuard trace_begin(FailureStage stage);
void span_exit(SpanGuard guard);
void record_outcome(FailureClass cls, FailureReason reason, std::optional<FailureOutcome> outcome,
                    std::optional<uint64_t> duration_ms);
inline void report_failure(FailureClass cls, FailureReason reason) {
  record_outcome(cls, reason, std::nullopt, std::nullopt);
}
void record_outcome_now(FailureClass cls, FailureReason reason);
void report_action(FailureAction action);
bool span_failed();
bool user_result_reported();
std::optional<std::string> current_op_id();

struct LinkedSpanGuard {
  bool active = false;
  std::shared_ptr<void> previous;  // the set-aside context, opaque to callers
};
LinkedSpanGuard linked_span_begin(const TraceId& trace, FailureStage stage);
void linked_span_end(LinkedSpanGuard guard);

}  // namespace talvir::failure_event
