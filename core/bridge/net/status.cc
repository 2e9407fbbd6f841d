/*
 * Turns the text and status numbers of HTTP replies into typed results, and converts HTTP dates to
 * and from Unix seconds. Two status tables share parse_retry_after for the delay, which in turn
 * rests on the white-space trimming and the checked decimal parser. The date parser splits its
 * text with the same white-space rule and shares the month and weekday tables with the formatter.
 * Nothing here keeps state between calls; unusable text comes back as an empty optional.
 */
#include "core/bridge/net/status.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

namespace talvir::core::net {
namespace {

// Length of the Unicode white-space character (UTF-8) at s[i], or 0.
size_t white_space_len(std::string_view s, size_t i) {
  // The caller must pass i < s.size(), since the first byte is read unchecked; the later bytes are
  // bounds-checked here.
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = at(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && i + 1 < s.size() && (at(i + 1) == 0x85 || at(i + 1) == 0xa0)) return 2;
  // Only three-byte forms are left, so a sequence cut off by the end of the text counts as not
  // white space.
  if (i + 2 >= s.size()) return 0;
  uint8_t c1 = at(i + 1), c2 = at(i + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) return 3;  // U+1680
  if (c == 0xe2 && c1 == 0x80 &&
      (c2 <= 0x8a || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf))  // U+2000..200A, 2028, 2029, 202F
    return 3;
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
  return 0;
}

// Length of a white-space character ending at s[end-1], or 0.
size_t white_space_len_before(std::string_view s, size_t end) {
  // The match must be exactly n long, so that it ends at `end` and not beyond. For e3 80 80, n = 1
  // and n = 2 start on a continuation byte and give 0; n = 3 matches.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    if (white_space_len(s, end - n) == n) return n;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = white_space_len(s, b);
    if (n == 0) break;
    b += n;
  }
  size_t e = s.size();
  // Stopping at b keeps all-white text from being trimmed twice; it yields an empty view. The
  // result points into the caller's storage.
  while (e > b) {
    size_t n = white_space_len_before(s, e);
    if (n == 0) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Runs of white space separate words and never produce empty ones. The words are views into s, so
// s must outlive them.
std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = white_space_len(s, i);
    if (n > 0) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < s.size() && white_space_len(s, i) == 0) ++i;
    words.push_back(s.substr(start, i - start));
  }
  return words;
}

// `out` is written only on success.
bool two_digits(std::string_view s, uint32_t& out) {
  if (s.size() != 2 || s[0] < '0' || s[0] > '9' || s[1] < '0' || s[1] > '9') return false;
  out = static_cast<uint32_t>((s[0] - '0') * 10 + (s[1] - '0'));
  return true;
}

bool is_leap(uint32_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month0 counts from 0 and must be below 12, as it indexes the table unchecked.
uint32_t month_days(uint32_t month0, uint32_t year) {
  static constexpr std::array<uint32_t, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month0 == 1 && is_leap(year) ? 29 : kDays[month0];
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The comma belongs to each entry because splitting on white space leaves it attached to the
// weekday. format_http_date depends on the Monday-first order.
constexpr std::array<std::string_view, 7> kWeekdays = {"Mon,", "Tue,", "Wed,", "Thu,", "Fri,", "Sat,", "Sun,"};

}  // namespace

std::string_view relay_error_kind_name(RelayErrorKind k) {
  switch (k) {
    case RelayErrorKind::Retry: return "Retry";
    case RelayErrorKind::Transport: return "Transport";
    case RelayErrorKind::MailboxUnauthorized: return "MailboxUnauthorized";
    case RelayErrorKind::Rejected: return "Rejected";
    case RelayErrorKind::Unauthorized: return "Unauthorized";
    case RelayErrorKind::Gone: return "Gone";
    case RelayErrorKind::Protocol: return "Protocol";
  }
  // Reached only by a value outside the enumerators.
  return "Protocol";
}

std::string to_string(const RelayError& e) {
  if (e.kind == RelayErrorKind::Retry && e.delay_secs) return fmt::format("Retry({})", *e.delay_secs);
  return std::string(relay_error_kind_name(e.kind));
}

FailureReason failure_reason(const RelayError& e) {
  switch (e.kind) {
    case RelayErrorKind::Retry: return FailureReason::RetryLater;
    case RelayErrorKind::Transport: return FailureReason::Transport;
    default: return FailureReason::Rejected;
  }
}

std::optional<uint64_t> parse_decimal_u64(std::string_view text) {
  // Only one sign is dropped: "+5" gives 5, while "++5" and a lone "+" give none.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, d = 5 still fits
    // (UINT64_MAX exactly), but d = 6 lowers the limit to ...160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<uint64_t> parse_retry_after(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view t = trim_unicode(*value);
  if (t.empty()) return std::nullopt;
  // "7200" is cut to 3600, but a number too large for 64 bits gives none, not the cap.
  auto secs = parse_decimal_u64(t);
  // One answer of the relay must not silence a mailbox for a year.
  if (secs) *secs = std::min(*secs, kRelayRetryAfterCapSecs);
  return secs;
}

RelayError classify_relay_status(uint16_t status, std::optional<std::string_view> retry_after) {
  // The specific 4xx codes must be tested before the general 4xx line below, which would turn them
  // into Rejected. Whatever is left, 2xx and 3xx included, becomes Protocol, so this is meant for
  // replies already known not to be a success.
  if (status == 401) return RelayError::unauthorized();
  if (status == 404 || status == 410) return RelayError::gone();
  if (status == 408 || status == 429 || (status >= 500 && status <= 599))
    return RelayError::retry(parse_retry_after(retry_after));
  if (status >= 400 && status <= 499) return RelayError::rejected();
  return RelayError::protocol();
}

RelayError classify_wake_status(uint16_t status) {
  // The wake loop reads Retry-After itself.
  return classify_relay_status(status, std::nullopt);
}

// Matches exact codes, not ranges: 404 or 500 is Other here, though classify_relay_status gives
// Gone and Retry. Only 429 and 503 look at retry_after.
MailboxStatus classify_mailbox_status(uint16_t status, std::optional<std::string_view> retry_after) {
  switch (status) {
    case 200: return {MailboxStatusKind::Ok200, std::nullopt};
    case 202: return {MailboxStatusKind::Accepted202, std::nullopt};
    case 204: return {MailboxStatusKind::NoContent204, std::nullopt};
    case 401: return {MailboxStatusKind::Unauthorized401, std::nullopt};
    case 410: return {MailboxStatusKind::Gone410, std::nullopt};
    case 429: return {MailboxStatusKind::TooMany429, parse_retry_after(retry_after)};
    case 503: return {MailboxStatusKind::Unavailable503, parse_retry_after(retry_after)};
    case 507: return {MailboxStatusKind::InsufficientStorage507, std::nullopt};
    default: return {MailboxStatusKind::Other, std::nullopt};
  }
}

std::optional<uint64_t> parse_http_date(std::string_view text) {
  auto w = split_white_space(text);
  if (w.size() != 6 || w[5] != "GMT") return std::nullopt;
  bool weekday_ok = false;
  // The weekday only has to be a known name; it is not compared with the date.
  for (auto d : kWeekdays) weekday_ok |= (w[0] == d);
  if (!weekday_ok) return std::nullopt;
  uint32_t day = 0;
  if (!two_digits(w[1], day)) return std::nullopt;
  // 12 stands for "no month matched".
  uint32_t month0 = 12;
  for (uint32_t m = 0; m < 12; ++m)
    if (w[2] == kMonths[m]) month0 = m;
  if (month0 == 12) return std::nullopt;
  // Four digits cap the year at 9999, which also bounds the year loop below.
  if (w[3].size() != 4) return std::nullopt;
  uint32_t year = 0;
  for (char c : w[3]) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + static_cast<uint32_t>(c - '0');
  }
  if (year < 1970) return std::nullopt;
  // Needs both month and year, since 29 February depends on the year. Refusing day 0 also keeps
  // `day - 1` below from wrapping.
  if (day < 1 || day > month_days(month0, year)) return std::nullopt;
  std::string_view t = w[4];
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return std::nullopt;
  uint32_t hh = 0, mm = 0, ss = 0;
  if (!two_digits(t.substr(0, 2), hh) || !two_digits(t.substr(3, 2), mm) || !two_digits(t.substr(6, 2), ss))
    return std::nullopt;
  // A leap second written as :60 is refused.
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  // For 06 Nov 1994 08:49:37: 8766 days for 1970 to 1993, 304 for January to October and 5 for the
  // day make 9075, and the result is 9075 * 86400 + 31777 = 784111777.
  uint64_t days = 0;
  for (uint32_t y = 1970; y < year; ++y) days += is_leap(y) ? 366 : 365;
  for (uint32_t m = 0; m < month0; ++m) days += month_days(m, year);
  days += day - 1;
  return days * 86400 + uint64_t{hh} * 3600 + uint64_t{mm} * 60 + ss;
}

std::string format_http_date(uint64_t unix_secs) {
  // `days` is used up by the loops below, so the weekday has to be taken from it first. Day 9075
  // gives (9075 + 3) % 7 = 6, "Sun,".
  uint64_t days = unix_secs / 86400;
  uint64_t rem = unix_secs % 86400;
  // 1970-01-01 was a Thursday (index 3 of kWeekdays).
  std::string_view weekday = kWeekdays[(days + 3) % 7];
  uint32_t year = 1970;
  while (true) {
    uint64_t len = is_leap(year) ? 366 : 365;
    if (days < len) break;
    days -= len;
    ++year;
  }
  uint32_t month0 = 0;
  // `days` is now less than the year's length, so month0 stops at 11 at the latest and `days` ends
  // as the zero-based day of the month.
  while (days >= month_days(month0, year)) {
    days -= month_days(month0, year);
    ++month0;
  }
  // The year is padded to at least four digits, not limited to them; from 253402300800 (year
  // 10000) on, parse_http_date refuses the text.
  return fmt::format("{} {:02} {} {:04} {:02}:{:02}:{:02} GMT", weekday, days + 1, kMonths[month0], year, rem / 3600,
                     (rem % 3600) / 60, rem % 60);
}

}  // namespace talvir::core::net
