/*
 * Moves stored events from the spools to the report endpoint. The pump thread sleeps until a
 * deadline or a wake, then drain_spools takes the send gate and runs pump_drain on the failures
 * spool and, if that posted nothing, on the ok spool. pump_drain drops stale lines, adds discard
 * events for the counted losses and uploads; the batch leaves the spool only once the outcome is
 * known, so an interrupted upload is sent again rather than lost. The outcome then sets the next
 * deadline through pump_next_wait.
 */
#include "failure_event/pump.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "base/json.h"
#include "base/text.h"
#include "failure_event/validate.h"
#include "http/client.h"

#ifndef TALVIR_FAILURE_REPORT_HOST
#error "TALVIR_FAILURE_REPORT_HOST: the build names the report endpoint's host"
#endif

namespace talvir::failure_event {
namespace {
using std::chrono::milliseconds;
using Kind = UploadOutcome::Kind;

uint64_t wall_now_ms(const Clock& c) {
  int64_t ms = c.wall_ms();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// A line that can no longer be sent: unreadable, or older than 30 days.
// Gives the class its loss is counted under.
std::optional<FailureClass> stale_class(const std::string& line, uint64_t now_ms) {
  auto e = read_failure_event(line);
  if (!e.ok()) return FailureClass::internal;
  // A line stamped in the future has age 0, where the plain unsigned subtraction would wrap.
  // Exactly 30 days is still sent; one millisecond more is stale.
  uint64_t age = now_ms > e->unix_ms ? now_ms - e->unix_ms : 0;
  if (age > kMaxLineAgeMs) return e->cls;
  return std::nullopt;
}

bool is_retry_status(long s) { return s == 429 || s == 502 || s == 503 || s == 504; }

}  // namespace

std::string builtin_failure_endpoint() { return std::string("https://") + TALVIR_FAILURE_REPORT_HOST + "/report"; }

bool endpoint_override_acceptable(std::string_view url) {
  constexpr std::string_view https = "https://", http = "http://";
  if (url.starts_with(https)) return url.size() > https.size();
  if (!url.starts_with(http)) return false;
  std::string_view rest = url.substr(http.size());
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!rest.starts_with(host)) continue;
    std::string_view after = rest.substr(host.size());
    // The host name has to end here: in 127.0.0.1.example.com a '.' follows and in localhostile an
    // 'i', so both are refused.
    if (after.empty() || after.front() == ':' || after.front() == '/') return true;
  }
  return false;
}

std::optional<std::string> failure_endpoint() {
  const char* v = std::getenv(kEndpointVariable);
  if (!v || !is_valid_utf8(v)) return builtin_failure_endpoint();
  if (endpoint_override_acceptable(v)) return std::string(v);
  // A refused override, the empty string included, turns sending off; it doesn't fall back to the
  // built-in endpoint.
  return std::nullopt;
}

std::optional<std::chrono::seconds> retry_after_wait(std::string_view value) {
  auto n = parse_decimal_u64(trim_ascii_space(value));
  if (!n) return std::nullopt;
  // Capped before the conversion, so even the largest 64-bit value fits the seconds type: 86400
  // gives 3600.
  return std::chrono::seconds(std::min<uint64_t>(*n, kRetryAfterCap.count()));
}

UploadOutcome upload_failure_batch(const std::string& endpoint, const std::string& body) {
  if (!validate_failure_batch(body).valid()) return UploadOutcome::of(Kind::Invalid);
  http::HttpClient client(http::HttpClient::Config{kUploadConnectTimeout, kUploadTimeout});
  http::HttpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers.push_back({"Content-Type", kUploadContentType});
  req.body = as_bytes(body);
  req.max_body = 0;  // the reply's body is not ours to keep
  auto reply = client.send(req);
  if (!reply.ok()) return UploadOutcome::of(Kind::Retry);
  const long status = reply->status;
  auto server_wait = [&]() -> std::optional<std::chrono::nanoseconds> {
    auto h = reply->header("retry-after");
    if (!h) return std::nullopt;
    auto w = retry_after_wait(*h);
    if (!w) return std::nullopt;
    return std::chrono::nanoseconds(*w);
  };
  if (status >= 200 && status <= 299) return UploadOutcome::of(Kind::Delivered);
  // Has to come before the 400 test, or a 503 would count as Rejected and its lines would be
  // dropped. A 500 does count as Rejected; a 302 falls through to Retry.
  if (is_retry_status(status)) return UploadOutcome::of(Kind::Retry, server_wait());
  if (status >= 400) return UploadOutcome::of(Kind::Rejected);
  return UploadOutcome::of(Kind::Retry, server_wait());
}

std::optional<UploadOutcome> pump_drain(FailureReporter& r, Spool& s) {
  if (!r.endpoint()) return std::nullopt;
  std::vector<std::string> lines = spool_read(s);
  if (lines.empty()) return std::nullopt;

  const uint64_t now = wall_now_ms(r.clock());
  size_t stale = 0;
  // Stops at the first line that can go, because the spool is cut only from its front.
  for (; stale < lines.size(); ++stale) {
    auto cls = stale_class(lines[stale], now);
    if (!cls) break;
    // Recorded before the ledger is taken below, so these losses go out with this same upload; if
    // no line is left, they wait in the ledger.
    r.record_loss(*cls, FailureReason::stale, 1);
  }
  if (stale > 0) {
    (void)spool_remove_front(s, stale);
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(stale));
    if (lines.empty()) return std::nullopt;
  }
  const size_t batch = std::min(lines.size(), kLinesPerUpload);

  const LossEntries taken = r.take_loss_ledger();
  std::string body;
  for (size_t i = 0; i < batch; ++i) {
    body += lines[i];
    body += '\n';
  }
  for (const auto& [key, count] : taken) {
    if (count == 0) continue;
    auto e = build_discard_event(key.first, key.second, count, r.clock());
    if (!e) continue;
    body += write_failure_event(*e);
    body += '\n';
  }

  UploadOutcome out = upload_failure_batch(*r.endpoint(), body);
  switch (out.kind) {
    case Kind::Delivered:
    case Kind::Rejected: (void)spool_remove_front(s, batch); break;
    case Kind::Retry:
      // The lines never left the spool, so only the taken counts have to go back.
      for (const auto& [key, count] : taken) r.record_loss(key.first, key.second, count);
      break;
    case Kind::Invalid:
      (void)spool_remove_front(s, batch);
      // Leaving the batch in place would bring the same bad line back on every pass, so all its
      // lines go and are counted, good ones too.
      r.record_loss(FailureClass::internal, FailureReason::internal, batch);
      break;
  }
  return out;
}

std::optional<UploadOutcome> drain_spools(FailureReporter& r) {
  // Held through the upload, so two passes can't send the same lines. Consent is read after the
  // wait for the gate, since it may change meanwhile.
  auto gate = r.send_gate().lock();
  if (!r.enabled() || !r.failures_spool()) return std::nullopt;
  auto out = pump_drain(r, *r.failures_spool());
  if (!out && r.ok_spool()) out = pump_drain(r, *r.ok_spool());
  return out;
}

milliseconds pump_next_wait(const std::optional<UploadOutcome>& r, uint32_t& retries, const RandomU64& random) {
  if (!r) {
    retries = 0;
    return kIdleWait;
  }
  if (r->kind != Kind::Retry) {
    retries = 0;
    return milliseconds(0);
  }
  if (retries < std::numeric_limits<uint32_t>::max()) ++retries;
  if (r->wait) return std::chrono::ceil<milliseconds>(*r->wait);
  // The cap runs 2, 4, 8, 16, 32, then 60 s: the sixth retry gives 64, cut to 60. The inner min
  // keeps the shift below the type's width.
  const uint64_t cap_ms = std::min<uint64_t>(uint64_t{1} << std::min<uint32_t>(retries, 16), 60) * 1000;
  auto u = random ? random() : std::nullopt;
  return milliseconds(u ? *u % cap_ms : cap_ms / 2);
}

namespace {

// False when the channel closed. While idle a wake ends the wait; while
// backing off wakes are taken off but the deadline holds.
bool wait_until(WakeChannel& alarm, const Clock& clock, MonoTime deadline, bool idle) {
  for (;;) {
    if (alarm.closed()) return false;
    const MonoTime now = clock.mono();
    if (now >= deadline) return true;
    // Rounded up, since a remainder below 1 ms would otherwise become a wait of 0 and spin.
    auto left = std::chrono::ceil<milliseconds>(deadline - now);
    auto rung = alarm.wait_for(left);
    if (rung && !*rung) return false;
    if (rung && idle) return true;
  }
}

}  // namespace

void pump_thread_main(std::shared_ptr<WakeChannel> alarm, std::weak_ptr<FailureReporter> reporter,
                      std::shared_ptr<PumpLife> life) {
  // Runs on each way out of the thread. life.end() comes last, so whoever waits on it finds the
  // OpenSSL state already freed.
  struct Ended {
    PumpLife& life;
    ~Ended() {
      // The uploads' per-thread OpenSSL state goes with the thread, not with the process.
      OPENSSL_thread_stop();
      life.end();
    }
  } ended{*life};
  const Clock* clock = nullptr;
  {
    auto r = reporter.lock();
    if (!r) return;
    // Used after the reporter is let go, so the clock has to outlive this thread. The reporter
    // itself is held only during a pass; otherwise the pump would keep it alive.
    clock = &r->clock();
  }
  MonoTime deadline = clock->mono();
  uint32_t retries = 0;
  for (;;) {
    // retries is above 0 only after a temporary failure, so a wake can cut the idle wait short but
    // not a backoff.
    if (!wait_until(*alarm, *clock, deadline, retries == 0)) return;
    auto r = reporter.lock();
    if (!r) return;
    auto out = drain_spools(*r);
    deadline = clock->mono() + pump_next_wait(out, retries, r->random());
  }
}

}  // namespace talvir::failure_event
