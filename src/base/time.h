// Points in time with their zone offset, and RFC 3339 text.
//
// A Time is an instant (seconds and nanoseconds since the Unix epoch, UTC) plus the zone offset
// it is shown in. The zero Time is 0001-01-01T00:00:00Z, the value of a point never set.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace movra {

struct Time {
  static constexpr int64_t kZeroUnixSeconds = -62135596800;  // 0001-01-01T00:00:00Z

  int64_t unixSeconds = kZeroUnixSeconds;
  int32_t nanos = 0;          // 0 .. 999'999'999
  int32_t offsetSeconds = 0;  // zone offset east of UTC; 0 is written as Z

  bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }
  // Same instant (zones may differ).
  bool sameInstant(const Time& o) const { return unixSeconds == o.unixSeconds && nanos == o.nanos; }
  bool operator==(const Time& o) const = default;

  static Time nowUTC();
  static Time nowLocal();
  static Time fromUnix(int64_t seconds, int32_t nanos = 0);  // UTC
  // The same instant shown in the host's local zone (localtime_r, tm_gmtoff).
  Time local() const;
  Time utc() const;
  // Nanoseconds from o to this (this - o), saturating.
  int64_t nanosSince(const Time& o) const;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, no fraction when zero,
// then Z or ±hh:mm. Fails ("year outside of range [0,9999]") outside years 0-9999.
Result<std::string> formatRFC3339Nano(const Time& t);
// RFC 3339 to whole seconds (for log lines), same zone rule.
std::string formatRFC3339Seconds(const Time& t);

// RFC 3339: date T time, optional fraction of 1-9 digits, then Z/z or ±hh:mm. Keeps the
// offset written in the text. Nothing else is accepted (no leading/trailing spaces).
std::optional<Time> parseRFC3339(std::string_view text);
// As above but the seconds must be whole.
std::optional<Time> parseRFC3339Seconds(std::string_view text);

}  // namespace movra
