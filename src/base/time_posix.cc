#include <ctime>

#include "base/time_internal.h"

namespace movra::timeinternal {

// 32-bit builds need a 64-bit time_t (_TIME_BITS=64): an instant past 2038 would wrap 136 years
// back and take that day's zone offset.
static_assert(sizeof(time_t) == 8, "build with -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64");

int32_t localOffsetAt(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

}  // namespace movra::timeinternal
