// The few operating-system facts the container module reads itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace movra::dockeragent {

// Seconds since boot from the first field of the file's first line (normally /proc/uptime).
Result<double> readProcUptime(const std::string& path = "/proc/uptime");
// The parse step of readProcUptime; contents is the whole file.
Result<double> parseProcUptime(std::string_view contents);
// readProcUptime truncated toward zero; 0 on any error.
int64_t readSystemUptime(const std::string& path = "/proc/uptime");

// The process's real user ID.
unsigned realUserID();
// The operating system's host name; empty when it cannot be read.
std::string osHostname();

}  // namespace movra::dockeragent
