// Pure pieces of the report cycle.
#pragma once

#include "base/duration.h"

namespace movra::dockeragent {

// Uniform in [0, max) from the system's cryptographic source; 0 when max <= 0 or the source
// fails.
Duration randomDuration(Duration max);

// The report's intervalSeconds: whole seconds, truncated; 30 when that gives <= 0.
int64_t intervalSeconds(Duration interval);

}  // namespace movra::dockeragent
