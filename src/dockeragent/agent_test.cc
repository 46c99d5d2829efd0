/*
 * Builds agents through newAgent against fake engines and checks what comes out: the detected
 * runtime, the normalised configuration, targets with their HTTP clients, the identity, and the
 * exact error texts. The fixture turns a candidate list into the environment's runtimeCandidates
 * seam, so a test decides which sockets are tried and in which order. A temporary root stands in
 * for the host's files, and a log capture receives what the agent writes while it is being
 * constructed.
 */
#include <gtest/gtest.h>

#include "dockeragent/agent_test_support.h"
#include "dockeragent/runtime_internal.h"

namespace movra::dockeragent {
namespace {

using testing::FakeEngine;
using testsupport::kDockerInfo;
using testsupport::kPodmanInfo;
using testsupport::LogCapture;

class NewAgent : public ::testing::Test {
 protected:
  // The list is captured by value, since the lambda moves into the environment and may run after
  // this parameter is gone. It ignores the requested kind, so rejecting an engine of the wrong
  // runtime is left to the agent. The empty engine host does not matter: the candidates built from
  // it are replaced here.
  Result<std::unique_ptr<Agent>> make(Config cfg, std::vector<runtimeCandidate> candidates) {
    agentEnvironment env = testsupport::testEnvironment("", root_.path());
    env.runtimeCandidates = [candidates](const RuntimeKind&) { return candidates; };
    return newAgent(std::move(cfg), std::move(env));
  }
  // The URL ends in a slash on purpose; the Podman test expects the target without it.
  Config config() { return testsupport::testConfig("https://movra.example/", logs_); }

  testing::TempDir root_;
  LogCapture logs_;
};

TEST_F(NewAgent, DockerEngine) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm, kDockerInfo);
  root_.write("etc/machine-id", "mid-1\n");
  Config cfg = config();
  // With no collection chosen, newAgent is expected to switch on all three, which the checks below
  // confirm.
  cfg.IncludeContainers = cfg.IncludeServices = cfg.IncludeTasks = false;
  // The insecure target comes first and carries a trailing slash, so its order, its flag and its
  // normalised URL can each be told from the second target's.
  cfg.Targets = {{"https://b.example/", "t2", true}, {"https://a.example", "t1", false}};
  auto a = make(cfg, {{engine.host(), "test engine", false}});
  ASSERT_TRUE(a.ok()) << a.error().text();
  Agent& agent = **a;
  EXPECT_EQ(agent.runtime(), "docker");
  EXPECT_EQ(agent.config().Runtime, "docker");
  // True although kDockerInfo gives the swarm state as inactive: support does not depend on the
  // engine having joined a swarm.
  EXPECT_TRUE(agent.supportsSwarm());
  EXPECT_EQ(agent.runtimeVer(), "20.10.24");
  EXPECT_EQ(agent.daemonHost(), engine.host());
  EXPECT_EQ(agent.identity().machineID(), "mid-1");
  EXPECT_EQ(agent.identity().hostName(), "test-host");
  EXPECT_EQ(agent.identity().hostID(), "mid-1");  // the engine's ID joins at the first cycle
  EXPECT_EQ(agent.identity().cpuCount(), 4);
  EXPECT_TRUE(agent.config().IncludeContainers && agent.config().IncludeServices &&
              agent.config().IncludeTasks);
  // The first given target is primary, and the single-server fields follow it.
  EXPECT_EQ(agent.primaryTarget(), (TargetConfig{"https://b.example", "t2", true}));
  EXPECT_EQ(agent.config().MovraURL, "https://b.example");
  EXPECT_TRUE(agent.config().InsecureSkipVerify);
  // Clients are keyed by InsecureSkipVerify, so two targets with different flags need two clients,
  // and a target is matched to its client by that flag.
  ASSERT_EQ(agent.httpClients().size(), 2u);
  EXPECT_EQ(agent.httpClientFor(agent.targets().list()[0]), agent.httpClients().at(true));
  EXPECT_EQ(agent.httpClientFor(agent.targets().list()[1]), agent.httpClients().at(false));

  std::vector<nlohmann::json> info = logs_.find("Connected to container runtime");
  ASSERT_EQ(info.size(), 2u);  // debug from the connection, info from construction
  EXPECT_EQ(info[0]["level"], "debug");
  EXPECT_EQ(info[0]["host"], engine.host());
  EXPECT_EQ(info[1]["level"], "info");
  EXPECT_EQ(info[1]["component"], "movra-docker-agent");
  EXPECT_EQ(info[1]["runtime"], "docker");
  EXPECT_EQ(info[1]["daemon_host"], engine.host());
  EXPECT_EQ(info[1]["version"], "20.10.24");
}

TEST_F(NewAgent, PodmanToldByHeadersSwitchesSwarmOff) {
  FakeEngine engine(FakeEngine::kPodman, kPodmanInfo);  // socket path without "podman"
  auto a = make(config(), {{engine.host(), "test engine", false}});
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ((*a)->runtime(), "podman");
  EXPECT_FALSE((*a)->supportsSwarm());
  // The configuration asked for containers, services and tasks; Podman loses the last two and
  // keeps the first.
  EXPECT_TRUE((*a)->config().IncludeContainers);
  EXPECT_FALSE((*a)->config().IncludeServices);
  EXPECT_FALSE((*a)->config().IncludeTasks);
  EXPECT_EQ(logs_.find("Podman runtime detected; disabling Swarm service collection").size(), 1u);
  EXPECT_EQ(logs_.find("Podman runtime detected; disabling Swarm task collection").size(), 1u);
  // No targets given but a single server: the verifying client only.
  EXPECT_EQ((*a)->httpClients().size(), 1u);
  EXPECT_EQ((*a)->targets().list(),
            (std::vector<TargetConfig>{{"https://movra.example", "secret-token", false}}));
}

TEST_F(NewAgent, PreferenceRejectsEngineAndEveryAttemptIsListed) {
  FakeEngine podman(FakeEngine::kPodman, kPodmanInfo);
  FakeEngine docker(FakeEngine::kDockerNoSwarm, kDockerInfo);
  Config cfg = config();
  // Blanks and capitals in the preference must not matter. The first candidate has no listener and
  // the second is the wrong runtime, so the third has to win.
  cfg.Runtime = " Docker ";
  auto a = make(cfg, {{"unix://" + root_.path() + "/dead.sock", "dead", false},
                      {podman.host(), "podman one", false},
                      {docker.host(), "docker one", false}});
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ((*a)->daemonHost(), docker.host());

  cfg.Runtime = "docker";
  auto b = make(cfg, {{"unix://" + root_.path() + "/dead.sock", "dead", false},
                      {podman.host(), "podman one", false}});
  ASSERT_FALSE(b.ok());
  const std::string& text = b.error().text();
  // rfind from position 0 is a prefix test. The text after "dead: " is the connection's own error,
  // so just the parts around it are pinned.
  EXPECT_EQ(text.rfind("failed to connect to container runtime: dead: ", 0), 0u) << text;
  EXPECT_NE(text.find("; podman one: detected podman runtime"), std::string::npos) << text;
  const std::string last = "; podman one: detected podman runtime";
  // The rejected engine's reason must end the message: attempts are listed in the order they were
  // tried.
  EXPECT_EQ(text.substr(text.size() - last.size()), last);

  // With nothing to try there is no attempt to list, so the message comes without the "failed to
  // connect" prefix.
  EXPECT_EQ(make(cfg, {}).error().text(), "no container runtime endpoints to try");
}

// The candidate list is empty, which alone would give "no container runtime endpoints to try".
// Seeing the validation text instead proves that the configuration was checked first.
TEST_F(NewAgent, ValidationErrorsComeBeforeTheEngine) {
  struct Case {
    std::function<void(Config&)> edit;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {[](Config& c) { c.APIToken = " "; }, "at least one Movra target is required"},
           {[](Config& c) {
              c.Targets = {{"", "tok", false}};
            },
            "movra target URL is required"},
           {[](Config& c) { c.ContainerStates = {"sleeping"}; },
            "unsupported container state \"sleeping\""},
           {[](Config& c) { c.SwarmScope = "world"; },
            "invalid swarm scope \"world\": must be node, cluster, or auto"},
           {[](Config& c) { c.Runtime = "containerd"; },
            "unsupported runtime \"containerd\": must be auto, docker, or podman"},
       }) {
    // A fresh valid configuration per case, so one edit is the sole reason for the error.
    Config cfg = config();
    c.edit(cfg);
    EXPECT_EQ(make(cfg, {}).error().text(), c.want);
  }
}

TEST_F(NewAgent, StateFiltersAndScope) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm, kDockerInfo);
  Config cfg = config();
  // "Stopped" is an alias of "exited" and merges with the one given: three inputs become two
  // filters, in sorted order.
  cfg.ContainerStates = {"Stopped", "running", "exited"};
  cfg.SwarmScope = " AUTO";
  auto a = make(cfg, {{engine.host(), "e", false}});
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ((*a)->stateFilters(), (std::vector<std::string>{"exited", "running"}));
  EXPECT_EQ((*a)->allowedStates(), (std::set<std::string>{"exited", "running"}));
  EXPECT_EQ((*a)->config().SwarmScope, "auto");
  EXPECT_EQ((*a)->identity().machineID(), "");  // no machine-id under the root
}

}  // namespace
}  // namespace movra::dockeragent
