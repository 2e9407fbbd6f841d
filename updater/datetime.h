#pragma once
// RFC 3339 date-times with their UTC offset.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talvir::updater {

struct DateTime {
  int32_t year = 0;
  uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int32_t offset_minutes = 0;  // east of UTC

  // RFC 3339 with "T", the fraction when there is one, "Z" for a zero offset.
  std::string to_string() const;
  bool operator==(const DateTime&) const = default;
};

// "2024-05-01T10:00:00Z", "2024-05-01t10:00:00.5+02:00"; a leap second 60
// is accepted as written. Refusals carry a readable reason.
Result<DateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace talvir::updater
