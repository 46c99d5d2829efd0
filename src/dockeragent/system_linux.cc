#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "base/strings.h"
#include "dockeragent/system_internal.h"
#include "hostmetrics/source_linux.h"

namespace movra::dockeragent {

Result<double> parseProcUptime(std::string_view contents) {
  if (contents.empty()) return Error::New("empty /proc/uptime");
  std::string_view line = contents.substr(0, contents.find('\n'));
  std::string_view rest = line;
  // First white-space separated field.
  size_t start = rest.find_first_not_of(" \t\r\v\f");
  if (start == std::string_view::npos) return Error::New("invalid /proc/uptime contents");
  rest.remove_prefix(start);
  std::string_view field = rest.substr(0, rest.find_first_of(" \t\r\v\f"));
  double v = 0;
  auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Error::New(fmt::format("parse uptime {}: value out of range", quote(field)));
  }
  if (ec != std::errc() || ptr != field.data() + field.size()) {
    return Error::New(fmt::format("parse uptime {}: invalid syntax", quote(field)));
  }
  return v;
}

namespace {

// The host's small identity files; anything bigger is not one.
constexpr size_t kMaxSmallFile = 64 * 1024;

}  // namespace

Result<double> readProcUptime(const hostmetrics::Paths& host) {
  Result<std::string> text =
      hostmetrics::readInRoot(host, hostmetrics::Paths::inRootProc("uptime"), kMaxSmallFile);
  if (!text.ok()) return text.error();
  return parseProcUptime(*text);
}

Result<int64_t> readSystemUptime(const hostmetrics::Paths& host) {
  Result<double> up = readProcUptime(host);
  if (!up.ok()) return up.error();
  double t = std::isfinite(*up) ? std::trunc(*up) : 0;
  if (!std::isfinite(*up) || t >= 9.2e18 || t <= -9.2e18) {
    return Error::New(fmt::format("uptime {} out of range", *up));
  }
  return static_cast<int64_t>(t);
}

unsigned realUserID() { return static_cast<unsigned>(getuid()); }

std::string osHostname(const hostmetrics::Paths& host) {
  std::string name = hostmetrics::hostRootHostname(host);
  if (!name.empty()) return name;
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

}  // namespace movra::dockeragent
