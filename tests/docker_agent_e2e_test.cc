// The built agent with the container module on, as a process, against the real Docker (20.10,
// 28.5) and Podman (4.3, 5.8) engines of scripts/testbed and the local movra-receiver: the log
// lines, the reports (compared with the engines' own answers), the headers, the command
// acknowledgements, the calls of a fake systemctl, and the exit status.
//
//   scripts/testbed up /tmp/tb && set -a && . /tmp/tb/env && set +a &&
//   ctest -R EndToEnd
//   (or movra_process_tests --gtest_filter='*DockerAgentEndToEnd*:*EngineEndToEnd*')
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/subprocess.h"
#include "tests/process_util.h"

namespace movra::processtest {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* kToken = "e2e-token-3f9a";
constexpr const char* kUserAgent = "movra-docker-agent/dev";
constexpr const char* kComponent = "movra-docker-agent";
constexpr const char* kDockerReportPath = "/api/agents/docker/report";
constexpr const char* kHostReportPath = "/api/agents/host/report";

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string socketPath(const std::string& host) {
  const std::string prefix = "unix://";
  return host.rfind(prefix, 0) == 0 ? host.substr(prefix.size()) : host;
}

// The engine's own answer to a GET, through curl on the engine's socket (not the module's
// client).
json engineGet(const std::string& host, const std::string& path) {
  Result<CommandResult> r = runCommand(Context::background(), "curl",
                                       {"-sS", "--fail", "--max-time", "30", "--unix-socket",
                                        socketPath(host), "http://engine" + path});
  if (!r.ok() || !r->success()) {
    ADD_FAILURE() << "curl " << path << ": " << (r.ok() ? describeExit(*r) : r.error().text());
    return json();
  }
  return json::parse(r->output, nullptr, false);
}

bool engineAnswers(const std::string& socket) {
  Result<CommandResult> r =
      runCommand(Context::background(), "curl",
                 {"-s", "--max-time", "2", "--unix-socket", socket, "http://engine/_ping"});
  return r.ok() && r->success() && r->output == "OK";
}

// What the agent must report as the machine identifier: the first readable file, trimmed.
std::optional<std::string> machineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (access(path, R_OK) == 0) return trimSpace(readFile(path));
  }
  return std::nullopt;
}

// A Unix socket file that nobody listens on: connecting to it is refused.
bool makeDeadSocket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return false;
  }
  path.copy(addr.sun_path, path.size());
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string hostName() {
  char buf[256] = {};
  return gethostname(buf, sizeof buf - 1) == 0 ? buf : "";
}

// movra-receiver on a free port, logging every request as a JSON line.
class Receiver {
 public:
  Receiver(const TempDir& dir, const std::vector<std::string>& options)
      : log_(dir.file("requests.jsonl")), proc_(MOVRA_RECEIVER_BIN, args(options), {}) {
    if (!proc_.waitForStdout("listening on http://", 30s)) return;
    std::smatch m;
    std::string out = proc_.out();
    if (std::regex_search(out, m, std::regex(R"(listening on (http://\S+))"))) url_ = m[1];
  }
  ~Receiver() {
    proc_.signal(SIGTERM);
    if (!proc_.waitExit(10s)) proc_.signal(SIGKILL);
  }

  const std::string& url() const { return url_; }
  std::string dump() const { return proc_.dump(); }

  // The logged requests whose path starts with prefix, in arrival order.
  std::vector<json> requests(const std::string& prefix) const {
    std::vector<json> found;
    for (json& j : jsonLines(readFile(log_))) {
      if (j.value("path", "").rfind(prefix, 0) == 0) found.push_back(std::move(j));
    }
    return found;
  }
  size_t count(const std::string& prefix) const { return requests(prefix).size(); }

 private:
  std::vector<std::string> args(const std::vector<std::string>& options) const {
    std::vector<std::string> a = {"--port", "0", "--token", kToken, "--log", log_};
    a.insert(a.end(), options.begin(), options.end());
    return a;
  }

  std::string log_;
  Process proc_;
  std::string url_;
};

// A systemctl on PATH that records "<unix time> <arguments>" per call and exits with status.
std::string installFakeSystemctl(const TempDir& dir, int status) {
  const std::string log = dir.file("systemctl.log");
  writeFile(dir.file("systemctl"),
            "#!/bin/sh\nprintf '%s %s\\n' \"$(date +%s.%N)\" \"$*\" >>'" + log + "'\nexit " +
                std::to_string(status) + "\n",
            0755);
  return log;
}

struct SystemctlCall {
  double time = 0;
  std::string args;
};
std::vector<SystemctlCall> systemctlCalls(const std::string& log) {
  std::vector<SystemctlCall> calls;
  for (const std::string& line : split(readFile(log), "\n")) {
    size_t sp = line.find(' ');
    if (sp == std::string::npos) continue;
    calls.push_back({std::atof(line.substr(0, sp).c_str()), line.substr(sp + 1)});
  }
  return calls;
}

// The agent with the container module on, reporting to the receiver every interval.
std::unique_ptr<Process> startAgent(const TempDir& dir, const Receiver& receiver, Env engines,
                                    bool hostModule = false, const std::string& interval = "1s") {
  engines["MOVRA_TOKEN"] = kToken;
  engines["MOVRA_URL"] = receiver.url();
  engines["PATH"] = dir.path() + ":/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> args = {"-enable-docker", "-interval", interval, "-log-level", "debug"};
  if (!hostModule) args.push_back("-enable-host=false");
  return std::make_unique<Process>(MOVRA_AGENT_BIN, args, engines);
}

// The values of a logged request's header, looked up without regard to letter case; every
// spelling found is returned so that a duplicate shows.
std::vector<std::string> headerValues(const json& request, const std::string& name) {
  std::vector<std::string> values;
  for (const auto& item : request["headers"].items()) {
    if (equalFold(item.key(), name)) values.push_back(item.value().get<std::string>());
  }
  return values;
}

void expectServerHeaders(const json& request) {
  const std::pair<std::string, std::string> want[] = {
      {"Content-Type", "application/json"},
      {"Authorization", std::string("Bearer ") + kToken},
      {"X-API-Token", kToken},
      {"User-Agent", kUserAgent},
  };
  for (const auto& [name, value] : want) {
    EXPECT_EQ(headerValues(request, name), std::vector<std::string>{value})
        << name << " of " << request.value("path", "");
  }
}

json body(const json& request) { return json::parse(request.value("body", ""), nullptr, false); }

// The host section against the engine's /info and the machine.
void expectHostSection(const json& host, const json& info, const std::string& runtime) {
  SCOPED_TRACE(host.dump());
  EXPECT_EQ(host.value("hostname", "?"), hostName());
  EXPECT_EQ(host.value("name", ""), info.value("Name", ""));
  if (std::optional<std::string> id = machineID(); id && !id->empty()) {
    EXPECT_EQ(host.value("machineId", ""), *id);
  } else {
    EXPECT_FALSE(host.contains("machineId"));
  }
  EXPECT_EQ(host.value("os", ""), info.value("OperatingSystem", ""));
  EXPECT_EQ(host.value("runtime", ""), runtime);
  EXPECT_EQ(host.value("runtimeVersion", ""), info.value("ServerVersion", ""));
  EXPECT_EQ(host.value("kernelVersion", ""), info.value("KernelVersion", ""));
  EXPECT_EQ(host.value("architecture", ""), info.value("Architecture", ""));
  EXPECT_EQ(host.value("dockerVersion", ""), info.value("ServerVersion", ""));
  EXPECT_EQ(host.value("totalCpu", int64_t{0}), info.value("NCPU", int64_t{-1}));
  EXPECT_EQ(host.value("totalMemoryBytes", int64_t{0}), info.value("MemTotal", int64_t{-1}));
  // The agent read its uptime before we read ours.
  double uptime = std::atof(readFile("/proc/uptime").c_str());
  EXPECT_GT(host.value("uptimeSeconds", int64_t{0}), 0);
  EXPECT_LE(host.value("uptimeSeconds", int64_t{0}), static_cast<int64_t>(uptime) + 1);
  double cpu = host.value("cpuUsagePercent", 0.0);
  EXPECT_TRUE(cpu >= 0 && cpu <= 100) << cpu;
  EXPECT_TRUE(host.contains("memory") && host["memory"].is_object());

  const json& swarm = info.contains("Swarm") ? info["Swarm"] : json::object();
  if (runtime == "podman") {
    EXPECT_FALSE(host.contains("swarm"));
    return;
  }
  ASSERT_TRUE(host.contains("swarm"));
  const json& s = host["swarm"];
  bool control = swarm.value("ControlAvailable", false);
  EXPECT_EQ(s.value("nodeId", ""), swarm.value("NodeID", ""));
  EXPECT_EQ(s.value("nodeRole", ""), control ? "manager" : "worker");
  EXPECT_EQ(s.value("localState", ""), swarm.value("LocalNodeState", ""));
  EXPECT_EQ(s.value("controlAvailable", false), control);
  json cluster =
      swarm.contains("Cluster") && swarm["Cluster"].is_object() ? swarm["Cluster"] : json::object();
  EXPECT_EQ(s.value("clusterId", ""), cluster.value("ID", ""));
  EXPECT_EQ(s.value("clusterName", ""),
            cluster.contains("Spec") ? cluster["Spec"].value("Name", "") : "");
  EXPECT_EQ(s.value("scope", ""), "node");
}

// Containers: the engine's full list, in its order, with names and states.
void expectContainers(const json& report, const json& engineList) {
  ASSERT_TRUE(report.contains("containers") && report["containers"].is_array()) << report;
  ASSERT_TRUE(engineList.is_array());
  std::vector<std::string> got, want;
  for (const json& c : report["containers"]) {
    got.push_back(c.value("id", "") + " " + c.value("name", "") + " " + c.value("state", ""));
  }
  for (const json& c : engineList) {
    std::string name = c["Names"].empty() ? "" : c["Names"][0].get<std::string>();
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    want.push_back(c.value("Id", "") + " " + name + " " + c.value("State", ""));
  }
  EXPECT_EQ(got, want);
}

// Waits for at least n container-host reports.
std::vector<json> waitForReports(const Receiver& receiver, const Process& agent, size_t n) {
  bool ok = eventually([&] { return receiver.count(kDockerReportPath) >= n; });
  EXPECT_TRUE(ok) << "fewer than " << n << " reports\n" << agent.dump();
  return receiver.requests(kDockerReportPath);
}

void expectStoppedCleanly(Process& agent) {
  agent.signal(SIGTERM);
  std::optional<int> status = agent.waitExit();
  EXPECT_EQ(status, 0) << agent.dump();
  std::vector<json> lines = jsonLines(agent.out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().value("message", ""), "Movra Unified Agent stopped") << agent.dump();
}

#define SKIP_WITHOUT_DOCKER()                                                            \
  if (dockerHost.empty())                                                                \
  GTEST_SKIP() << "MOVRA_TEST_DOCKER_HOST is not set: no Docker engine of the test bed " \
                  "(run scripts/testbed up <dir> and source <dir>/env)"

class DockerAgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    dockerHost = env("MOVRA_TEST_DOCKER_HOST");
    ASSERT_FALSE(dir.path().empty());
    systemctlLog = installFakeSystemctl(dir, 0);
  }

  std::string dockerHost;
  TempDir dir;
  std::string systemctlLog;
};

// The test bed's engines of one kind: the name shown in the test's name and the prefix of its
// variables in <dir>/env.
struct Engine {
  const char* name;
  const char* prefix;
};
// Shown in the test's parameter line instead of the struct's bytes.
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }
std::string engineName(const ::testing::TestParamInfo<Engine>& p) { return p.param.name; }

class DockerAgentEngineEndToEnd : public DockerAgentEndToEnd,
                                  public ::testing::WithParamInterface<Engine> {
 protected:
  // One of the engine's variables, e.g. var("HOST") for MOVRA_TEST_DOCKER28_HOST.
  std::string var(const std::string& suffix) const {
    return env((std::string(GetParam().prefix) + suffix).c_str());
  }
};
class DockerEngineEndToEnd : public DockerAgentEngineEndToEnd {};
class PodmanEngineEndToEnd : public DockerAgentEngineEndToEnd {};

TEST_P(DockerEngineEndToEnd, ReportsMatchTheEngine) {
  const std::string dockerHost = var("HOST");
  if (dockerHost.empty()) {
    GTEST_SKIP() << GetParam().prefix << "HOST is not set: no " << GetParam().name
                 << " engine of the test bed (run scripts/testbed up <dir> and source <dir>/env)";
  }
  Receiver receiver(dir, {});
  ASSERT_FALSE(receiver.url().empty()) << receiver.dump();
  auto agent = startAgent(dir, receiver, {{"DOCKER_HOST", dockerHost}});
  std::vector<json> reports = waitForReports(receiver, *agent, 2);
  ASSERT_GE(reports.size(), 2u);
  json info = engineGet(dockerHost, "/info");
  json list = engineGet(dockerHost, "/containers/json?all=1");

  std::vector<json> connected = linesWithMessage(agent->out(), "Connected to container runtime");
  ASSERT_EQ(connected.size(), 2u) << agent->dump();
  expectLine(connected[0], {{"level", "debug"},
                            {"component", kComponent},
                            {"host", dockerHost},
                            {"runtime", "docker"},
                            {"time", nullptr},
                            {"message", "Connected to container runtime"}});
  expectLine(connected[1], {{"level", "info"},
                            {"component", kComponent},
                            {"runtime", "docker"},
                            {"daemon_host", dockerHost},
                            {"version", info.value("ServerVersion", "")},
                            {"time", nullptr},
                            {"message", "Connected to container runtime"}});
  EXPECT_EQ(linesWithMessage(agent->out(), "Docker agent module started").size(), 1u);

  for (const json& request : reports) {
    EXPECT_EQ(request.value("method", ""), "POST");
    expectServerHeaders(request);
  }
  json first = body(reports[0]), last = body(reports.back());
  ASSERT_TRUE(first.is_object() && last.is_object());
  EXPECT_EQ(first["agent"],
            (json{{"id", info.value("ID", "")}, {"version", "dev"}, {"intervalSeconds", 1}}));
  EXPECT_EQ(last["agent"]["id"], first["agent"]["id"]);
  expectHostSection(last["host"], info, "docker");
  expectContainers(last, list);
  EXPECT_TRUE(std::regex_match(last.value("timestamp", ""), std::regex(R"(\d{4}-.*T.*Z)")))
      << last.value("timestamp", "");

  EXPECT_EQ(receiver.count("/api/agents/docker/commands/"), 0u);
  EXPECT_TRUE(systemctlCalls(systemctlLog).empty());
  expectStoppedCleanly(*agent);
}

// Podman through a socket path that names it and through one that does not (told by the
// engine's Libpod header). DOCKER_HOST names a dead socket, so the agent falls through to
// CONTAINER_HOST and never reaches an engine of the machine.
TEST_P(PodmanEngineEndToEnd, PodmanIsDetectedAndKeepsOneAgentID) {
  const std::pair<const char*, const char*> paths[] = {
      {"socket path with the name", "HOST"},
      {"socket path without the name", "PLAIN_HOST"},
  };
  for (const auto& [what, suffix] : paths) {
    SCOPED_TRACE(what);
    std::string podmanHost = var(suffix);
    if (podmanHost.empty()) {
      GTEST_SKIP() << GetParam().prefix << suffix << " is not set: no " << GetParam().name
                   << " service of the test bed";
    }
    if (std::string(suffix) == "PLAIN_HOST") {
      ASSERT_EQ(toLower(podmanHost).find("podman"), std::string::npos) << podmanHost;
    }
    TempDir run;
    ASSERT_FALSE(run.path().empty());
    ASSERT_TRUE(makeDeadSocket(run.file("dead.sock")));
    Receiver receiver(run, {});
    ASSERT_FALSE(receiver.url().empty()) << receiver.dump();
    auto agent = startAgent(
        dir, receiver,
        {{"DOCKER_HOST", "unix://" + run.file("dead.sock")}, {"CONTAINER_HOST", podmanHost}});
    std::vector<json> reports = waitForReports(receiver, *agent, 3);
    ASSERT_GE(reports.size(), 3u);
    json info = engineGet(podmanHost, "/info");
    json list = engineGet(podmanHost, "/containers/json?all=1");

    std::vector<json> connected = linesWithMessage(agent->out(), "Connected to container runtime");
    ASSERT_EQ(connected.size(), 2u) << agent->dump();
    EXPECT_EQ(connected[0].value("host", ""), podmanHost);
    EXPECT_EQ(connected[0].value("runtime", ""), "podman");
    EXPECT_EQ(connected[1].value("runtime", ""), "podman");
    EXPECT_EQ(connected[1].value("daemon_host", ""), podmanHost);
    EXPECT_EQ(connected[1].value("version", ""), info.value("ServerVersion", ""));
    for (const char* warning : {"Podman runtime detected; disabling Swarm service collection",
                                "Podman runtime detected; disabling Swarm task collection"}) {
      std::vector<json> lines = linesWithMessage(agent->out(), warning);
      ASSERT_EQ(lines.size(), 1u) << warning << "\n" << agent->dump();
      expectLine(
          lines[0],
          {{"level", "warn"}, {"component", kComponent}, {"time", nullptr}, {"message", warning}});
    }

    // The engine's ID changes with every /info on Podman: the machine's identity is used.
    std::optional<std::string> machine = machineID();
    std::string wantID = machine && !machine->empty() ? *machine : hostName();
    for (const json& request : reports) {
      expectServerHeaders(request);
      json report = body(request);
      ASSERT_TRUE(report.is_object());
      EXPECT_EQ(report["agent"]["id"], wantID);
      EXPECT_EQ(report["host"].value("runtime", ""), "podman");
      EXPECT_FALSE(report["host"].contains("swarm"));
      EXPECT_FALSE(report.contains("services"));
      EXPECT_FALSE(report.contains("tasks"));
    }
    // Detected again at every cycle, from the same evidence: the kind never flips.
    EXPECT_TRUE(linesWithMessage(agent->out(), "Detected container runtime change").empty())
        << agent->dump();
    json last = body(reports.back());
    expectHostSection(last["host"], info, "podman");
    expectContainers(last, list);
    expectStoppedCleanly(*agent);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, DockerEngineEndToEnd,
                         ::testing::Values(Engine{"Docker", "MOVRA_TEST_DOCKER_"},
                                           Engine{"Docker28", "MOVRA_TEST_DOCKER28_"}),
                         engineName);
INSTANTIATE_TEST_SUITE_P(Engines, PodmanEngineEndToEnd,
                         ::testing::Values(Engine{"Podman", "MOVRA_TEST_PODMAN_"},
                                           Engine{"Podman5", "MOVRA_TEST_PODMAN5_"}),
                         engineName);

// The server stops the container module; systemctl stops nothing, so the host module goes on
// reporting until the process is signalled. A longer interval leaves the host module idle
// between its reports (a collection takes a second), so the signal can land while it waits:
// a signal during a send is an error by design.
TEST_F(DockerAgentEndToEnd, StopCommandEndsOnlyTheContainerModule) {
  SKIP_WITHOUT_DOCKER();
  Receiver receiver(dir, {"--command", "stop"});
  ASSERT_FALSE(receiver.url().empty()) << receiver.dump();
  auto agent = startAgent(dir, receiver, {{"DOCKER_HOST", dockerHost}}, /*hostModule=*/true, "3s");

  ASSERT_TRUE(eventually([&] { return systemctlCalls(systemctlLog).size() >= 2; }))
      << readFile(systemctlLog) << agent->dump();
  std::vector<SystemctlCall> calls = systemctlCalls(systemctlLog);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args, "disable movra-docker-agent");
  EXPECT_EQ(calls[1].args, "stop movra-docker-agent");
  // The service stop waits a second after the acknowledgement (a lower bound only).
  EXPECT_GE(calls[1].time - calls[0].time, 0.99);

  std::vector<json> received = linesWithMessage(agent->out(), "Received stop command from Movra");
  ASSERT_EQ(received.size(), 1u) << agent->dump();
  expectLine(received[0], {{"level", "info"},
                           {"component", kComponent},
                           {"commandID", nullptr},
                           {"time", nullptr},
                           {"message", "Received stop command from Movra"}});
  std::string commandID = received[0].value("commandID", "");
  std::vector<json> acked =
      linesWithMessage(agent->out(), "Stop command acknowledged; terminating agent");
  ASSERT_EQ(acked.size(), 1u) << agent->dump();
  EXPECT_EQ(acked[0].value("level", ""), "info");
  EXPECT_TRUE(linesWithMessage(agent->out(),
                               "Failed to stop systemd service, agent will exit "
                               "normally")
                  .empty());

  std::vector<json> reports = receiver.requests(kDockerReportPath);
  ASSERT_EQ(reports.size(), 1u);
  std::vector<json> acks = receiver.requests("/api/agents/docker/commands/");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].value("path", ""), "/api/agents/docker/commands/" + commandID + "/ack");
  EXPECT_EQ(acks[0].value("method", ""), "POST");
  expectServerHeaders(acks[0]);
  json hostID = body(reports[0])["agent"]["id"];
  EXPECT_EQ(acks[0].value("body", ""),
            json({{"hostId", hostID}, {"status", "completed"}, {"message", "Agent shutting down"}})
                .dump());

  // The host module keeps going; the container module sends nothing more.
  size_t hostReports = receiver.count(kHostReportPath);
  EXPECT_TRUE(eventually([&] { return receiver.count(kHostReportPath) >= hostReports + 2; }))
      << agent->dump();
  EXPECT_EQ(receiver.count(kDockerReportPath), 1u);
  EXPECT_FALSE(agent->waitExit(0s).has_value()) << agent->dump();
  auto hostLines = [&] { return linesWithMessage(agent->out(), "host report sent").size(); };
  size_t sent = hostLines();
  ASSERT_TRUE(eventually([&] { return hostLines() > sent; })) << agent->dump();
  expectStoppedCleanly(*agent);
}

// Replies that the container module must act on or shrug off, differing only in the receiver's
// options. "$ID" and "$URL" stand for the reported agent ID and the receiver's URL.
struct ReplyCase {
  const char* name;
  std::vector<std::string> receiverOptions;
  std::vector<std::pair<std::string, json>> line;  // the expected log line
  bool moduleEnds;
};

TEST_F(DockerAgentEndToEnd, ServerRepliesThatAreNotAStop) {
  SKIP_WITHOUT_DOCKER();
  const std::string removed =
      "Movra rejected docker report because this host was previously removed. Allow the host to "
      "re-enroll from the Movra UI or rerun the installer with a docker:manage token.";
  const ReplyCase cases[] = {
      {"removed host",
       {"--reply-removed"},
       {{"level", "warn"},
        {"component", kComponent},
        {"hostID", "$ID"},
        {"movraURL", "$URL"},
        {"detail", "host was removed"},
        {"time", nullptr},
        {"message", removed}},
       true},
      {"unsupported command",
       {"--reply-body", R"({"commands":[{"id":"1","type":"restart"}]})"},
       {{"level", "warn"},
        {"component", kComponent},
        {"command", "restart"},
        {"time", nullptr},
        {"message", "Received unsupported control command"}},
       false},
      {"undecodable body",
       {"--reply-body", "this is not json"},
       {{"level", "warn"},
        {"component", kComponent},
        {"error", nullptr},
        {"target", "$URL"},
        {"time", nullptr},
        {"message", "Failed to decode Movra response"}},
       false},
  };
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir run;
    ASSERT_FALSE(run.path().empty());
    const std::string log = installFakeSystemctl(run, 0);
    Receiver receiver(run, c.receiverOptions);
    ASSERT_FALSE(receiver.url().empty()) << receiver.dump();
    auto agent = startAgent(run, receiver, {{"DOCKER_HOST", dockerHost}});

    const std::string message = c.line.back().second.get<std::string>();
    ASSERT_TRUE(eventually([&] { return !linesWithMessage(agent->out(), message).empty(); }))
        << agent->dump();
    std::vector<json> reports = receiver.requests(kDockerReportPath);
    ASSERT_FALSE(reports.empty());
    std::vector<std::pair<std::string, json>> want = c.line;
    for (auto& [key, value] : want) {
      if (value == "$ID") value = body(reports[0])["agent"]["id"];
      if (value == "$URL") value = receiver.url();
    }
    expectLine(linesWithMessage(agent->out(), message)[0], want);

    if (c.moduleEnds) {
      // The only module has ended, so the process stops by itself.
      std::optional<int> status = agent->waitExit();
      EXPECT_EQ(status, 0) << agent->dump();
      EXPECT_EQ(receiver.count(kDockerReportPath), 1u);
      EXPECT_EQ(jsonLines(agent->out()).back().value("message", ""), "Movra Unified Agent stopped");
    } else {
      size_t n = reports.size();
      EXPECT_TRUE(eventually([&] { return receiver.count(kDockerReportPath) >= n + 2; }))
          << agent->dump();
      EXPECT_GE(linesWithMessage(agent->out(), message).size(), 2u);
      expectStoppedCleanly(*agent);
    }
    EXPECT_EQ(receiver.count("/api/agents/docker/commands/"), 0u);
    EXPECT_TRUE(systemctlCalls(log).empty()) << readFile(log);
    EXPECT_TRUE(linesWithMessage(agent->out(), "Failed to send initial report").empty())
        << agent->dump();
  }
}

// No engine anywhere: construction fails with every attempt, in order, and status 1. Needs no
// test bed; it skips only where an engine answers on one of the fixed sockets.
TEST(DockerAgentProcess, NoEngineIsFatalWithEveryAttemptInOrder) {
  const std::string rootless = "/run/user/" + std::to_string(getuid()) + "/podman/podman.sock";
  for (const std::string& fixed :
       {rootless, std::string("/run/podman/podman.sock"), std::string("/var/run/docker.sock")}) {
    if (engineAnswers(fixed)) GTEST_SKIP() << "an engine answers on " << fixed;
  }
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Sockets that exist but that nobody listens on, and one path that does not exist.
  for (const char* name : {"docker.sock", "container.sock"}) {
    ASSERT_TRUE(makeDeadSocket(dir.file(name))) << dir.file(name);
  }
  Process agent(MOVRA_AGENT_BIN, {"-enable-docker", "-enable-host=false", "-log-level", "debug"},
                {{"MOVRA_TOKEN", kToken},
                 {"PATH", "/usr/bin:/bin"},
                 {"DOCKER_HOST", "unix://" + dir.file("docker.sock")},
                 {"CONTAINER_HOST", "unix://" + dir.file("container.sock")},
                 {"PODMAN_HOST", "unix://" + dir.file("missing.sock")}});
  std::optional<int> status = agent.waitExit();
  ASSERT_EQ(status, 1) << agent.dump();

  std::vector<json> lines = jsonLines(agent.out());
  ASSERT_EQ(lines.size(), 2u) << agent.dump();
  EXPECT_EQ(lines[0].value("message", ""), "Starting Movra Unified Agent");
  expectLine(lines[1], {{"level", "fatal"},
                        {"error", nullptr},
                        {"time", nullptr},
                        {"message", "Failed to initialize docker agent"}});
  const std::string error = lines[1].value("error", "");
  const std::string prefix = "failed to connect to container runtime: ";
  ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
  // One entry per candidate, in the order tried, each "<label>: <failure>". The failures are
  // the client's own texts, so only the labels and their order are pinned down.
  const char* labels[] = {
      "environment defaults",   "DOCKER_HOST",          "CONTAINER_HOST",       "PODMAN_HOST",
      "podman rootless socket", "podman system socket", "default docker socket"};
  size_t at = prefix.size();
  for (size_t i = 0; i < std::size(labels); ++i) {
    std::string entry = (i == 0 ? "" : "; ") + std::string(labels[i]) + ": ";
    size_t found = error.find(entry, at);
    ASSERT_NE(found, std::string::npos) << labels[i] << " missing or out of order in " << error;
    if (i == 0) {
      EXPECT_EQ(found, prefix.size()) << error;
    }
    at = found + entry.size();
  }
  EXPECT_EQ(error.find("detected"), std::string::npos) << error;
  EXPECT_EQ(agent.out().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace movra::processtest
