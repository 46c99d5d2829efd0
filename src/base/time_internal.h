// Civil-calendar arithmetic behind Time, and the host's zone offset.
#pragma once

#include <cstdint>

namespace movra::timeinternal {

struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date (any year; no timegm range limits).
int64_t daysFromCivil(int64_t year, int month, int day);
Civil civilFromDays(int64_t days);
int daysInMonth(int64_t year, int month);

// The host's offset east of UTC at the given instant (localtime_r, tm_gmtoff); 0 when the
// instant cannot be converted.
int32_t localOffsetAt(int64_t unixSeconds);

}  // namespace movra::timeinternal
