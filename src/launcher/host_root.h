// The host statistics source at start: an agent in a container reports the host mounted into it.
#pragma once

#include "base/log.h"
#include "hostmetrics/source.h"
#include "launcher/config.h"

namespace movra::launcher {

// The one host source both modules are given: the platform's, under cfg.HostRoot when it is set
// (every host fact, the container module's machine ID, uptime and cgroup counters included, then
// comes from that host). With a host root, warns once when the agent does not share the host's
// network namespace: interfaces and addresses are then the container's.
hostmetrics::Source hostSource(const Config& cfg, const Logger& log);

}  // namespace movra::launcher
