/*
 * Keeps a stack of open spans per thread and turns a recorded outcome into events for one
 * process-wide sink. Opening a span pushes onto the thread's context and closing pops its end, so
 * guards are closed in reverse order, on the thread that opened them. Recording walks the stack
 * from the root inwards, sets flags and builds events, and only then submits them. The contexts
 * are thread-local and need no lock; the shared sink slot sits behind a mutex.
 */
#include "failure_event/trace.h"

#include <mutex>
#include <vector>

#include "base/hex.h"

namespace talvir::failure_event {
namespace {

// reported is set by a recording of whatever class, ok included; user_result is set on the root
// span alone.
struct OpenSpan {
  bool reported = false;
  bool user_result = false;
  FailureStage stage;
  SpanId id;
};

struct TraceContext {
  TraceId trace;
  std::vector<OpenSpan> spans;
};

// The thread's context; absent (nullopt) when no trace is open.
thread_local std::optional<TraceContext> tls_context;

std::mutex& sink_mu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<EventSink>& sink_slot() {
  static std::shared_ptr<EventSink> s;
  return s;
}

// At the depth limit the guard keeps entered false, so its span_exit pops nothing; otherwise it
// would close the enclosing span.
void push_span(TraceContext& c, FailureStage stage, const SpanId& id, SpanGuard& g) {
  if (c.spans.size() >= kMaxSpans) return;
  c.spans.push_back(OpenSpan{false, false, stage, id});
  g.entered = true;
}

// Builds the events of one recording; the caller submits them after this returns.
// Without a reporter nothing would receive the events: only the span flags
// change, so that the trace behaves the same.
std::vector<FailureEvent> build_events(FailureClass cls, FailureReason reason, std::optional<FailureOutcome> outcome,
                                       std::optional<uint64_t> duration, bool mark_user_result, bool build = true) {
  std::vector<FailureEvent> out;
  if (!tls_context || tls_context->spans.empty()) return out;
  auto& c = *tls_context;
  size_t n = c.spans.size();
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    bool innermost = i + 1 == n;
    OpenSpan& s = c.spans[i];
    // An enclosing span yields its chain event once, the innermost span an event per recording:
    // three fresh spans give 3 events, a second recording there gives 1.
    if (!innermost && s.reported) continue;
    s.reported = true;
    if (!build) continue;
    std::optional<SpanId> parent;
    if (i > 0) parent = c.spans[i - 1].id;
    auto e = build_failure_event(c.trace, s.id, parent, s.stage, innermost ? cls : FailureClass::chain,
                                 innermost ? reason : FailureReason::enclosing_stage);
    if (innermost) {
      e.outcome = outcome;
      e.duration_ms = duration;
    }
    out.push_back(std::move(e));
  }
  // Kept on the root so that it outlives the user_action_result span itself.
  if (mark_user_result && c.spans.back().stage == FailureStage::user_action_result) c.spans.front().user_result = true;
  return out;
}

}  // namespace

void reporter_install(std::shared_ptr<EventSink> sink) {
  std::lock_guard<std::mutex> g(sink_mu());
  if (!sink_slot()) sink_slot() = std::move(sink);
}
std::shared_ptr<EventSink> reporter_get() {
  std::lock_guard<std::mutex> g(sink_mu());
  return sink_slot();
}
std::shared_ptr<EventSink> reporter_uninstall() {
  std::lock_guard<std::mutex> g(sink_mu());
  return std::move(sink_slot());
}
// The copied handle keeps the sink alive through submit even if it is uninstalled meanwhile.
// submit runs outside sink_mu, so a sink may call reporter_get itself.
bool submit_to_installed(FailureEvent e) {
  auto s = reporter_get();
  return s ? s->submit(std::move(e)) : false;
}
void submit_direct_to_installed(FailureEvent e) {
  if (auto s = reporter_get()) s->submit_direct(std::move(e));
}
std::shared_ptr<EventSink> testing::replace_installed(std::shared_ptr<EventSink> sink) {
  std::lock_guard<std::mutex> g(sink_mu());
  auto old = std::move(sink_slot());
  sink_slot() = std::move(sink);
  return old;
}

void ScopedSpan::close() {
  if (closed_) return;
  closed_ = true;
  span_exit(g_);
}

// Roots a new trace only when the thread has none, else nests like span_enter. If no random id can
// be had, the guard stays unentered and the context unchanged.
SpanGuard trace_begin(FailureStage stage) {
  SpanGuard g;
  if (!tls_context) {
    auto t = trace_id_random();
    if (!t) return g;
    auto s = span_id_random();
    if (!s) return g;
    tls_context = TraceContext{*t, {OpenSpan{false, false, stage, *s}}};
    g.entered = true;
    g.root = true;
    return g;
  }
  auto s = span_id_random();
  if (!s) return g;
  push_span(*tls_context, stage, *s, g);
  return g;
}

SpanGuard span_enter(FailureStage stage) {
  SpanGuard g;
  auto s = span_id_random();
  if (!s) return g;
  if (!tls_context) return trace_begin(stage);
  push_span(*tls_context, stage, *s, g);
  return g;
}

// Pops the innermost span whichever guard is given. A root guard drops the whole context, even
// with inner spans still open.
void span_exit(SpanGuard guard) {
  if (!guard.entered || !tls_context) return;
  auto& spans = tls_context->spans;
  if (spans.empty()) {
    tls_context.reset();
    return;
  }
  spans.pop_back();
  if (spans.empty() || guard.root) tls_context.reset();
}

void record_outcome(FailureClass cls, FailureReason reason, std::optional<FailureOutcome> outcome,
                    std::optional<uint64_t> duration_ms) {
  bool has_sink = reporter_get() != nullptr;
  auto events = build_events(cls, reason, outcome, duration_ms, true, has_sink);
  for (auto& e : events) (void)submit_to_installed(std::move(e));
}

// Sets the reported flags as record_outcome does, but never user_result.
void record_outcome_now(FailureClass cls, FailureReason reason) {
  bool has_sink = reporter_get() != nullptr;
  auto events = build_events(cls, reason, std::nullopt, std::nullopt, false, has_sink);
  for (auto& e : events) submit_direct_to_installed(std::move(e));
}

// Once the sink accepts the action the root counts as reported, so a later failure in an inner
// span adds no chain event for it.
void report_action(FailureAction action) {
  if (!tls_context || tls_context->spans.empty() || tls_context->spans.front().reported) return;
  // No reporter: the event would be refused, which leaves the root unreported.
  if (!reporter_get()) return;
  auto& root = tls_context->spans.front();
  auto e =
      build_failure_event(tls_context->trace, root.id, std::nullopt, root.stage, FailureClass::ok, FailureReason::none);
  e.action = action;
  // Submitting may run reporter code; the context is not touched meanwhile.
  if (submit_to_installed(std::move(e)) && tls_context && !tls_context->spans.empty())
    tls_context->spans.front().reported = true;
}

// True after a recording of whatever class on the innermost span, so an ok outcome counts too.
bool span_failed() { return tls_context && !tls_context->spans.empty() && tls_context->spans.back().reported; }

bool user_result_reported() {
  return tls_context && !tls_context->spans.empty() && tls_context->spans.front().user_result;
}

std::optional<std::string> current_op_id() {
  if (!tls_context || tls_context->spans.empty()) return std::nullopt;
  return hex_encode(tls_context->trace) + "-" + hex_encode(tls_context->spans.back().id);
}

LinkedSpanGuard linked_span_begin(const TraceId& trace, FailureStage stage) {
  LinkedSpanGuard g;
  auto s = span_id_random();
  if (!s) return g;
  // The whole context is set aside, so recordings in the linked span add no chain events for the
  // outer spans. An absent context is saved too and comes back absent.
  std::shared_ptr<std::optional<TraceContext>> saved =
      std::make_shared<std::optional<TraceContext>>(std::move(tls_context));
  tls_context = TraceContext{trace, {OpenSpan{false, false, stage, *s}}};
  g.active = true;
  g.previous = saved;
  return g;
}

// A span without a recording is reported as ok before the old context returns. Call it once per
// guard, since the saved context is moved out.
void linked_span_end(LinkedSpanGuard guard) {
  if (!guard.active) return;
  if (!tls_context || tls_context->spans.empty() || !tls_context->spans.back().reported)
    record_outcome(FailureClass::ok, FailureReason::none, std::nullopt, std::nullopt);
  auto saved = std::static_pointer_cast<std::optional<TraceContext>>(guard.previous);
  tls_context = std::move(*saved);
}

}  // namespace talvir::failure_event
