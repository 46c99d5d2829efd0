// The host-root setting at start: an agent in a container reports the host mounted into it.
#pragma once

#include "base/log.h"
#include "launcher/config.h"

namespace movra::launcher {

// With cfg.HostRoot set, points the host statistics source of both modules at that host (the
// container module reads its machine ID and uptime there itself, from its Config) and warns
// once when the agent does not share the host's network namespace: interfaces and addresses
// are then the container's. Without it, does nothing. Call before any module starts.
void applyHostRoot(const Config& cfg, const Logger& log);

}  // namespace movra::launcher
