#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <fstream>
#include <system_error>

#include "base/strings.h"
#include "dockeragent/system_internal.h"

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

Result<double> readProcUptime(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    int e = errno;
    return Error::New(fmt::format("open {}: {}", path, std::generic_category().message(e)));
  }
  std::string line;
  if (!std::getline(in, line)) {
    if (in.bad()) return Error::New(fmt::format("read {}: input/output error", path));
    return Error::New("empty /proc/uptime");
  }
  // A first line without any field is bad contents, not an empty file.
  if (line.find_first_not_of(" \t\r\v\f") == std::string::npos) {
    return Error::New("invalid /proc/uptime contents");
  }
  return parseProcUptime(line);
}

int64_t readSystemUptime(const std::string& path) {
  Result<double> up = readProcUptime(path);
  if (!up.ok() || !std::isfinite(*up)) return 0;
  double t = std::trunc(*up);
  if (t >= 9.2e18 || t <= -9.2e18) return 0;
  return static_cast<int64_t>(t);
}

unsigned realUserID() { return static_cast<unsigned>(getuid()); }

std::string osHostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return std::string(buf);
}

}  // namespace movra::dockeragent
