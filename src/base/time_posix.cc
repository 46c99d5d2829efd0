/*
 * Asks the C library for the local UTC offset, daylight saving included, at the given instant.
 */
#include <ctime>

#include "base/time_internal.h"

namespace movra::timeinternal {

int32_t localOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace movra::timeinternal
