/*
 * Converts RFC 3339 text to a DateTime and back. The parser reads the date and time at fixed
 * positions, then walks an index over the optional fraction and the required offset. Local time
 * and offset are stored as written, with no conversion to UTC, so two texts for the same instant
 * can compare unequal.
 */
#include "updater/datetime.h"

#include <fmt/format.h>

namespace talvir::updater {
namespace {

// Fails when the text is too short, so a success also proves that the characters read exist. Signs
// and spaces are refused.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// 2000 is a leap year, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must already be within 1 to 12, as it indexes the table.
int days_in(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::string DateTime::to_string() const {
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, hour, minute, second);
  if (nanos) {
    // Nine padded digits keep the leading zeros: 500000000 prints as .5 and 5000000 as .005.
    // Stripping zeros stops because nanos is not zero.
    std::string frac = fmt::format("{:09}", nanos);
    while (frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  if (offset_minutes == 0) {
    s += "Z";
  } else {
    // Splitting the absolute value avoids negative parts: -90 gives -01:30.
    int m = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    s += fmt::format("{}{:02}:{:02}", offset_minutes < 0 ? '-' : '+', m / 60, m % 60);
  }
  return s;
}

Result<DateTime, std::string> parse_rfc3339(std::string_view s) {
  DateTime t;
  int y, mo, d, h, mi, se;
  if (!digits(s, 0, 4, y) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, mo) || s.size() < 8 || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return err(std::string("invalid date: expected YYYY-MM-DD"));
  // The month is tested before days_in uses it.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in(y, mo)) return err(std::string("input is out of range"));
  if (s.size() == 10) return err(std::string("premature end of input: the time is missing"));
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return err(std::string("invalid separator between date and time"));
  if (!digits(s, 11, 2, h) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, mi) || s.size() < 17 || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return err(std::string("invalid time: expected HH:MM:SS"));
  if (h > 23 || mi > 59 || se > 60) return err(std::string("input is out of range"));
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    uint64_t frac = 0;
    size_t n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are consumed but dropped, which truncates and keeps the value within
      // 32 bits.
      if (n < 9) frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
      ++n;
      ++i;
    }
    if (i == start) return err(std::string("invalid fraction of a second"));
    // Scales short fractions to nanoseconds: .5 becomes 500000000.
    for (size_t k = n; k < 9; ++k) frac *= 10;
    t.nanos = static_cast<uint32_t>(frac);
  }
  if (i >= s.size()) return err(std::string("premature end of input: the offset is missing"));
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    int oh, om;
    if (!digits(s, i + 1, 2, oh) || s.size() < i + 4 || s[i + 3] != ':' || !digits(s, i + 4, 2, om))
      return err(std::string("invalid offset: expected +HH:MM or -HH:MM"));
    if (oh > 23 || om > 59) return err(std::string("input is out of range"));
    // +02:30 gives 150 and -02:30 gives -150.
    t.offset_minutes = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return err(std::string("invalid offset: expected Z, +HH:MM or -HH:MM"));
  }
  if (i != s.size()) return err(std::string("trailing input"));
  t.year = y;
  t.month = static_cast<uint8_t>(mo);
  t.day = static_cast<uint8_t>(d);
  t.hour = static_cast<uint8_t>(h);
  t.minute = static_cast<uint8_t>(mi);
  t.second = static_cast<uint8_t>(se);
  return t;
}

}  // namespace talvir::updater
