/*
 * Pins the report's JSON down to the byte. One report filled in throughout is compared with a
 * golden file, and small records are compared with literals to show which keys stay and which are
 * dropped. The last tests cover time zones and values that must make the encoding fail. Key order
 * and number format are part of what is checked, so a change to either in the encoders shows up
 * here.
 */
#include "agents/docker/report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "testing/files.h"

namespace movra::agents::docker {
namespace {

// Encodes any single record without the report around it. It uses EXPECT because ASSERT cannot be
// used in a function that returns a value, so after an error the text is still returned and
// compared.
std::string encodeOne(const auto& v) {
  JsonWriter w;
  encode(w, v);
  EXPECT_TRUE(w.error().ok()) << w.error().text();
  return w.text();
}

// The offset changes only how the time is shown, not the instant: at(0, 0, 7200) is still second 0
// but is written as 02:00 with +02:00.
Time at(int64_t unixSeconds, int32_t nanos = 0, int32_t offset = 0) {
  Time t = Time::fromUnix(unixSeconds, nanos);
  t.offsetSeconds = offset;
  return t;
}

// A report with every member set, compared with testdata/golden/docker/report_full.json.
// MOVRA_UPDATE_GOLDEN=1 rewrites the file.
Report fullReport() {
  Report r;
  r.Agent = {"host-1", "1.2.3", 30};
  HostInfo& h = r.Host;
  h.Hostname = "box";
  h.Name = "vm";
  h.MachineID = "abc123";
  h.OS = "Debian GNU/Linux 12 (bookworm)";
  h.Runtime = "docker";
  h.RuntimeVersion = "20.10.24";
  h.KernelVersion = "6.1.0";
  h.Architecture = "x86_64";
  h.DockerVersion = "20.10.24";
  h.TotalCPU = 4;
  h.TotalMemoryBytes = 8589934592;
  h.UptimeSeconds = 3600;
  h.Swarm = SwarmInfo{"node1", "manager", "active", true, "cl1", "default", "cluster", "e"};
  h.CPUUsagePercent = 0.1;
  h.LoadAverage = {0.5, 100, 1e-7};
  h.Memory.TotalBytes = 100;
  h.Memory.Usage = 1e21;
  h.Disks.push_back(host::Disk{"/dev/sda1", "/", "/dev/sda1", "ext4", 10, 5, 5, 50});
  host::NetworkInterface eth;
  eth.Name = "eth0";
  eth.RXBytes = 1;
  h.Network.push_back(eth);

  Container c;
  c.ID = "c1";
  c.Name = "web";
  c.Image = "bb:1";
  // 1700000000 is 22:13:20 UTC on 2023-11-14, so with this offset it is written as 23:13:20+01:00.
  c.CreatedAt = at(1700000000, 0, 3600);
  c.State = "running";
  c.Status = "Up 1 hour";
  c.Health = "healthy";
  c.CPUPercent = 5.5;
  c.MemoryUsageBytes = 1024;
  c.MemoryLimitBytes = 2048;
  c.MemoryPercent = 50;
  c.UptimeSeconds = 60;
  c.RestartCount = 2;
  c.ExitCode = 3;
  c.StartedAt = at(1700000005, 500000000);
  // The offset is -19800 seconds, so 22:13:26 UTC shows as 16:43:26 with -05:30. It covers a
  // negative offset that is not a whole hour, along with all nine fraction digits.
  c.FinishedAt = at(1700000006, 123456789, -(5 * 3600 + 30 * 60));
  // The second port has no public port and no address, so the golden file also shows those keys
  // being left out.
  c.Ports = {{80, 8080, "tcp", "127.0.0.1"}, {53, 0, "udp", ""}};
  // Filled in out of order on purpose; the output must list M, a, z.
  c.Labels = {{"z", "last"}, {"a", "first"}, {"M", "upper"}};
  c.Networks = {{"bridge", "172.17.0.2", "fd00::2"}, {"none", "", ""}};
  c.WritableLayerBytes = 12;
  c.RootFilesystemBytes = 1000;
  c.BlockIO = ContainerBlockIO{4096, 0};
  c.Mounts = {{"bind", "/srv", "/data", "ro", false, "rprivate", "", ""},
              {"volume", "/var/lib/docker/volumes/v/_data", "/vol", "z", true, "", "v", "local"}};
  PodmanContainer p;
  p.PodName = "pod";
  p.PodID = "pid";
  p.Infra = true;
  p.ComposeProject = "proj";
  p.ComposeService = "svc";
  p.ComposeWorkdir = "/w";
  p.ComposeConfig = "hash";
  p.AutoUpdatePolicy = "registry";
  p.AutoUpdateRestart = "true";
  p.UserNS = "auto";
  c.Podman = p;
  r.Containers = std::vector<Container>{c};

  Service s;
  s.ID = "s1";
  s.Name = "websvc";
  s.Stack = "stack";
  s.Image = "bb:1";
  s.Mode = "replicated";
  s.DesiredTasks = 2;
  s.RunningTasks = 1;
  // A zero count, so completedTasks must be missing from the golden file.
  s.CompletedTasks = 0;
  s.Labels = {{"com.docker.stack.namespace", "stack"}};
  s.EndpointPorts = {{"http", "tcp", 80, 8080, "ingress"}};
  s.UpdateStatus = ServiceUpdate{"completed", "update completed", at(1700000100)};
  s.CreatedAt = at(1700000000, 10);
  s.UpdatedAt = at(1700000001);
  r.Services = {s};

  Task t;
  t.ID = "t1";
  t.ServiceID = "s1";
  t.ServiceName = "websvc";
  t.Slot = 1;
  t.NodeID = "node1";
  t.NodeName = "box";
  t.DesiredState = "running";
  t.CurrentState = "running";
  t.Error = "err";
  t.Message = "started";
  t.ContainerID = "c1";
  t.ContainerName = "web";
  t.CreatedAt = at(1700000000);
  t.UpdatedAt = at(1700000002);
  t.StartedAt = at(1700000003);
  t.CompletedAt = at(1700000004);
  r.Tasks = {t};
  r.Timestamp = at(1700000200, 120000000);
  return r;
}

// The byte comparison guards order and format; the parse after it guards the meaning, so a golden
// file rewritten from bad output can still be caught by the values checked there.
TEST(EncodeReport, FullReportMatchesGolden) {
  Result<std::string> got = EncodeReport(fullReport());
  ASSERT_TRUE(got.ok()) << got.error().text();
  const std::string path = std::string(MOVRA_TESTDATA_DIR) + "/golden/docker/report_full.json";
  const char* update = std::getenv("MOVRA_UPDATE_GOLDEN");
  // Only the exact value 1 rewrites the file. The comparison below then reads back what was just
  // written, so an update run proves nothing about the old output.
  if (update != nullptr && std::string(update) == "1") {
    // The stream is a temporary that is flushed and closed at the end of this statement, before
    // the file is read again.
    std::ofstream(path) << *got << "\n";
  }
  const std::string want = testing::readFile(path);
  ASSERT_FALSE(want.empty()) << "missing golden " << path;
  // The golden file ends in a newline that EncodeReport does not write, so it is added here.
  EXPECT_EQ(*got + "\n", want);

  // An independent JSON reading sees the same values (floats read back exactly).
  auto doc = nlohmann::json::parse(*got);
  // Exact equality is intended: the shortest or longest form is fine as long as it reads back to
  // the same double.
  EXPECT_EQ(doc["host"]["cpuUsagePercent"].get<double>(), 0.1);
  EXPECT_EQ(doc["host"]["loadAverage"][2].get<double>(), 1e-7);
  EXPECT_EQ(doc["host"]["memory"]["usage"].get<double>(), 1e21);
  EXPECT_EQ(doc["containers"][0]["labels"].size(), 3u);
}

// With only the timestamp set, the literal shows every key that a report cannot lose, including
// the empty memory object and the null container list.
TEST(EncodeReport, EmptyReportKeepsAlwaysWrittenMembers) {
  Report r;
  r.Timestamp = at(1700000000);
  Result<std::string> got = EncodeReport(r);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, R"({"agent":{"id":"","version":"","intervalSeconds":0},"host":{"hostname":"",)"
                  R"("memory":{}},"containers":null,"timestamp":"2023-11-14T22:13:20Z"})");

  r.Containers = std::vector<Container>{};
  got = EncodeReport(r);
  ASSERT_TRUE(got.ok());
  // The searched text runs from containers straight to timestamp, so it also proves that empty
  // services and tasks leave no key behind.
  EXPECT_NE(got->find(R"("containers":[],"timestamp")"), std::string::npos) << *got;
}

// Shows that presence and content are separate: block I/O that is set but empty gives {}, and a
// default mount still takes its place in the list.
TEST(EncodeContainer, MinimalRecordOmitsWhatTheRulesAllow) {
  Container c;  // zero creation time, empty block I/O, read-only mount, podman without infra
  c.BlockIO = ContainerBlockIO{};
  c.Mounts = {ContainerMount{}};
  PodmanContainer p;
  p.PodName = "pod";
  c.Podman = p;
  EXPECT_EQ(encodeOne(c),
            R"({"id":"","name":"","image":"","createdAt":"0001-01-01T00:00:00Z","state":"",)"
            R"("status":"","cpuPercent":0,"memoryUsageBytes":0,"memoryLimitBytes":0,)"
            R"("memoryPercent":0,"uptimeSeconds":0,"restartCount":0,"exitCode":0,)"
            R"("blockIo":{},"mounts":[{"rw":false}],"podman":{"podName":"pod"}})");
}

// A creation time that was never set is written as the zero point in year 1, not left out.
TEST(EncodeTask, ZeroCreationTimeIsWritten) {
  Task t;
  t.ID = "t";
  EXPECT_EQ(encodeOne(t), R"({"id":"t","createdAt":"0001-01-01T00:00:00Z"})");
}

// Contrasts records that can shrink to {} with those that keep a fixed key, such as the private
// port or a name.
TEST(EncodeRecords, EmptyNestedRecordsAreEmptyObjects) {
  EXPECT_EQ(encodeOne(SwarmInfo{}), "{}");
  EXPECT_EQ(encodeOne(ServiceUpdate{}), "{}");
  EXPECT_EQ(encodeOne(ServicePort{}), "{}");
  EXPECT_EQ(encodeOne(ContainerPort{}), R"({"privatePort":0,"protocol":""})");
  EXPECT_EQ(encodeOne(ContainerNetwork{}), R"({"name":""})");
  Service s;
  EXPECT_EQ(encodeOne(s), R"({"id":"","name":""})");
}

// Fractions lose their trailing zeros, so 120000000 ns is .12, while 1 ns needs all nine digits.
// In the last row the offset of -9:30 moves midnight back to 14:30 on the day before, so the date
// and year must change too.
TEST(EncodeReport, TimesInTheirOwnZone) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {at(0), "1970-01-01T00:00:00Z"},
      {at(5, 500000000), "1970-01-01T00:00:05.5Z"},
      {at(5, 1), "1970-01-01T00:00:05.000000001Z"},
      {at(0, 0, 2 * 3600), "1970-01-01T02:00:00+02:00"},
      {at(0, 120000000, -(9 * 3600 + 30 * 60)), "1969-12-31T14:30:00.12-09:30"},
  };
  for (const Case& c : cases) {
    Task t;
    t.CreatedAt = c.t;
    EXPECT_EQ(encodeOne(t), std::string(R"({"id":"","createdAt":")") + c.want + "\"}");
  }
}

// Puts a non-finite number at three depths: in the host's memory record, in a container and in the
// load list. Each must fail the whole report.
TEST(EncodeReport, FailsOnValuesThatCannotBeEncoded) {
  Report nan;
  nan.Host.Memory.Usage = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(EncodeReport(nan).ok());

  Report inf;
  Container c;
  c.CPUPercent = std::numeric_limits<double>::infinity();
  inf.Containers = std::vector<Container>{c};
  EXPECT_FALSE(EncodeReport(inf).ok());

  Report load;
  load.Host.LoadAverage = {-std::numeric_limits<double>::infinity()};
  EXPECT_FALSE(EncodeReport(load).ok());

  Report year;
  // This is the first second past 9999-12-31T23:59:59Z, the smallest value beyond the four-digit
  // years.
  year.Timestamp = at(253402300800);  // 10000-01-01
  Result<std::string> got = EncodeReport(year);
  ASSERT_FALSE(got.ok());
  // Looks for the word year to show that the timestamp caused the failure and not some other
  // member.
  EXPECT_NE(got.error().text().find("year"), std::string::npos) << got.error().text();
}

}  // namespace
}  // namespace movra::agents::docker
