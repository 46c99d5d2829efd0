// The few operating-system facts the container module reads itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "hostmetrics/paths.h"

namespace movra::dockeragent {

// Files are read under the host's root, through the host source's capped reader.

// Whole seconds since boot from <root>/proc/uptime, parsed as the host source parses it
// (hostmetrics::parseUptime).
Result<uint64_t> readProcUptime(const hostmetrics::Paths& host);
// readProcUptime as a report field; an error also beyond the signed 64-bit range.
Result<int64_t> readSystemUptime(const hostmetrics::Paths& host);

// The machine ID is the host source's: hostmetrics::readMachineID (source_linux.h).

// The process's real user ID.
unsigned realUserID();
// The host's name: that of the host whose root is mounted into the agent's container, else the
// operating system's; empty when it cannot be read.
std::string osHostname(const hostmetrics::Paths& host);

}  // namespace movra::dockeragent
