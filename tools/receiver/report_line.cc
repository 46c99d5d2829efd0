#include "report_line.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

namespace movra::receiver {
namespace {

using nlohmann::json;

// The member, or a JSON null when the value is not an object or lacks the key.
const json& at(const json& object, std::string_view key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Report texts reach a terminal: keep them printable and short.
std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s.substr(0, 200)) {
    out.push_back(c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c));
  }
  return out;
}

std::string text(const json& j) {
  return j.is_string() ? printable(j.get_ref<const std::string&>()) : "";
}

// Lists are left out when empty, so absent counts as 0.
std::string count(const json& j) {
  if (j.is_null()) return "0";
  if (!j.is_array()) return "?";
  return std::to_string(j.size());
}

// Byte counts are left out when zero.
std::string bytes(const json& j) {
  if (j.is_null()) return "0 B";
  if (j.is_number_integer() && !j.is_number_unsigned()) return FormatBytes(j.get<std::int64_t>());
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "?";
    return FormatBytes(static_cast<std::int64_t>(v));
  }
  return "?";
}

std::string percent(const json& j) {
  if (j.is_null()) return "0.0%";
  if (!j.is_number()) return "?";
  return fmt::format("{:.1f}%", j.get<double>());
}

}  // namespace

std::string FormatBytes(std::int64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024 && bytes > -1024) return fmt::format("{} B", bytes);
  double v = static_cast<double>(bytes);
  int unit = 0;
  while ((v >= 1024 || v <= -1024) && unit < 6) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

std::string ReportHostname(ReportKind kind, const json& report) {
  std::string name = text(at(at(report, "host"), "hostname"));
  if (name.empty() && kind == ReportKind::kHost) name = text(at(at(report, "agent"), "hostname"));
  return name;
}

std::string FormatReportLine(ReportKind kind, const json& report) {
  const std::string name = ReportHostname(kind, report);
  const std::string_view host = name.empty() ? std::string_view("?") : std::string_view(name);
  // The host report keeps its figures under "metrics" and its lists at the top; the
  // container-host report keeps all of them in its host section.
  const json& hostSection = at(report, "host");
  const json& figures = kind == ReportKind::kHost ? at(report, "metrics") : hostSection;
  const json& lists = kind == ReportKind::kHost ? report : hostSection;
  const json& memory = at(figures, "memory");
  std::string line = fmt::format("{:<14} {}  cpu {}  memory {}/{}  disks {}  interfaces {}",
                                 kind == ReportKind::kHost ? "host report" : "docker report", host,
                                 percent(at(figures, "cpuUsagePercent")),
                                 bytes(at(memory, "usedBytes")), bytes(at(memory, "totalBytes")),
                                 count(at(lists, "disks")), count(at(lists, "network")));
  if (kind == ReportKind::kDocker) {
    line += fmt::format("  containers {}", count(at(report, "containers")));
    std::string runtime = text(at(hostSection, "runtime"));
    if (!runtime.empty()) {
      line += fmt::format("  runtime {} {}", runtime, text(at(hostSection, "runtimeVersion")));
    }
  }
  return line;
}

std::string FormatAckLine(std::string_view commandID, const json& ack) {
  std::string line =
      fmt::format("{:<14} {}  {}", "ack", printable(commandID), text(at(ack, "status")));
  std::string message = text(at(ack, "message"));
  if (!message.empty()) line += fmt::format(" \"{}\"", message);
  line += fmt::format("  host {}", text(at(ack, "hostId")));
  return line;
}

}  // namespace movra::receiver
