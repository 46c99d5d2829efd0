#include <gtest/gtest.h>

#include <filesystem>

#include "base/strings.h"
#include "dockeragent/agent_test_support.h"
#include "dockeragent/commands_internal.h"
#include "testing/eventually.h"

namespace movra::dockeragent {
namespace {

using testing::FakeEngine;
using testsupport::FakeSystemctl;
using testsupport::LogCapture;

TEST(Systemctl, OutcomesByStatusAndOutput) {
  FakeSystemctl fake;
  const Context ctx = Context::background();
  struct Case {
    std::string status, output, verb, want;  // want "" = success
  };
  const std::string accessDisable =
      "systemctl disable svc: access denied. Run 'sudo systemctl disable --now svc' or rerun the "
      "installer with sudo so it can install the polkit rule (systemctl output: Failed to "
      "disable unit: Access denied)";
  for (const Case& c : std::vector<Case>{
           {"0", "Removed /etc/systemd/x.", "disable", ""},
           {"5", "", "stop", ""},
           {"1", "Unit svc.service could not be found.", "stop", ""},
           {"1", "unit is NOT-FOUND", "disable", ""},
           {"1", "Failed to disable unit: Access denied\n", "disable", accessDisable},
           {"4", "Permission denied", "stop",
            "systemctl stop svc: access denied. Run 'sudo systemctl stop svc' or rerun the "
            "installer with sudo so it can install the polkit rule (systemctl output: "
            "Permission denied)"},
           {"3", " boom \n", "stop", "systemctl stop svc: exit status 3 (boom)"},
           {"kill", "", "disable", "systemctl disable svc: signal: killed ()"},
       }) {
    fake.set(c.status, c.output);
    Error err = c.verb == "disable" ? disableSystemdService(ctx, fake.runner(), "svc")
                                    : stopSystemdService(ctx, fake.runner(), "svc");
    EXPECT_EQ(err.text(), c.want) << c.status << " " << c.output;
  }
  EXPECT_NE(fake.calls().find("disable svc\nstop svc\n"), std::string::npos) << fake.calls();

  fake.remove();  // no systemd: nothing to do
  EXPECT_TRUE(disableSystemdService(ctx, fake.runner(), "svc").ok());
}

TEST(RunOnPath, FindsRunsAndCombinesOutput) {
  const Context ctx = Context::background();
  Result<commandRun> run = runOnPath(ctx, "sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_TRUE(run->found);
  EXPECT_EQ(run->result.exitStatus, 3);
  EXPECT_EQ(run->result.output, "out\nerr\n");

  run = runOnPath(ctx, "movra-no-such-program", {});
  ASSERT_TRUE(run.ok()) << run.error().text();
  EXPECT_FALSE(run->found);
}

TEST(RemoveFileIfExists, MissingIsFine) {
  testing::TempDir dir;
  std::string p = dir.write("f", "x");
  EXPECT_TRUE(removeFileIfExists(p).ok());
  EXPECT_FALSE(std::filesystem::exists(p));
  EXPECT_TRUE(removeFileIfExists(p).ok());
  dir.write("d/inner", "x");
  // std::remove also deletes empty directories, so the directory needs a file inside to make the
  // call fail with something other than ENOENT.
  EXPECT_FALSE(removeFileIfExists(dir.path() + "/d").ok());  // a non-empty directory
}

class StopCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = root_.write("boot/config/go.d/movra-docker-agent.sh", "#!/bin/sh\n");
    logFile_ = root_.write("var/log/movra-docker-agent.log", "log\n");
    setAckReply(testing::FakeReply::text(204, ""));
    build();
  }
  void build(std::function<void(agentEnvironment&)> edit = {},
             std::function<void(Config&)> editConfig = {}) {
    agent_.reset();
    agentEnvironment env = testsupport::testEnvironment(engine_.host(), root_.path());
    env.commands = systemctl_.runner();
    if (edit) edit(env);
    Config cfg = testsupport::testConfig(server_.url(), logs_);
    cfg.AgentID = "host-1";  // the host identifier until a cycle
    if (editConfig) editConfig(cfg);
    auto a = newAgent(cfg, std::move(env));
    ASSERT_TRUE(a.ok()) << a.error().text();
    agent_ = std::move(*a);
  }
  Error handle(const std::string& type, const std::string& id = "cmd-1") {
    agents::docker::Command c;
    c.ID = id;
    c.Type = type;
    return agent_->handleCommand(Context::background(), agent_->primaryTarget(), c);
  }
  // Replacing the route swaps the reply under the server's lock, which its handler threads take.
  void setAckReply(testing::FakeReply reply) {
    server_.route("POST", "/api/agents/docker/commands/.*/ack",
                  [reply = std::move(reply)](const testing::RecordedRequest&) { return reply; });
  }
  bool filesRemain() const {
    return std::filesystem::exists(script_) && std::filesystem::exists(logFile_);
  }
  nlohmann::json ackBody(size_t i = 0) const {
    return nlohmann::json::parse(server_.requests().at(i).body);
  }

  FakeSystemctl systemctl_;
  FakeEngine engine_{FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo};
  testing::TempDir root_;
  testing::FakeHttpServer server_;
  LogCapture logs_;
  // Declared after the fakes and therefore destroyed before them: a background stop still pending
  // is joined while systemctl, server and log capture exist.
  std::unique_ptr<Agent> agent_;
  std::string script_, logFile_;
};

TEST_F(StopCommand, AcknowledgedStopsAndStopsServiceLater) {
  Error err = handle("STOP", "id/../x");
  EXPECT_TRUE(err.sameAs(ErrStopRequested())) << err.text();
  EXPECT_FALSE(std::filesystem::exists(script_));
  EXPECT_FALSE(std::filesystem::exists(logFile_));

  ASSERT_EQ(server_.requestCount(), 1u);
  const testing::RecordedRequest r = server_.requests()[0];
  EXPECT_EQ(r.target, "/api/agents/docker/commands/id%2F..%2Fx/ack");  // stays one segment
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("X-API-Token"), "secret-token");
  EXPECT_EQ(r.header("Authorization"), "Bearer secret-token");
  EXPECT_EQ(r.header("User-Agent"), "movra-docker-agent/dev");
  EXPECT_EQ(r.body, R"({"hostId":"host-1","status":"completed","message":"Agent shutting down"})");
  EXPECT_EQ(logs_.find("Stop command acknowledged; terminating agent").size(), 1u);

  EXPECT_TRUE(agent_->Close().ok());  // joins the delayed stop
  EXPECT_EQ(systemctl_.calls(), "disable movra-docker-agent\nstop movra-docker-agent\n");
}

// A failed disable returns from disableSelf before any file is removed, so both files remain. The
// handler still returns success, because an error would not mean "keep running" to its caller.
TEST_F(StopCommand, DisableFailureIsReportedAndAgentKeepsRunning) {
  systemctl_.set("1", "Failed to disable unit: Access denied");
  EXPECT_TRUE(handle("stop").ok());
  EXPECT_TRUE(filesRemain());
  ASSERT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(ackBody()["status"], "failed");
  EXPECT_NE(ackBody()["message"].get<std::string>().find("access denied. Run 'sudo systemctl"),
            std::string::npos);
  EXPECT_EQ(logs_.find("Failed to disable movra-docker-agent service").size(), 1u);
}

TEST_F(StopCommand, RefusedAcknowledgementKeepsRunningDisabled) {
  setAckReply(testing::FakeReply::text(409, " conflict\n"));
  Error err = handle("Stop");
  EXPECT_EQ(err.text(), "send stop acknowledgement: movra responded 409 Conflict: conflict");
  EXPECT_FALSE(isError(err, ErrStopRequested()));
  EXPECT_FALSE(std::filesystem::exists(script_));
  EXPECT_TRUE(agent_->Close().ok());
  EXPECT_EQ(systemctl_.calls(), "disable movra-docker-agent\n");  // no delayed stop
}

TEST_F(StopCommand, WithoutHostIDStillDisablesButCannotAcknowledge) {
  systemctl_.remove();
  // Nothing to identify the host by: no agent ID, machine ID or host name.
  build([](agentEnvironment& env) { env.hostname = [] { return std::string(); }; },
        [](Config& cfg) { cfg.AgentID = cfg.HostnameOverride = ""; });
  ASSERT_TRUE(agent_->identity().hostID().empty());
  EXPECT_EQ(handle("stop").text(),
            "send stop acknowledgement: host identifier unavailable; cannot acknowledge command");
  EXPECT_FALSE(std::filesystem::exists(script_));
  EXPECT_EQ(server_.requestCount(), 0u);
}

// An unknown type yields success and no acknowledgement, so the server is not told that it was
// ignored.
TEST_F(StopCommand, UnsupportedCommandIsOnlyLogged) {
  EXPECT_TRUE(handle("restart").ok());
  std::vector<nlohmann::json> w = logs_.find("Received unsupported control command");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["command"], "restart");
  EXPECT_EQ(w[0]["level"], "warn");
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_TRUE(filesRemain());

  // A server's megabyte command type is quoted short.
  EXPECT_TRUE(handle(std::string(1 << 20, 'r')).ok());
  w = logs_.find("Received unsupported control command");
  // The capture still holds the first warning, so the long type is the second entry.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1]["command"], clipText(std::string(1 << 20, 'r')));
}

// `systemctl stop` of our own unit returns only once this process has exited; the signal that
// the stop brings ends the module's context, and that must free the process to exit.
TEST_F(StopCommand, PendingServiceStopDoesNotHoldUpTheExit) {
  systemctl_.set("hang-on-stop", "");
  server_.route("POST", "/api/agents/docker/report", [](const testing::RecordedRequest&) {
    return testing::FakeReply::json(200, R"({"commands":[{"id":"c1","type":"stop"}]})");
  });
  Context moduleCtx = Context::background().withCancel();
  EXPECT_TRUE(agent_->Run(moduleCtx).ok());
  // The delayed stop is running systemctl now, or soon: the signal arrives meanwhile.
  ASSERT_TRUE(testing::eventually([&] {
    return systemctl_.calls().find("stop movra-docker-agent") != std::string::npos;
  })) << "the delayed stop never ran systemctl stop; calls:\n"
      << systemctl_.calls();
  moduleCtx.cancel();
  agent_.reset();  // joins the delayed stop
  EXPECT_EQ(systemctl_.calls().find("finished"), std::string::npos) << systemctl_.calls();
  // The signal cutting our own stop short is that stop working.
  EXPECT_TRUE(logs_.find("Failed to stop systemd service, agent will exit normally").empty());
}

// systemd's stop of our unit sends SIGTERM to systemctl and to this process at once; systemctl
// may be gone before the signal reaches the module's context. Still the stop working.
TEST_F(StopCommand, SystemctlEndedByTheStopSignalIsNoWarning) {
  systemctl_.set("term-on-stop", "");
  // The cancel below ends the wait.
  build([](agentEnvironment& env) { env.stopSignalGrace = std::chrono::minutes(5); });
  server_.route("POST", "/api/agents/docker/report", [](const testing::RecordedRequest&) {
    return testing::FakeReply::json(200, R"({"commands":[{"id":"c1","type":"stop"}]})");
  });
  Context moduleCtx = Context::background().withCancel();
  EXPECT_TRUE(agent_->Run(moduleCtx).ok());
  ASSERT_TRUE(testing::eventually([&] {
    return systemctl_.calls().find("stop movra-docker-agent") != std::string::npos;
  })) << "the delayed stop never ran systemctl stop; calls:\n"
      << systemctl_.calls();
  moduleCtx.cancel();
  agent_.reset();  // joins the delayed stop
  EXPECT_TRUE(logs_.find("Failed to stop systemd service, agent will exit normally").empty());
  EXPECT_EQ(logs_.find("Service stop under way, agent is exiting").size(), 1u);
}

TEST_F(StopCommand, FailedServiceStopIsAWarning) {
  systemctl_.set("fail-on-stop", "");
  EXPECT_TRUE(handle("stop").sameAs(ErrStopRequested()));
  EXPECT_TRUE(agent_->Close().ok());  // joins the delayed stop
  std::vector<nlohmann::json> w =
      logs_.find("Failed to stop systemd service, agent will exit normally");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["level"], "warn");
  EXPECT_EQ(w[0]["error"], "systemctl stop movra-docker-agent: exit status 1 ()");
}

}  // namespace
}  // namespace movra::dockeragent
