/*
 * Keeps one ConnState behind a mutex and decides from it when the relay is probed next and which
 * status is shown. A caller asks probe_due, claims the probe with begin_probe, then reports the
 * outcome through probe_succeeded, probe_failed or retry_after, which release the claim and set
 * next_probe. mark_online, mark_offline and defer_probe also move next_probe but leave a running
 * probe's claim alone. The rest checks relay URLs by trimming, lower-casing and splitting them by
 * hand.
 */
#include "core/bridge/conn.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace talvir::core {
namespace {
// The first failure maps to exponent 0, a wait of up to 1 s; the third maps to 2, up to 4 s. Zero
// failures also gives 0, since 0 - 1 would wrap.
uint32_t backoff_exponent(uint32_t failures) { return failures == 0 ? 0 : failures - 1; }
uint32_t saturating_inc(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one UTF-8 scalar at s[i]; returns its length, 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, char32_t& out) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so E2 80 83 takes three bytes. Its
  // low bits start the value and each later byte adds six more, giving 0x2003.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  out = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) out = (out << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return n;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading.
  while (!s.empty()) {
    char32_t c;
    size_t n = decode_utf8(s, 0, c);
    if (n == 0 || !is_unicode_space(c)) break;
    s.remove_prefix(n);
  }
  // Trailing: walk back to a scalar start.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    char32_t c;
    size_t n = decode_utf8(s, start, c);
    // The decoded scalar must end exactly where the text ends, or remove_suffix would cut bytes
    // that were not judged to be space.
    if (n == 0 || start + n != s.size() || !is_unicode_space(c)) break;
    s.remove_suffix(n);
  }
  return s;
}
}  // namespace

std::chrono::nanoseconds backoff(uint32_t exponent, double jitter) {
  if (!(jitter >= 0.0)) jitter = 0.0;  // NaN too
  if (jitter > 1.0) jitter = 1.0;
  // 2^6 is 64 and already cut to 60 s, so this cap changes no result; it keeps the cast to int in
  // range.
  uint32_t e = std::min(exponent, kBackoffExponentCap);
  double secs = std::min(std::ldexp(1.0, static_cast<int>(e)), 60.0);
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(jitter * secs * 1e9)));
}

double random_jitter() {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) return 0.5;
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  // The top 53 bits fit a double exactly, and scaling by 2^-53 keeps the largest value just below
  // 1.
  return static_cast<double>(v >> 11) * 0x1.0p-53;
}

void Conn::resume(MonoTime now) {
  std::lock_guard<std::mutex> g(mu_);
  s_.suspended = false;
  s_.app_controlled = true;
  if (s_.state != ConnectionState::kOnline) s_.state = ConnectionState::kConnecting;
  s_.next_probe = now;
}

void Conn::suspend() {
  std::lock_guard<std::mutex> g(mu_);
  s_.suspended = true;
  s_.app_controlled = true;
}

bool Conn::is_suspended() const {
  std::lock_guard<std::mutex> g(mu_);
  // suspended starts out true, so app_controlled tells a pause asked for through suspend from the
  // state before the first resume.
  return s_.suspended && s_.app_controlled;
}

bool Conn::begin_probe() {
  std::lock_guard<std::mutex> g(mu_);
  if (s_.probe_in_flight || s_.suspended) return false;
  s_.probe_in_flight = true;
  if (s_.state != ConnectionState::kOnline) s_.state = ConnectionState::kConnecting;
  return true;
}

bool Conn::probe_due(MonoTime now) const {
  std::lock_guard<std::mutex> g(mu_);
  return !s_.suspended && !s_.probe_in_flight && (!s_.next_probe || now >= *s_.next_probe);
}

bool Conn::probe_succeeded(MonoTime now) {
  std::lock_guard<std::mutex> g(mu_);
  s_.probe_in_flight = false;
  return mark_online_locked(now);
}

bool Conn::mark_online(MonoTime now) {
  std::lock_guard<std::mutex> g(mu_);
  return mark_online_locked(now);
}

bool Conn::mark_online_locked(MonoTime now) {
  // Must be judged before the fields below are overwritten; the caller holds mu_. The function
  // returns true for a success that follows an offline or connecting state, or a gap of 90 s or
  // more.
  bool fresh = s_.state == ConnectionState::kOnline && s_.last_ok && now - *s_.last_ok < kOnlineWindow;
  s_.state = ConnectionState::kOnline;
  s_.last_ok = now;
  s_.failures = 0;
  s_.next_probe = now + kProbeAfterSuccess;
  s_.unreachable = false;
  return !fresh;
}

void Conn::probe_failed(MonoTime now, double jitter) {
  std::lock_guard<std::mutex> g(mu_);
  s_.probe_in_flight = false;
  s_.failures = saturating_inc(s_.failures);
  // Within 90 s of a success a failed probe leaves the state as it was; mark_offline gives no such
  // grace.
  if (!s_.last_ok || now - *s_.last_ok >= kOnlineWindow) {
    s_.unreachable = true;
    s_.state = ConnectionState::kOffline;
  }
  s_.next_probe = now + backoff(backoff_exponent(s_.failures), jitter);
}

void Conn::mark_offline(MonoTime now, double jitter) {
  std::lock_guard<std::mutex> g(mu_);
  s_.failures = saturating_inc(s_.failures);
  s_.unreachable = true;
  s_.state = ConnectionState::kOffline;
  s_.next_probe = now + backoff(backoff_exponent(s_.failures), jitter);
}

void Conn::postpone_locked(MonoTime now, uint64_t seconds, double jitter) {
  // Capped before the conversion, since a huge count would overflow nanoseconds. The longer wait
  // wins: 0 s from the server after two failures at full jitter still waits 2 s.
  auto server = std::chrono::nanoseconds(std::chrono::seconds(std::min(seconds, kRetryAfterCapSecs)));
  auto own = backoff(backoff_exponent(s_.failures), jitter);
  s_.next_probe = now + std::max(server, own);
}

void Conn::retry_after(MonoTime now, uint64_t seconds, double jitter) {
  std::lock_guard<std::mutex> g(mu_);
  s_.probe_in_flight = false;
  postpone_locked(now, seconds, jitter);
}

void Conn::defer_probe(MonoTime now, uint64_t seconds, double jitter) {
  std::lock_guard<std::mutex> g(mu_);
  postpone_locked(now, seconds, jitter);
}

ConnectionState Conn::status(MonoTime now) const {
  std::lock_guard<std::mutex> g(mu_);
  // Ageing is worked out on reading: after 90 s without a success this says connecting, while the
  // stored state, as snapshot returns it, stays online.
  if (s_.state == ConnectionState::kOnline)
    return s_.last_ok && now - *s_.last_ok < kOnlineWindow ? ConnectionState::kOnline : ConnectionState::kConnecting;
  return s_.state;
}

bool Conn::reachable() const {
  std::lock_guard<std::mutex> g(mu_);
  return !s_.unreachable;
}

ConnState Conn::snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return s_;
}

std::string_view trim_relay_url(std::string_view url) { return trim_unicode(url); }

bool relay_url_allowed(std::string_view url) {
  std::string_view trimmed = trim_relay_url(url);
  if (trimmed.empty()) return false;
  std::string lower(trimmed);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  constexpr std::string_view kHttps = "https://", kHttp = "http://";
  if (lower.rfind(kHttps, 0) == 0) return lower.size() > kHttps.size();
  if (lower.rfind(kHttp, 0) != 0) return false;
  std::string_view rest = std::string_view(lower).substr(kHttp.size());
  // The authority ends at the first '/', '?' or '#'. Userinfo ("a@host") is
  // refused outright: "http://[::1]@evil.example/" would otherwise pass for
  // loopback while a client connects to evil.example.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host, after;
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The brackets are dropped, so [::1]:9000 gives host ::1 and after :9000; splitting at the
    // first colon would break such an address.
    host = authority.substr(1, close - 1);
    after = authority.substr(close + 1);
  } else {
    size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    after = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
  }
  if (!after.empty()) {
    if (after.front() != ':') return false;
    std::string_view port = after.substr(1);
    if (port.empty() || port.size() > 5) return false;
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

}  // namespace talvir::core
