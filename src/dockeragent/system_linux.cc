/*
 * Reads uptime and host name through the host source, so that an agent in a container reports its
 * host, with the process's own view as fallback for the name.
 */
#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <limits>

#include "dockeragent/system_internal.h"
#include "hostmetrics/procfs.h"
#include "hostmetrics/source_linux.h"

namespace movra::dockeragent {

namespace {

// The host's small identity files; anything bigger is not one.
constexpr size_t kMaxSmallFile = 64 * 1024;

}  // namespace

Result<uint64_t> readProcUptime(const hostmetrics::Paths& host) {
  Result<std::string> text =
      hostmetrics::readInRoot(host, hostmetrics::Paths::inRootProc("uptime"), kMaxSmallFile);
  if (!text.ok()) return text.error();
  return hostmetrics::parseUptime(*text);
}

Result<int64_t> readSystemUptime(const hostmetrics::Paths& host) {
  Result<uint64_t> up = readProcUptime(host);
  if (!up.ok()) return up.error();
  // Checked before the cast, which would turn 2^63 into a negative uptime.
  if (*up > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Error::New(fmt::format("uptime {} out of range", *up));
  }
  return static_cast<int64_t>(*up);
}

unsigned realUserID() { return static_cast<unsigned>(getuid()); }

std::string osHostname(const hostmetrics::Paths& host) {
  std::string name = hostmetrics::hostRootHostname(host);
  if (!name.empty()) return name;
  // gethostname need not terminate a truncated name; the zeroed buffer and the last byte withheld
  // from the call keep a terminator in place.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

}  // namespace movra::dockeragent
