// The container module's swarm collection against the real single-node swarm managers (Docker
// 20.10 and 28.5) started by scripts/testbed: what the agent reports is compared with the
// engine's own service and task lists, fetched independently of the module's client and
// decoders.
//
//   scripts/testbed up /tmp/tb && . /tmp/tb/env &&
//   movra_process_tests --gtest_filter='*SwarmEndToEnd*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/strings.h"
#include "base/subprocess.h"
#include "base/time.h"
#include "dockeragent/agent_test_support.h"
#include "dockeragent/engine/engine_client.h"
#include "dockeragent/swarm_infer_internal.h"

namespace movra::dockeragent {
namespace {

using agents::docker::Container;
using agents::docker::Service;
using agents::docker::Task;
using nlohmann::json;

// Unset and empty both give "". The tests rely on this to skip scenario items that the test bed
// did not name.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The engine's own answer to a GET, through curl on the engine's socket.
json engineGet(const std::string& socket, const std::string& path) {
  // An HTTP error status makes curl fail because of --fail, and the time limit keeps a silent
  // engine from blocking the test.
  Result<CommandResult> r = runCommand(
      Context::background(), "curl",
      {"-sS", "--fail", "--max-time", "30", "--unix-socket", socket, "http://engine" + path});
  if (!r.ok() || !r->success()) {
    ADD_FAILURE() << "curl " << path << ": " << (r.ok() ? describeExit(*r) : r.error().text());
    return json();
  }
  // Malformed text gives a discarded value instead of an exception; the tests' is_array and
  // is_object assertions then stop them.
  return json::parse(r->output, nullptr, false);
}

std::string str(const json& j, const json::json_pointer& p) {
  return j.contains(p) && j.at(p).is_string() ? j.at(p).get<std::string>() : "";
}
// A missing number reads as 0, so an absent ServiceStatus expects zero counts in the record.
int64_t num(const json& j, const json::json_pointer& p) {
  return j.contains(p) && j.at(p).is_number() ? j.at(p).get<int64_t>() : 0;
}

// Our point in time as text; "absent" when unset.
std::string timeText(const std::optional<Time>& t) {
  if (!t) return "absent";
  // There is no conversion to UTC here: the result is compared with the engine's own text, so the
  // offset and the fraction of a second must survive decoding unchanged.
  Result<std::string> s = formatRFC3339Nano(*t);
  return s.ok() ? *s : "unencodable";
}
// The engine's time text as we must report it: absent when unset.
std::string engineTimeText(const std::string& raw) {
  return raw.empty() || raw == "0001-01-01T00:00:00Z" ? "absent" : raw;
}

std::string engineMode(const json& service) {
  const json::json_pointer mode("/Spec/Mode");
  if (!service.contains(mode)) return "";
  const json& m = service.at(mode);
  // The engine sets one member to name the mode, and the first one that is present and not null
  // decides. {"Replicated":{"Replicas":2}} gives "replicated", and an empty object such as
  // {"Global":{}} still counts as present.
  for (const char* alt : {"Global", "ReplicatedJob", "GlobalJob", "Replicated"}) {
    if (m.contains(alt) && !m[alt].is_null()) {
      // Wrapped in std::string so that the text is compared and not the two pointers.
      if (std::string(alt) == "Global") return "global";
      if (std::string(alt) == "ReplicatedJob") return "replicated-job";
      if (std::string(alt) == "GlobalJob") return "global-job";
      return "replicated";
    }
  }
  return "";
}

// The test bed's Docker engines: the name shown in the test's name and the prefix of its
// variables in <dir>/env.
struct Engine {
  // Also used as the last part of the test's name, so it must be unique and made of characters
  // GoogleTest accepts there.
  const char* name;
  // Ends with an underscore, since var() appends the suffix directly.
  const char* prefix;
};
// Shown in the test's parameter line instead of the struct's bytes.
void PrintTo(const Engine& e, std::ostream* os) { *os << e.name; }

// SetUp finds the engine or skips, build makes an agent with the wanted scope, and collect runs
// one pass with it. The tests then compare the result with engineGet's answers from the same
// socket.
class SwarmEndToEnd : public ::testing::TestWithParam<Engine> {
 protected:
  // A skip or a fatal failure here keeps GoogleTest from running the test body, so the bodies can
  // rely on host_ and socket_ being set.
  void SetUp() override {
    const std::string prefix = GetParam().prefix;
    host_ = var("HOST");
    if (host_.empty()) {
      GTEST_SKIP() << prefix << "HOST is not set: start the test bed with "
                   << "`scripts/testbed up <dir>` and source <dir>/env";
    }
    // An engine can be up without being a swarm manager; it is skipped with its own message, so
    // the two causes can be told apart.
    if (var("SWARM").empty()) {
      GTEST_SKIP() << "the test bed's " << GetParam().name << " engine is not a swarm manager ("
                   << prefix << "SWARM unset: swarm init failed, see the test bed log)";
    }
    ASSERT_EQ(host_.rfind("unix://", 0), 0u) << host_;
    socket_ = host_.substr(7);
  }

  // One of the engine's variables, e.g. var("SWARM") for MOVRA_TEST_DOCKER28_SWARM.
  std::string var(const std::string& suffix) const {
    return env((std::string(GetParam().prefix) + suffix).c_str());
  }

  // GoogleTest's fatal assertions need a void function, so a failure is recorded with EXPECT and
  // signalled by a null pointer, which callers must assert on before use.
  std::unique_ptr<Agent> build(const std::string& scope) {
    Config cfg = testsupport::testConfig("http://127.0.0.1:9", logs_);
    cfg.SwarmScope = scope;
    auto a = newAgent(cfg, testsupport::testEnvironment(host_, root_.path()));
    EXPECT_TRUE(a.ok()) << a.error().text();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // One swarm collection as the report cycle runs it: info, containers, then swarm.
  struct Collected {
    // The inputs are kept beside the result, so the tests can link tasks to containers and run the
    // inference on the data the swarm collection was given.
    Info info;
    std::vector<Container> containers;
    SwarmData swarm;
  };
  // The order matters: the swarm step takes the engine info and the containers of the same pass as
  // its input. Nullopt means that one of the first two steps failed, and the failure is already
  // recorded.
  std::optional<Collected> collect(Agent& agent) {
    Context ctx = Context::background();
    Result<EngineInfo> info = agent.docker().info(ctx);
    EXPECT_TRUE(info.ok()) << info.error().text();
    Result<std::vector<Container>> containers = agent.collectContainers(ctx);
    EXPECT_TRUE(containers.ok()) << containers.error().text();
    if (!info.ok() || !containers.ok()) return std::nullopt;
    Collected c{info->info, *containers, {}};
    // Filled in after c exists, because the call reads the info and the containers stored in c.
    c.swarm = agent.collectSwarmData(ctx, c.info, c.containers);
    return c;
  }

  std::string versioned(const Agent& agent, const std::string& path) const {
    // Uses the version of the agent's client: "/tasks" becomes "/v1.41/tasks" when that version is
    // 1.41.
    return "/v" + agent.docker().apiVersion() + path;
  }

  std::string host_;
  std::string socket_;
  // The directory and the log capture belong to the fixture and so outlive the agent, which is
  // local to the test body.
  testing::TempDir root_;
  testsupport::LogCapture logs_;
};

TEST_P(SwarmEndToEnd, ManagerReportsWhatTheEngineLists) {
  std::unique_ptr<Agent> agent = build("auto");
  ASSERT_TRUE(agent);
  std::optional<Collected> got = collect(*agent);
  ASSERT_TRUE(got);
  // The engine is asked after the agent's pass, so the comparison needs a swarm at rest: a task
  // that changes state in between would differ.
  json info = engineGet(socket_, versioned(*agent, "/info"));
  // Without status=true the engine leaves out ServiceStatus, and the expected task counts would
  // all read as 0.
  json services = engineGet(socket_, versioned(*agent, "/services?status=true"));
  json tasks = engineGet(socket_, versioned(*agent, "/tasks"));
  ASSERT_TRUE(info.is_object() && services.is_array() && tasks.is_array());
  // Local inference could fill the same fields, so the missing fallback message shows that the
  // data came from the manager's API.
  EXPECT_TRUE(logs_
                  .find("Failed to collect swarm data from manager; falling back to local "
                        "inference")
                  .empty());

  // The swarm section.
  ASSERT_TRUE(got->swarm.swarm);
  const agents::docker::SwarmInfo& sw = *got->swarm.swarm;
  EXPECT_EQ(sw.NodeID, str(info, "/Swarm/NodeID"_json_pointer));
  // Two empty IDs would also be equal, so the comparison above is not enough.
  EXPECT_FALSE(sw.NodeID.empty());
  EXPECT_EQ(sw.NodeRole, "manager");
  EXPECT_EQ(sw.LocalState, "active");
  EXPECT_TRUE(sw.ControlAvailable);
  EXPECT_EQ(sw.ClusterID, str(info, "/Swarm/Cluster/ID"_json_pointer));
  EXPECT_EQ(sw.ClusterName, str(info, "/Swarm/Cluster/Spec/Name"_json_pointer));
  // On a manager, the "auto" scope is expected to resolve to the whole cluster.
  EXPECT_EQ(sw.Scope, "cluster");
  // The record holds the error without surrounding white space, so the engine's text is trimmed
  // before comparing.
  EXPECT_EQ(sw.Error, trimSpace(str(info, "/Swarm/Error"_json_pointer)));

  // Every service, in name order.
  ASSERT_EQ(got->swarm.services.size(), services.size());
  // Matched by ID, because the engine's list need not be in the name order that the agent reports.
  // The pointers refer to `got`, which must stay unchanged.
  std::map<std::string, const Service*> ours;
  for (const Service& s : got->swarm.services) ours[s.ID] = &s;
  for (size_t i = 1; i < got->swarm.services.size(); i++) {
    EXPECT_LE(got->swarm.services[i - 1].Name, got->swarm.services[i].Name);
  }
  // Filled while the services are checked and read again further down, where each task's service
  // name is compared.
  std::map<std::string, std::string> serviceNames;
  for (const json& e : services) {
    std::string id = e.value("ID", "");
    serviceNames[id] = str(e, "/Spec/Name"_json_pointer);
    SCOPED_TRACE("service " + serviceNames[id]);
    // Must come before the lookup, where operator[] would insert a null pointer for an unknown ID.
    ASSERT_TRUE(ours.count(id));
    const Service& s = *ours[id];
    EXPECT_EQ(s.Name, str(e, "/Spec/Name"_json_pointer));
    EXPECT_EQ(s.Mode, engineMode(e));
    // Dots have no meaning in a JSON pointer, so the whole label name is a single key.
    EXPECT_EQ(s.Stack, str(e, "/Spec/Labels/com.docker.stack.namespace"_json_pointer));
    EXPECT_EQ(s.Image, str(e, "/Spec/TaskTemplate/ContainerSpec/Image"_json_pointer));
    EXPECT_EQ(s.DesiredTasks, num(e, "/ServiceStatus/DesiredTasks"_json_pointer));
    EXPECT_EQ(s.RunningTasks, num(e, "/ServiceStatus/RunningTasks"_json_pointer));
    EXPECT_EQ(s.CompletedTasks, num(e, "/ServiceStatus/CompletedTasks"_json_pointer));
    std::map<std::string, std::string> labels;
    if (e.contains("/Spec/Labels"_json_pointer) && e["Spec"]["Labels"].is_object()) {
      labels = e["Spec"]["Labels"].get<std::map<std::string, std::string>>();
    }
    EXPECT_EQ(s.Labels, (agents::docker::LabelTable(labels.begin(), labels.end())));
    json ports = e.contains("/Endpoint/Ports"_json_pointer) ? e["Endpoint"]["Ports"] : json();
    // Missing or null ports mean that the record must have none. The assertion is fatal because
    // the loop indexes both lists.
    ASSERT_EQ(s.EndpointPorts.size(), ports.is_array() ? ports.size() : 0u);
    for (size_t p = 0; p < s.EndpointPorts.size(); p++) {
      EXPECT_EQ(s.EndpointPorts[p].Name, ports[p].value("Name", ""));
      EXPECT_EQ(s.EndpointPorts[p].Protocol, ports[p].value("Protocol", ""));
      // The unsigned default also sets the type that value() returns, and a missing port reads as
      // 0.
      EXPECT_EQ(s.EndpointPorts[p].TargetPort, ports[p].value("TargetPort", 0u));
      EXPECT_EQ(s.EndpointPorts[p].PublishedPort, ports[p].value("PublishedPort", 0u));
      EXPECT_EQ(s.EndpointPorts[p].PublishMode, ports[p].value("PublishMode", ""));
    }
    // A service that has not been updated has no such object, and the record must then leave the
    // member unset rather than empty.
    if (e.contains("UpdateStatus") && e["UpdateStatus"].is_object()) {
      ASSERT_TRUE(s.UpdateStatus);
      EXPECT_EQ(s.UpdateStatus->State, e["UpdateStatus"].value("State", ""));
      EXPECT_EQ(s.UpdateStatus->Message, e["UpdateStatus"].value("Message", ""));
      EXPECT_EQ(timeText(s.UpdateStatus->CompletedAt),
                engineTimeText(e["UpdateStatus"].value("CompletedAt", "")));
    } else {
      EXPECT_FALSE(s.UpdateStatus);
    }
    EXPECT_EQ(timeText(s.CreatedAt), engineTimeText(e.value("CreatedAt", "")));
    EXPECT_EQ(timeText(s.UpdatedAt), engineTimeText(e.value("UpdatedAt", "")));
  }

  // The scenario's services as the test bed built them.
  auto byName = [&](const std::string& name) -> const Service* {
    // Null means that the service was not reported. The callers look up only names the test bed
    // has set, so they assert on it.
    for (const Service& s : got->swarm.services) {
      if (s.Name == name) return &s;
    }
    return nullptr;
  };
  if (std::string n = var("SERVICE_REPLICATED"); !n.empty()) {
    const Service* s = byName(n);
    ASSERT_NE(s, nullptr) << n;
    EXPECT_EQ(s->Mode, "replicated");
    EXPECT_EQ(s->Stack, env("MOVRA_TEST_STACK"));
    // The scenario runs this service with two replicas.
    EXPECT_EQ(s->RunningTasks, 2);
  }
  if (std::string n = var("SERVICE_GLOBAL"); !n.empty()) {
    const Service* s = byName(n);
    ASSERT_NE(s, nullptr) << n;
    EXPECT_EQ(s->Mode, "global");
    // A global service runs one task per node, and this swarm has a single node.
    EXPECT_EQ(s->RunningTasks, 1);
  }
  if (std::string n = var("SERVICE_JOB"); !n.empty()) {
    const Service* s = byName(n);
    ASSERT_NE(s, nullptr) << n;
    EXPECT_EQ(s->Mode, "replicated-job");
    // Finished job tasks count as completed and not as running, so the job is checked by its two
    // completions.
    EXPECT_EQ(s->CompletedTasks, 2);
  }

  // Every task, in service name, slot and ID order.
  ASSERT_EQ(got->swarm.tasks.size(), tasks.size());
  for (size_t i = 1; i < got->swarm.tasks.size(); i++) {
    const Task& a = got->swarm.tasks[i - 1];
    const Task& b = got->swarm.tasks[i];
    // The tuples compare service name first, then slot, then ID, so slot 1 of "web" comes before
    // its slot 2. Strict order also rules out a task reported twice.
    EXPECT_TRUE(std::tie(a.ServiceName, a.Slot, a.ID) < std::tie(b.ServiceName, b.Slot, b.ID))
        << a.ID << " before " << b.ID;
  }
  std::map<std::string, const Task*> ourTasks;
  for (const Task& t : got->swarm.tasks) ourTasks[t.ID] = &t;
  std::map<std::string, const Container*> containers;
  for (const Container& c : got->containers) containers[c.ID] = &c;
  int linked = 0;
  for (const json& e : tasks) {
    std::string id = e.value("ID", "");
    SCOPED_TRACE("task " + id);
    ASSERT_TRUE(ourTasks.count(id));
    const Task& t = *ourTasks[id];
    std::string serviceID = e.value("ServiceID", "");
    EXPECT_EQ(t.ServiceID, serviceID);
    // A task whose service is not in the engine's list must have an empty service name.
    EXPECT_EQ(t.ServiceName, serviceNames.count(serviceID) ? serviceNames[serviceID] : "");
    EXPECT_EQ(t.Slot, e.value("Slot", int64_t{0}));
    EXPECT_EQ(t.NodeID, e.value("NodeID", ""));
    EXPECT_EQ(t.DesiredState, e.value("DesiredState", ""));
    std::string state = str(e, "/Status/State"_json_pointer);
    EXPECT_EQ(t.CurrentState, state);
    EXPECT_EQ(t.Error, str(e, "/Status/Err"_json_pointer));
    EXPECT_EQ(t.Message, str(e, "/Status/Message"_json_pointer));
    // Unlike UpdatedAt, this value does not pass through engineTimeText: a missing creation time
    // is expected as the year 1 date and not as "absent".
    EXPECT_EQ(timeText(t.CreatedAt), e.value("CreatedAt", "0001-01-01T00:00:00Z"));
    EXPECT_EQ(timeText(t.UpdatedAt), engineTimeText(e.value("UpdatedAt", "")));

    // The engine gives a single timestamp for the current state, so its meaning depends on that
    // state: the start of a running task, the end of a completed one.
    std::string stamp = engineTimeText(str(e, "/Status/Timestamp"_json_pointer));
    std::string cid = str(e, "/Status/ContainerStatus/ContainerID"_json_pointer);
    // Null when the task has no container yet or when its container is not among those collected;
    // the container name must then be empty.
    const Container* c = containers.count(cid) ? containers[cid] : nullptr;
    EXPECT_EQ(t.ContainerID, cid);
    EXPECT_EQ(t.ContainerName, c ? c->Name : "");
    if (c) linked++;
    if (state == "running") {
      EXPECT_EQ(timeText(t.StartedAt), stamp);
    } else if (isTaskCompletedState(state)) {
      EXPECT_EQ(timeText(t.CompletedAt), stamp);
      // The engine's stamp now marks the end, so the start can be checked only against the
      // container's own record, if it is still there.
      if (c) {
        EXPECT_EQ(timeText(t.StartedAt), timeText(c->StartedAt));
      }
    }
  }
  // If no task matched a container, the name checks above would just compare empty strings and
  // still pass.
  EXPECT_GT(linked, 0) << "no task was linked to a local container";
}

TEST_P(SwarmEndToEnd, NodeScopeAndInferenceAgreeWithTheManager) {
  std::unique_ptr<Agent> agent = build("node");
  ASSERT_TRUE(agent);
  std::optional<Collected> got = collect(*agent);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->swarm.swarm);
  // The configured scope must be kept even though this engine is a manager and could report the
  // whole cluster.
  EXPECT_EQ(got->swarm.swarm->Scope, "node");
  // A single node runs every task of its swarm.
  json tasks = engineGet(socket_, versioned(*agent, "/tasks"));
  ASSERT_TRUE(tasks.is_array());
  EXPECT_EQ(got->swarm.tasks.size(), tasks.size());
  EXPECT_FALSE(got->swarm.services.empty());

  // What a worker would infer from the same containers names the manager's tasks.
  std::vector<Task> inferred = deriveSwarmTasksFromContainers(got->containers, got->info);
  // An empty result would let the loop below pass without comparing anything.
  ASSERT_FALSE(inferred.empty());
  std::map<std::string, const Task*> manager;
  for (const Task& t : got->swarm.tasks) manager[t.ID] = &t;
  for (const Task& t : inferred) {
    SCOPED_TRACE("inferred task " + t.ID);
    // Checked in one direction only: the manager can also list tasks whose containers are gone,
    // and those cannot be inferred.
    ASSERT_TRUE(manager.count(t.ID));
    const Task& m = *manager[t.ID];
    EXPECT_EQ(t.ServiceID, m.ServiceID);
    EXPECT_EQ(t.ServiceName, m.ServiceName);
    EXPECT_EQ(t.NodeID, m.NodeID);
    EXPECT_EQ(t.ContainerID, m.ContainerID);
    EXPECT_EQ(t.ContainerName, m.ContainerName);
    if (t.Slot != 0) {  // the engine does not always label the slot
      EXPECT_EQ(t.Slot, m.Slot);
    }
  }
  // Built from the inferred tasks, so again each result must be known to the manager, but the
  // manager may list more.
  std::vector<Service> services = deriveSwarmServicesFromData(inferred, got->containers);
  std::set<std::string> managerServices;
  for (const Service& s : got->swarm.services) managerServices.insert(s.ID);
  for (const Service& s : services) EXPECT_TRUE(managerServices.count(s.ID)) << s.Name;
}

// The last argument turns the engine's name into the suffix, as in
// Engines/SwarmEndToEnd.ManagerReportsWhatTheEngineLists/Docker28. Because of the "Engines/" in
// front, a test filter needs a leading asterisk.
INSTANTIATE_TEST_SUITE_P(Engines, SwarmEndToEnd,
                         ::testing::Values(Engine{"Docker", "MOVRA_TEST_DOCKER_"},
                                           Engine{"Docker28", "MOVRA_TEST_DOCKER28_"}),
                         [](const ::testing::TestParamInfo<Engine>& p) { return p.param.name; });

}  // namespace
}  // namespace movra::dockeragent
