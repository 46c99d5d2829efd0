/*
 * Checks EncodeReport from outside, comparing whole documents as text. One report has nearly every
 * member filled and fixes key order and number forms, one is almost empty and shows which keys
 * remain, and the last test feeds in non-finite numbers and expects failure. The first two go
 * through encodeOrDie, which expects success.
 */
#include "agents/host/report.h"

#include <gtest/gtest.h>

#include <cmath>

namespace movra::agents::host {
namespace {

// Does not stop the test on failure: EXPECT records it and carries on, so the result is read only
// when ok. The empty string then fails the caller's comparison as well.
std::string encodeOrDie(const Report& r) {
  Result<std::string> out = EncodeReport(r);
  EXPECT_TRUE(out.ok()) << out.error().text();
  return out.ok() ? *out : "";
}

TEST(EncodeReport, FullReportKeepsFieldOrderAndNumberForms) {
  Report r;
  r.Agent = {"agent-1", "0.1.0-dev", 30, "web-1"};
  r.Host.ID = "mid";
  r.Host.Hostname = "web-1";
  r.Host.DisplayName = "web-1";
  r.Host.MachineID = "mid";
  r.Host.Platform = "debian";
  r.Host.OSName = "debian";
  r.Host.OSVersion = "12";
  r.Host.KernelVersion = "6.1.0";
  r.Host.Architecture = "x86_64";
  r.Host.CPUModel = "cpu";
  r.Host.CPUCount = 8;
  r.Host.UptimeSeconds = 1234;
  // Covers three number forms: a fraction, a whole double written as 1 and not 1.0, and a small
  // value written as 1e-7 without a padded exponent.
  r.Host.LoadAverage = {0.5, 1, 1e-7};
  r.Metrics.CPUUsagePercent = 12.5;
  // The braces fill members by position, so reordering the struct changes what this means. The
  // last value, SwapUsed, is 0, and "swapUsedBytes" is therefore missing from the expected text.
  r.Metrics.Memory = {100, 60, 40, 60, 10, 0};
  r.Disks = {{"/dev/sda1", "/", "", "ext4", 1000, 250, 750, 25}};
  r.Network = {{"eth0", "aa:bb:cc:dd:ee:ff", {"10.0.0.2/24"}, 7, 9, std::nullopt}};
  r.Sensors.TemperatureCelsius = {{"cpu", 45.5}};
  // The empty Name, UUID and RebuildSpeed must disappear, while the zero failed and spare counts,
  // slot 0 and a rebuild percentage of 0 must all be written.
  r.RAID = {{"/dev/md0", "", "raid1", "clean", 2, 2, 2, 0, 0, "", {{"sda", "active", 0}}, 0, ""}};
  r.Tags = {"a", "b"};
  // Shown at +02:00, written in UTC.
  r.Timestamp = Time{1700000000, 500000000, 7200};
  r.SequenceID = "s1";
  EXPECT_EQ(
      encodeOrDie(r),
      R"({"agent":{"id":"agent-1","version":"0.1.0-dev","intervalSeconds":30,"hostname":"web-1"},)"
      R"("host":{"id":"mid","hostname":"web-1","displayName":"web-1","machineId":"mid",)"
      R"("platform":"debian","osName":"debian","osVersion":"12","kernelVersion":"6.1.0",)"
      R"("architecture":"x86_64","cpuModel":"cpu","cpuCount":8,"uptimeSeconds":1234,)"
      R"("loadAverage":[0.5,1,1e-7]},)"
      R"("metrics":{"cpuUsagePercent":12.5,"memory":{"totalBytes":100,"usedBytes":60,)"
      R"("freeBytes":40,"usage":60,"swapTotalBytes":10}},)"
      R"("disks":[{"device":"/dev/sda1","mountpoint":"/","type":"ext4","totalBytes":1000,)"
      R"("usedBytes":250,"freeBytes":750,"usage":25}],)"
      R"("network":[{"name":"eth0","mac":"aa:bb:cc:dd:ee:ff","addresses":["10.0.0.2/24"],)"
      R"("rxBytes":7,"txBytes":9}],)"
      R"("sensors":{"temperatureCelsius":{"cpu":45.5}},)"
      R"("raid":[{"device":"/dev/md0","level":"raid1","state":"clean","totalDevices":2,)"
      R"("activeDevices":2,"workingDevices":2,"failedDevices":0,"spareDevices":0,)"
      R"("devices":[{"device":"sda","state":"active","slot":0}],"rebuildPercent":0}],)"
      R"("tags":["a","b"],"timestamp":"2023-11-14T22:13:20.5Z","sequenceId":"s1"})");
}

TEST(EncodeReport, EmptyMembersAreLeftOutButAlwaysWrittenOnesStay) {
  Report r;
  // A timestamp on a whole second is written without a fraction, unlike the .5 in the full report.
  r.Timestamp = Time::fromUnix(1700000000);
  EXPECT_EQ(encodeOrDie(r), R"({"agent":{"id":""},"host":{"hostname":""},"metrics":{"memory":{}},)"
                            R"("sensors":{},"timestamp":"2023-11-14T22:13:20Z"})");
}

TEST(EncodeReport, NonFiniteValueFailsTheEncoding) {
  Report r;
  r.Timestamp = Time::fromUnix(0);
  r.Metrics.Memory.Usage = std::nan("");
  Result<std::string> out = EncodeReport(r);
  // ASSERT ends the test here if encoding succeeded, because the next line reads error().
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().text().find("NaN"), std::string::npos) << out.error().text();

  // Resetting the usage leaves the infinite load average as the only possible cause of the second
  // failure.
  r.Metrics.Memory.Usage = 0;
  r.Host.LoadAverage = {INFINITY};
  EXPECT_FALSE(EncodeReport(r).ok());
}

}  // namespace
}  // namespace movra::agents::host
