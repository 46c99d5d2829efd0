// How both modules pause their reports when the server asks them to wait.
#pragma once

#include "base/duration.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ticker.h"
#include "base/time.h"

namespace movra::utils {

// The longest wait a server's Retry-After can impose on a module.
inline constexpr Duration kMaxRetryAfter = std::chrono::hours(1);

// Drops the ticker's ticks for the next `wait` and logs it once at warn, "Server asked to
// retry later; reports paused", with the failed report's error, the wait in whole seconds
// ("retryAfterSeconds") and when the next report goes out ("nextReport", local time).
// wallNow is the wall clock now.
void PauseReports(const Logger& logger, Ticker& ticker, Duration wait, const Error& why,
                  const Time& wallNow);

}  // namespace movra::utils
