// The stop procedure's system steps: systemctl and file removal.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "dockeragent/command_runner.h"

namespace movra::dockeragent {

// `systemctl disable|stop <service>` through run, bound to ctx. No systemctl installed, status 5
// or an output saying the unit is not found count as success; an access-denied output gives an
// error that tells the operator what to run.
Error disableSystemdService(const Context& ctx, const commandRunner& run,
                            const std::string& service);
Error stopSystemdService(const Context& ctx, const commandRunner& run, const std::string& service);

// Removes a file; a file that does not exist is no error.
Error removeFileIfExists(const std::string& path);

// Percent-escapes everything but RFC 3986 unreserved characters, so a server-sent identifier
// stays one path segment.
std::string escapePathSegment(const std::string& s);

}  // namespace movra::dockeragent
