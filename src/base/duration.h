// Durations: nanosecond counts, and the duration syntax of the command line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace movra {

using Duration = std::chrono::nanoseconds;

// One or more decimal numbers, each with an optional fraction and a unit (ns, us, µs (U+00B5),
// μs (U+03BC), ms, s, m, h), the whole optionally signed: "30s", "1m30s", "1.5h", "-2s",
// "500ms". A bare "0" (optionally signed) is also accepted. Errors: `time: invalid duration
// "<text>"`, `time: missing unit in duration "<text>"`, `time: unknown unit "<u>" in duration
// "<text>"` (quoted with quote()). Overflow past int64 nanoseconds is invalid.
Result<Duration> parseDuration(std::string_view text);

// The usual short text: "30s", "1m30s", "1.5s", "500ms", "0s".
std::string formatDuration(Duration d);

}  // namespace movra
