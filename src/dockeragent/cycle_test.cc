#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "dockeragent/agent_test_support.h"
#include "testing/eventually.h"

namespace movra::dockeragent {
namespace {

using testing::FakeEngine;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;
using testsupport::LogCapture;
using namespace std::chrono_literals;

class Cycle : public ::testing::Test {
 protected:
  std::unique_ptr<Agent> build(FakeEngine& engine, std::function<void(Config&)> edit = {},
                               std::function<void(agentEnvironment&)> editEnv = {}) {
    Config cfg = testsupport::testConfig(server_.url(), logs_);
    if (edit) edit(cfg);
    agentEnvironment env = testsupport::testEnvironment(engine.host(), root_.path());
    if (editEnv) editEnv(env);
    auto a = newAgent(cfg, std::move(env));
    EXPECT_TRUE(a.ok()) << a.error().text();
    return a.ok() ? std::move(*a) : nullptr;
  }

  testing::TempDir root_;
  FakeHttpServer server_;
  LogCapture logs_;
};

TEST_F(Cycle, ReportMembersFromEngineAgentAndSnapshot) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo);
  root_.write("proc/uptime", "1234.99 1.0\n");
  const Time now = *parseRFC3339("2026-12-20T06:00:00.25Z");
  auto agent = build(
      engine, [](Config& c) { c.Interval = 500ms; },
      [now](agentEnvironment& env) { env.now = [now] { return now; }; });
  Result<agents::docker::Report> r = agent->buildReport(Context::background());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Agent.ID, "docker-engine-id");
  EXPECT_EQ(agent->identity().hostID(), "docker-engine-id");
  EXPECT_EQ(r->Agent.Version, "dev");
  EXPECT_EQ(r->Agent.IntervalSeconds, 30);
  EXPECT_EQ(r->Host.Hostname, "test-host");
  EXPECT_EQ(r->Host.Name, "engine-host");
  EXPECT_EQ(r->Host.OS, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(r->Host.Runtime, "docker");
  EXPECT_EQ(r->Host.RuntimeVersion, "20.10.24");
  EXPECT_EQ(r->Host.DockerVersion, "20.10.24");
  EXPECT_EQ(r->Host.TotalCPU, 4);
  EXPECT_EQ(agent->identity().cpuCount(), 4);
  EXPECT_EQ(r->Host.TotalMemoryBytes, 8000000000);
  EXPECT_EQ(r->Host.UptimeSeconds, 1234);
  EXPECT_DOUBLE_EQ(r->Host.CPUUsagePercent, 12.5);
  EXPECT_EQ(r->Host.LoadAverage, (std::vector<double>{0.5, 0.25, 0.125}));
  ASSERT_TRUE(r->Containers.has_value());  // reported, and none: []
  EXPECT_TRUE(r->Containers->empty());
  EXPECT_EQ(*formatRFC3339Nano(r->Timestamp), "2026-12-20T06:00:00.25Z");
}

// The report keeps uptime 0 and the machine ID empty; the log says why, once per cause.
TEST_F(Cycle, UnreadableUptimeAndMachineIDAreNotedOncePerCause) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo);
  auto agent = build(engine);  // the root has neither /proc/uptime nor a machine ID
  const std::string kUptime = "Host uptime unreadable, reported as 0";
  for (int cycle = 0; cycle < 2; ++cycle) {
    Result<agents::docker::Report> r = agent->buildReport(Context::background());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Host.UptimeSeconds, 0);
    EXPECT_EQ(r->Host.MachineID, "");
  }
  root_.write("proc/uptime", "x\n");  // another cause
  ASSERT_TRUE(agent->buildReport(Context::background()).ok());
  std::vector<nlohmann::json> uptime = logs_.find(kUptime);
  ASSERT_EQ(uptime.size(), 2u);
  EXPECT_EQ(uptime[0]["level"], "debug");
  EXPECT_NE(uptime[0]["error"].get<std::string>().find("open "), std::string::npos);
  EXPECT_EQ(uptime[1]["error"], "parse /proc/uptime: malformed \"x\"");
  std::vector<nlohmann::json> machineID = logs_.find("Machine ID unreadable, reported empty");
  ASSERT_EQ(machineID.size(), 1u);
  EXPECT_EQ(machineID[0]["error"], "machine-id not found");
}

TEST_F(Cycle, HostIDPrecedence) {
  struct Case {
    std::string name;
    const char* info;
    FakeEngine::Flavor flavor;
    std::string agentID, machineID, hostName, want;
  };
  const std::string noID = R"({"ID":"","Name":"engine-host","ServerVersion":"20.10.24"})";
  for (const Case& c : std::vector<Case>{
           {"agent id first", testsupport::kDockerInfo, FakeEngine::kDockerNoSwarm, "cfg-id", "mid",
            "h", "cfg-id"},
           {"engine id", testsupport::kDockerInfo, FakeEngine::kDockerNoSwarm, "", "mid", "h",
            "docker-engine-id"},
           // Podman makes up a new engine ID at every /info: it must not identify the host.
           {"podman skips engine id", testsupport::kPodmanInfo, FakeEngine::kPodman, "", "mid", "h",
            "mid"},
           {"host name", noID.c_str(), FakeEngine::kDockerNoSwarm, "", "", "h", "h"},
           {"engine name is not an id", noID.c_str(), FakeEngine::kDockerNoSwarm, "", "", "", ""},
       }) {
    FakeEngine engine(c.flavor, c.info);
    std::filesystem::remove(root_.path() + "/etc/machine-id");
    if (!c.machineID.empty()) root_.write("etc/machine-id", c.machineID + "\n");
    auto agent = build(
        engine,
        [&](Config& cfg) {
          cfg.AgentID = c.agentID;
          cfg.HostnameOverride = c.hostName;
        },
        [](agentEnvironment& env) { env.hostname = [] { return std::string(); }; });
    EXPECT_EQ(agent->identity().hostName(), c.hostName) << c.name;
    Result<agents::docker::Report> r = agent->buildReport(Context::background());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Agent.ID, c.want) << c.name;
    EXPECT_EQ(agent->identity().hostID(), c.want) << c.name;
    EXPECT_EQ(r->Host.Hostname, c.hostName.empty() ? "engine-host" : c.hostName) << c.name;
  }
}

TEST_F(Cycle, PodmanIdentifierStableAcrossCycles) {
  FakeEngine engine(FakeEngine::kPodman, testsupport::kPodmanInfo);
  root_.write("etc/machine-id", "mid\n");
  auto agent = build(engine);
  ASSERT_TRUE(agent->buildReport(Context::background()).ok());
  engine.setInfo(R"({"ID":"another-random-id","Name":"engine-host","ServerVersion":"4.3.1"})");
  Result<agents::docker::Report> r = agent->buildReport(Context::background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Agent.ID, "mid");
  EXPECT_EQ(r->Host.Runtime, "podman");  // the headers keep telling, every cycle
  EXPECT_TRUE(logs_.find("Detected container runtime change").empty());
}

TEST_F(Cycle, EngineTurningIntoPodmanIsNoticed) {
  // The engine answers as Docker first, then as Podman (its version names it).
  FakeEngine engine(FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo);
  auto agent = build(engine);
  ASSERT_TRUE(agent->buildReport(Context::background()).ok());
  engine.setInfo(R"({"ID":"x","Name":"n","ServerVersion":"4.3.1-podman"})");
  ASSERT_TRUE(agent->buildReport(Context::background()).ok());
  ASSERT_TRUE(agent->buildReport(Context::background()).ok());

  std::vector<nlohmann::json> change = logs_.find("Detected container runtime change");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0]["runtime_previous"], "docker");
  EXPECT_EQ(change[0]["runtime_current"], "podman");
  EXPECT_EQ(logs_.find("Podman runtime detected during report; disabling Swarm service collection")
                .size(),
            1u);
  EXPECT_EQ(
      logs_.find("Podman runtime detected during report; disabling Swarm task collection").size(),
      1u);
  EXPECT_FALSE(agent->supportsSwarm());
  EXPECT_EQ(agent->config().Runtime, "podman");
  EXPECT_FALSE(agent->config().IncludeServices || agent->config().IncludeTasks);
}

TEST_F(Cycle, ContainersNullWhenNotReported) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo);
  auto agent = build(engine, [](Config& c) {
    c.IncludeContainers = false;
    c.IncludeTasks = true;
  });
  Result<agents::docker::Report> r = agent->buildReport(Context::background());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->Containers.has_value());
}

TEST_F(Cycle, NonFiniteHostCPUIsReportedAsZero) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo);
  auto agent = build(engine, {}, [](agentEnvironment& env) {
    env.collectHostMetrics = [](const Context&) -> Result<hostmetrics::Snapshot> {
      hostmetrics::Snapshot s;
      s.CPUUsagePercent = std::numeric_limits<double>::quiet_NaN();
      return s;
    };
  });
  Result<agents::docker::Report> r = agent->buildReport(Context::background());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->Host.CPUUsagePercent, 0);
  EXPECT_TRUE(agents::docker::EncodeReport(*r).ok());
}

TEST_F(Cycle, FailuresStopBeforeSending) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo);
  auto agent = build(engine, {}, [](agentEnvironment& env) {
    env.collectHostMetrics = [](const Context&) -> Result<hostmetrics::Snapshot> {
      return Error::New("no proc");
    };
  });
  EXPECT_EQ(agent->collectOnce(Context::background()).text(), "collect host metrics: no proc");

  // The engine stops answering.
  engine.handle("GET", "/info", [](const RecordedRequest&) {
    FakeReply r;
    r.closeConnection = true;
    return r;
  });
  Error err = agent->collectOnce(Context::background());
  EXPECT_EQ(err.text().rfind("failed to query docker info: ", 0), 0u) << err.text();
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(Cycle, RunEndsWithoutErrorOnStopInFirstReply) {
  server_.route("POST", "/api/agents/docker/report", [](const RecordedRequest&) {
    return FakeReply::json(200, R"({"commands":[{"id":"c1","type":"stop"}]})");
  });
  FakeEngine engine(FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo);
  auto agent = build(engine, [](Config& c) { c.Interval = 1h; });
  EXPECT_TRUE(agent->Run(Context::background()).ok());
  EXPECT_EQ(server_.requestCount(), 2u);  // the report and the acknowledgement
}

TEST_F(Cycle, RunReportsEveryTickAndReturnsContextError) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo);
  server_.setDefaultReply(FakeReply::text(503, "busy"));
  auto agent = build(engine, [](Config& c) { c.Interval = 20ms; });
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    server_.waitForRequests(4, 60s);
    ctx.cancel();
  });
  Error err = agent->Run(ctx);
  canceller.join();
  EXPECT_TRUE(err.sameAs(Canceled())) << err.text();
  EXPECT_EQ(logs_.find("Failed to send initial report").size(), 1u);
  EXPECT_GE(logs_.find("Failed to send docker report").size(), 2u);
}

TEST_F(Cycle, RunPausesUntilRetryAfterThenGoesOn) {
  std::mutex mu;
  std::vector<Context::Clock::time_point> arrivals;
  server_.route("POST", "/api/agents/docker/report", [&](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    arrivals.push_back(Context::Clock::now());
    FakeReply r = FakeReply::text(arrivals.size() == 1 ? 503 : 200, "");
    if (arrivals.size() == 1) r.headers.push_back({"Retry-After", "1"});
    return r;
  });
  FakeEngine engine(FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo);
  auto agent = build(engine, [](Config& c) { c.Interval = 20ms; });
  Context ctx = Context::background().withCancel();
  // The handler records an arrival after the server has counted the request: wait for it.
  std::thread canceller([&] {
    testing::eventually([&] {
      std::lock_guard<std::mutex> lock(mu);
      return arrivals.size() >= 3;
    });
    ctx.cancel();
  });
  Error err = agent->Run(ctx);
  canceller.join();
  EXPECT_TRUE(err.sameAs(Canceled())) << err.text();
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(arrivals.size(), 3u);
  EXPECT_GE(arrivals[1] - arrivals[0], 1s) << "a tick inside the pause was sent";
  EXPECT_TRUE(logs_.find("Failed to send initial report").empty());
  auto paused = logs_.find("Server asked to retry later; reports paused");
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0]["level"], "warn");
  EXPECT_EQ(paused[0]["retryAfterSeconds"], 1);
  EXPECT_TRUE(paused[0]["nextReport"].is_string());
  EXPECT_NE(paused[0]["error"].get<std::string>().find("503 Service Unavailable"),
            std::string::npos);
}

}  // namespace
}  // namespace movra::dockeragent
