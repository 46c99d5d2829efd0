// The few operating-system facts the container module reads itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "hostmetrics/paths.h"

namespace movra::dockeragent {

// Files are read under the host's root, through the host source's capped reader.

// Seconds since boot from the first field of the first line of <root>/proc/uptime.
Result<double> readProcUptime(const hostmetrics::Paths& host);
// The parse step of readProcUptime; contents is the whole file.
Result<double> parseProcUptime(std::string_view contents);
// readProcUptime truncated toward zero; an error also for a value no whole second count holds.
Result<int64_t> readSystemUptime(const hostmetrics::Paths& host);

// The machine ID is the host source's: hostmetrics::readMachineID (source_linux.h).

// The process's real user ID.
unsigned realUserID();
// The host's name: that of the host whose root is mounted into the agent's container, else the
// operating system's; empty when it cannot be read.
std::string osHostname(const hostmetrics::Paths& host);

}  // namespace movra::dockeragent
