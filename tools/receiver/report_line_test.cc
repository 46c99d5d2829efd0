/*
 * Pins the exact text of the receiver's console lines. Most tests parse a small JSON document,
 * pass it to a formatter and compare the whole string, so spacing, field order and rounding all
 * count as behaviour.
 */
#include "report_line.h"

#include <gtest/gtest.h>

namespace movra::receiver {
namespace {

using nlohmann::json;

TEST(FormatBytes, UsesBinaryUnits) {
  EXPECT_EQ(FormatBytes(0), "0 B");
  EXPECT_EQ(FormatBytes(1023), "1023 B");
  EXPECT_EQ(FormatBytes(1536), "1.5 KiB");
  EXPECT_EQ(FormatBytes(8LL * 1024 * 1024 * 1024), "8.0 GiB");
  // As a double this rounds to 2^63, which is 8 times 2^60, so it ends at the largest unit.
  EXPECT_EQ(FormatBytes(INT64_MAX), "8.0 EiB");
}

TEST(FormatReportLine, HostReport) {
  // Both host names are given, and host.hostname must win. The used memory, 1288490188 / 2^30,
  // rounds to 1.2 GiB.
  json report = json::parse(R"({
    "agent": {"id": "a1", "hostname": "agent-name"},
    "host": {"hostname": "web-1"},
    "metrics": {"cpuUsagePercent": 12.345,
                "memory": {"totalBytes": 8589934592, "usedBytes": 1288490188}},
    "disks": [{}, {}, {}],
    "network": [{"name": "lo"}, {"name": "eth0"}]
  })");
  EXPECT_EQ(FormatReportLine(ReportKind::kHost, report),
            "host report    web-1  cpu 12.3%  memory 1.2 GiB/8.0 GiB  disks 3  interfaces 2");
  EXPECT_EQ(ReportHostname(ReportKind::kHost, report), "web-1");
}

TEST(FormatReportLine, ContainerHostReport) {
  // The figures sit under "host" here, and "disks" is left out, so it counts as 0. Exactly 1024
  // bytes already moves up to 1.0 KiB.
  json report = json::parse(R"({
    "agent": {"id": "a1"},
    "host": {"hostname": "dock", "runtime": "podman", "runtimeVersion": "4.3.1",
             "cpuUsagePercent": 100, "memory": {"totalBytes": 2048, "usedBytes": 1024},
             "network": [{"name": "lo"}]},
    "containers": [{}, {}]
  })");
  EXPECT_EQ(FormatReportLine(ReportKind::kDocker, report),
            "docker report  dock  cpu 100.0%  memory 1.0 KiB/2.0 KiB  disks 0  interfaces 1  "
            "containers 2  runtime podman 4.3.1");
}

TEST(FormatReportLine, SurvivesOddDocuments) {
  // Left-out members read as zero; wrong types as "?"; texts cannot drive the terminal.
  EXPECT_EQ(FormatReportLine(ReportKind::kHost, json::object()),
            "host report    ?  cpu 0.0%  memory 0 B/0 B  disks 0  interfaces 0");
  // The escape character becomes '?' while the printable "[2J" after it stays. A string as a byte
  // count, a word as a percentage and an object as a list each give "?"; a null list counts as 0,
  // like an absent one.
  json odd = json::parse(R"({"host": {"hostname": "x\u001b[2Jy", "memory": {"usedBytes": "1"},
                             "cpuUsagePercent": "high", "disks": {}}, "containers": null})");
  EXPECT_EQ(FormatReportLine(ReportKind::kDocker, odd),
            "docker report  x?[2Jy  cpu ?  memory ?/0 B  disks ?  interfaces 0  containers 0");
  // An array has no members to look up, so each field falls back as if it were absent.
  EXPECT_EQ(FormatReportLine(ReportKind::kDocker, json::array()),
            "docker report  ?  cpu 0.0%  memory 0 B/0 B  disks 0  interfaces 0  containers 0");
}

TEST(FormatAckLine, ShowsStatusMessageAndHost) {
  EXPECT_EQ(FormatAckLine("c-1", json::parse(R"({"hostId":"h1","status":"completed",
                                                 "message":"Agent shutting down"})")),
            "ack            c-1  completed \"Agent shutting down\"  host h1");
  // Without a message the quoted part goes, together with the space before it.
  EXPECT_EQ(FormatAckLine("c-2", json::parse(R"({"hostId":"h1","status":"failed"})")),
            "ack            c-2  failed  host h1");
}

}  // namespace
}  // namespace movra::receiver
