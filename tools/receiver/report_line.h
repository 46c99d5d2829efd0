// The one human line the receiver prints per request it accepts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace movra::receiver {

enum class ReportKind { kHost, kDocker };

// The host name a report files under: host.hostname, else agent.hostname, else empty.
std::string ReportHostname(ReportKind kind, const nlohmann::json& report);

// "host report    web-1  cpu 12.5%  memory 1.2 GiB/7.8 GiB  disks 3  interfaces 2" and, for a
// container-host report, "... containers 14" after it. Missing or mistyped members print as
// "?"; control characters in texts from the report print as '?'. Never throws.
std::string FormatReportLine(ReportKind kind, const nlohmann::json& report);

// "ack    <command id>  <status> \"<message>\"  host <hostId>".
std::string FormatAckLine(std::string_view commandID, const nlohmann::json& ack);

// 1536 -> "1.5 KiB", 0 -> "0 B".
std::string FormatBytes(std::int64_t bytes);

}  // namespace movra::receiver
