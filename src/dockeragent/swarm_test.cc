/*
 * Checks the mapping of engine documents onto report records, the container index and the sort
 * orders, then the agent's whole swarm collection against a fake engine. The first tests call the
 * pure functions on hand-built records or on decoded fixtures. The later ones run through one
 * fixture class that serves the same JSON files, builds an agent with chosen settings and hands it
 * the engine info of a manager or a worker. They judge the returned data together with the
 * requests the engine recorded and the log lines captured. Rebuilding the agent clears the
 * recorded requests, so a test picks its settings first and collects afterwards.
 */
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dockeragent/agent_test_support.h"
#include "dockeragent/engine/engine_decode.h"
#include "dockeragent/swarm_infer_internal.h"
#include "dockeragent/swarm_internal.h"
#include "testing/fake_engine.h"
#include "testing/files.h"

namespace movra::dockeragent {
namespace {

using agents::docker::Container;
using agents::docker::LabelTable;
using agents::docker::Service;
using agents::docker::Task;
using testsupport::LogCapture;

// The node that the task fixtures and the engine's info fixture both name. The node scope test
// repeats it inside a JSON literal, so the two must change together.
constexpr const char* kNodeID = "7mk37cl4cbnd3d9hsbzkiyvlv";

// An empty text is reported with the file's name, yet the test goes on: gtest's ASSERT macros need
// a function that returns void.
std::string readFixture(const std::string& name) {
  std::string text =
      testing::readFile(std::string(MOVRA_TESTDATA_DIR) + "/dockeragent/swarm/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// A decoding error is recorded and an empty list returned, so it is the caller's size check that
// stops the test. The streamed error text is evaluated only when the expectation fails, hence
// r.error() is not touched on success.
std::vector<SwarmService> fixtureServices() {
  Result<std::vector<SwarmService>> r = decodeServiceList(readFixture("services-status.json"));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::vector<SwarmService>{};
}

std::vector<SwarmTask> fixtureTasks() {
  Result<std::vector<SwarmTask>> r = decodeTaskList(readFixture("tasks.json"));
  EXPECT_TRUE(r.ok()) << r.error().text();
  return r.ok() ? *r : std::vector<SwarmTask>{};
}

// Neither "absent" nor "bad" can equal an expected time stamp, so a missing or unformattable time
// fails the comparison and shows in the message which of the two it was.
std::string text(const std::optional<Time>& t) {
  if (!t) return "absent";
  Result<std::string> s = formatRFC3339Nano(*t);
  return s.ok() ? *s : "bad";
}

// The first match, or nullptr. The result points into the list, so the list must outlive it and
// stay unchanged.
template <typename T>
const T* findByName(const std::vector<T>& list, const std::string& name) {
  for (const T& x : list) {
    if (x.Name == name) return &x;
  }
  return nullptr;
}

// Tasks are looked up by ID, since several can share a service name and slot. The result points
// into tasks, as with findByName.
const Task* findTask(const std::vector<Task>& tasks, const std::string& id) {
  for (const Task& t : tasks) {
    if (t.ID == id) return &t;
  }
  return nullptr;
}

// Starts with all four alternatives set and removes the winner at each step, so each answer shows
// that mode's precedence over those still set.
TEST(ServiceMode, AlternativesInOrder) {
  ServiceModeSpec all;
  all.Global = true;
  all.ReplicatedJob = ReplicatedJobModeSpec{};
  all.GlobalJob = true;
  all.Replicated = ReplicatedModeSpec{};
  EXPECT_EQ(serviceMode(all), "global");
  all.Global = false;
  EXPECT_EQ(serviceMode(all), "replicated-job");
  all.ReplicatedJob.reset();
  EXPECT_EQ(serviceMode(all), "global-job");
  all.GlobalJob = false;
  EXPECT_EQ(serviceMode(all), "replicated");
  all.Replicated.reset();
  EXPECT_EQ(serviceMode(all), "");
}

// Services are looked up by name because mapping alone does not sort them; the order is checked in
// the SwarmSort test.
TEST(MapSwarmService, FromTheEnginesList) {
  std::vector<Service> services;
  for (const SwarmService& s : fixtureServices()) services.push_back(mapSwarmService(s));
  ASSERT_EQ(services.size(), 7u);

  const Service* global = findByName(services, "fx-global");
  ASSERT_NE(global, nullptr);
  EXPECT_EQ(global->ID, "lezl8wvaoj7se8m8r5pq9qjpg");
  // The stack is the value of the com.docker.stack.namespace label, which also stays in Labels.
  EXPECT_EQ(global->Stack, "fxstk");
  EXPECT_EQ(global->Image, "bb:1");
  EXPECT_EQ(global->Mode, "global");
  EXPECT_EQ(global->DesiredTasks, 1);
  EXPECT_EQ(global->RunningTasks, 1);
  EXPECT_EQ(global->CompletedTasks, 0);
  EXPECT_EQ(global->Labels,
            (LabelTable{{"com.docker.stack.namespace", "fxstk"}, {"fx.scenario", "global"}}));
  EXPECT_TRUE(global->EndpointPorts.empty());
  ASSERT_TRUE(global->UpdateStatus);
  EXPECT_EQ(global->UpdateStatus->State, "completed");
  EXPECT_EQ(global->UpdateStatus->Message, "update completed");
  EXPECT_EQ(text(global->UpdateStatus->CompletedAt), "2026-12-20T04:56:36.010944764Z");
  // Trailing zeros of the fraction are dropped: 987954790 nanoseconds read as .98795479, eight
  // digits instead of nine.
  EXPECT_EQ(text(global->CreatedAt), "2026-12-20T04:55:55.98795479Z");
  EXPECT_EQ(text(global->UpdatedAt), "2026-12-20T04:56:36.010965285Z");

  const Service* ingress = findByName(services, "fx-ingress");
  ASSERT_NE(ingress, nullptr);
  EXPECT_EQ(ingress->Mode, "replicated");
  EXPECT_EQ(ingress->Stack, "");
  // A service without an update status gets no UpdateStatus at all, not one with empty members.
  EXPECT_FALSE(ingress->UpdateStatus);
  ASSERT_EQ(ingress->EndpointPorts.size(), 1u);
  EXPECT_EQ(ingress->EndpointPorts[0].Protocol, "tcp");
  EXPECT_EQ(ingress->EndpointPorts[0].TargetPort, 80u);
  EXPECT_EQ(ingress->EndpointPorts[0].PublishedPort, 18082u);
  EXPECT_EQ(ingress->EndpointPorts[0].PublishMode, "ingress");
  EXPECT_EQ(ingress->EndpointPorts[0].Name, "");

  const Service* job = findByName(services, "fx-job");
  ASSERT_NE(job, nullptr);
  EXPECT_EQ(job->Mode, "replicated-job");
  EXPECT_EQ(job->DesiredTasks, 1);
  // Two completed tasks against one desired: the counts are passed on as they are, not capped by
  // DesiredTasks.
  EXPECT_EQ(job->CompletedTasks, 2);
  EXPECT_EQ(findByName(services, "fx-gjob")->Mode, "global-job");
  EXPECT_EQ(findByName(services, "websvc")->Stack, "stk");
}

TEST(MapSwarmService, UnsetMembersStayAbsent) {
  SwarmService bare;
  bare.ID = "s1";
  // The engine's zero time and an empty text both mean "unset" and must come out as an absent
  // time, not as the year 1.
  bare.CreatedAt = "0001-01-01T00:00:00Z";
  bare.UpdatedAt = "";
  bare.Spec.Labels = {{"com.docker.stack.namespace", ""}};  // present but empty
  // An update still under way: the status itself is present while its completion time is absent.
  bare.UpdateStatus = ServiceUpdateStatus{"updating", "in progress", "0001-01-01T00:00:00Z"};
  Service s = mapSwarmService(bare);
  EXPECT_EQ(s.Mode, "");
  EXPECT_EQ(s.Image, "");
  EXPECT_EQ(s.DesiredTasks, 0);
  EXPECT_FALSE(s.CreatedAt);
  EXPECT_FALSE(s.UpdatedAt);
  ASSERT_TRUE(s.UpdateStatus);
  EXPECT_EQ(s.UpdateStatus->State, "updating");
  EXPECT_FALSE(s.UpdateStatus->CompletedAt);
  // The empty namespace label gives no stack, but it is still copied: a label is kept for its key,
  // whatever its value.
  EXPECT_EQ(s.Labels.size(), 1u);

  SwarmService huge;
  // The running count is unsigned in the engine's record and signed in the report. UINT64_MAX must
  // stop at INT64_MAX; a plain cast would turn it into -1.
  huge.ServiceStatus = ServiceStatusCounts{UINT64_MAX, 3, 0};
  EXPECT_EQ(mapSwarmService(huge).RunningTasks, INT64_MAX);
  EXPECT_TRUE(copyStringMap({}).empty());
}

// Sets only the ID and the name, which is all that linking by ID needs; tests add times, state or
// labels themselves.
Container container(std::string id, std::string name) {
  Container c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  return c;
}

TEST(ContainerIndex, FullAndShortIDs) {
  Container a = container("0123456789abcdef", "a");
  Container b = container("0123456789abXXXX", "b");  // same short ID: the later one wins
  Container shortID = container("short", "s");
  // The index holds four keys: the two 16-character IDs, their common short form 0123456789ab,
  // which ends up with b, and "short", which has no short form of its own.
  containerIndex index = buildContainerIndex({a, b, shortID});
  struct Case {
    const char* id;
    const char* want;  // nullptr: not found
  } cases[] = {
      {"0123456789abcdef", "a"},
      {"0123456789abXXXX", "b"},
      {"0123456789ab", "b"},
      {"0123456789abffff", "b"},  // an unknown long ID falls back to its short form
      {"short", "s"},
      {"shor", nullptr},
      {"0123456789a", nullptr},
      {"", nullptr},
  };
  // Keys match as a whole, not by prefix: "shor" and the 11-character "0123456789a" find nothing
  // although longer keys begin with them.
  for (const Case& c : cases) {
    const Container* got = lookupContainer(index, c.id);
    // The null case is split off because comparing a std::string with a null const char* is
    // undefined behaviour.
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.id;
    } else {
      ASSERT_NE(got, nullptr) << c.id;
      EXPECT_EQ(got->Name, c.want) << c.id;
    }
  }
  EXPECT_TRUE(buildContainerIndex({}).empty());
  EXPECT_EQ(lookupContainer(containerIndex{}, "0123456789abcdef"), nullptr);
}

// Takes tasks from the fixture, alters copies where needed, and shows how the state decides
// whether the status time stamp becomes the start or the completion, and what the linked container
// adds.
TEST(MapSwarmTask, StatesTimesAndContainerLinks) {
  std::vector<SwarmTask> engine = fixtureTasks();
  ASSERT_EQ(engine.size(), 6u);
  std::map<std::string, SwarmTask> byID;
  // Looking up an ID that the fixture lacks would insert an empty task, which then fails the
  // expectations below instead of crashing.
  for (const SwarmTask& t : engine) byID[t.ID] = t;
  std::vector<SwarmService> services = fixtureServices();
  // Points into services, so that vector has to stay alive and unchanged for as long as websvc is
  // passed to mapSwarmTask.
  const SwarmService* websvc = nullptr;
  for (const SwarmService& s : services) {
    if (s.Spec.Name == "websvc") websvc = &s;
  }
  ASSERT_NE(websvc, nullptr);

  Container web1 = container("82ccc339919ca2c89b5c9486d7215bf46835bda3d59a2f0f858203633cf42bfd",
                             "websvc.1.xvpux");
  // The containers' times lie a few thousand seconds after 1970, far from the fixture's stamps, so
  // each result tells which source it came from.
  web1.StartedAt = Time::fromUnix(1000);
  Container failed = container("6097d3822e6c6c78c20cd4f7c2351a637e79a03dc79701c6ad9164db33ee44d2",
                               "fx-failing.1.dog0y");
  failed.StartedAt = Time::fromUnix(2000);
  failed.FinishedAt = Time::fromUnix(3000);
  Container global = container("7b16abc0e0c983442ab17412337c49b35c90c95b924945a6ac9c287a52a875ea",
                               "fx-global.7mk37.7l7si");
  global.StartedAt = Time::fromUnix(4000);
  containerIndex index = buildContainerIndex({web1, failed, global});

  // Running, linked by the full ID: the task's own time stamp is the start.
  Task t = mapSwarmTask(byID["xvpux1x5wtwkdiafsx42z2s80"], websvc, index);
  EXPECT_EQ(t.ServiceID, "c4nb7ham0yf2cmmd7vyve6ssf");
  EXPECT_EQ(t.ServiceName, "websvc");
  EXPECT_EQ(t.Slot, 1);
  EXPECT_EQ(t.NodeID, kNodeID);
  EXPECT_EQ(t.NodeName, "");
  EXPECT_EQ(t.DesiredState, "running");
  EXPECT_EQ(t.CurrentState, "running");
  EXPECT_EQ(t.Message, "started");
  EXPECT_EQ(t.ContainerID, web1.ID);
  EXPECT_EQ(t.ContainerName, "websvc.1.xvpux");
  // The stamp takes precedence: web1's own start, Unix time 1000, is not used.
  EXPECT_EQ(text(t.StartedAt), "2026-12-20T04:48:52.972856002Z");
  EXPECT_FALSE(t.CompletedAt);
  EXPECT_EQ(text(t.CreatedAt), "2026-12-20T04:48:52.699025354Z");
  EXPECT_TRUE(t.UpdatedAt);

  // Failed, named by the short ID: linked to the full ID; the stamp is the completion and the
  // container lends only its start.
  SwarmTask shortRef = byID["dog0yqafvhdj3g3e9glxjpv36"];
  // The reference becomes 6097d3822e6c, the short key under which the index files this container.
  // The mapped task must still carry the full 64-character ID.
  shortRef.Status.ContainerStatus->ContainerID = failed.ID.substr(0, 12);
  t = mapSwarmTask(shortRef, nullptr, index);
  EXPECT_EQ(t.ServiceName, "");
  EXPECT_EQ(t.CurrentState, "failed");
  EXPECT_EQ(t.Error, "task: non-zero exit (2)");
  EXPECT_EQ(t.ContainerID, failed.ID);
  EXPECT_EQ(t.ContainerName, "fx-failing.1.dog0y");
  // The stamp already supplies the completion, so the container's FinishedAt of 3000 is ignored.
  EXPECT_EQ(text(t.CompletedAt), "2026-12-20T04:55:56.897805624Z");
  EXPECT_EQ(t.StartedAt, Time::fromUnix(2000));

  // "Running" is not "running": no start from the stamp, but the container's start is taken.
  SwarmTask capital = byID["7l7si4ujmhus7tws5lcsf4hrr"];
  capital.Status.State = "Running";
  t = mapSwarmTask(capital, nullptr, index);
  EXPECT_EQ(t.StartedAt, Time::fromUnix(4000));
  EXPECT_FALSE(t.CompletedAt);
  // Tasks of a global service have no slot number, which reads as 0.
  EXPECT_EQ(t.Slot, 0);

  // "SHUTDOWN" is a completed state; its container is not among this cycle's.
  SwarmTask shutdown = byID["sbcfp7uywfaa96md3hokfyihx"];
  shutdown.Status.State = "SHUTDOWN";
  t = mapSwarmTask(shutdown, nullptr, index);
  EXPECT_EQ(text(t.CompletedAt), "2026-12-20T04:56:30.70036282Z");
  EXPECT_FALSE(t.StartedAt);
  // Without a match the ID that the swarm gave is kept, and only the name stays empty.
  EXPECT_EQ(t.ContainerID, "24408c5b7956311a65730bbff54c60467e96a2679947a03fc8f9b1f2d56e6904");
  EXPECT_EQ(t.ContainerName, "");

  // Without an index nothing is linked or borrowed; unset times stay zero or absent.
  SwarmTask bare = byID["xvpux1x5wtwkdiafsx42z2s80"];
  bare.CreatedAt = "";
  bare.UpdatedAt = "0001-01-01T00:00:00Z";
  bare.Status.Timestamp = "";
  t = mapSwarmTask(bare, websvc, containerIndex{});
  // CreatedAt is a plain time, so unset shows as the zero time; UpdatedAt is optional and is
  // absent instead.
  EXPECT_TRUE(t.CreatedAt.isZero());
  EXPECT_FALSE(t.UpdatedAt);
  // The state is still "running", but the stamp is empty and there is no container to supply a
  // start.
  EXPECT_FALSE(t.StartedAt);
  EXPECT_EQ(t.ContainerID, web1.ID);
  EXPECT_EQ(t.ContainerName, "");
}

// Fills just the three sort keys; the ID doubles as the label by which the test reads the
// resulting order.
Task sortable(std::string service, int64_t slot, std::string id) {
  Task t;
  t.ServiceName = std::move(service);
  t.Slot = slot;
  t.ID = std::move(id);
  return t;
}

TEST(SwarmSort, TasksByServiceSlotIDAndServicesByNameID) {
  // In byte order B (0x42) precedes a (0x61), so B leads despite its slot 9. The slots of a then
  // run -1, 1, 1, 2, and the tie at slot 1 is settled by ID, t2 before t3.
  std::vector<Task> tasks = {sortable("b", 1, "t5"),  sortable("a", 2, "t4"),
                             sortable("a", 1, "t3"),  sortable("a", 1, "t2"),
                             sortable("a", -1, "t9"), sortable("B", 9, "t1")};
  sortSwarmTasks(tasks);
  std::vector<std::string> order;
  for (const Task& t : tasks) order.push_back(t.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"t1", "t9", "t2", "t3", "t4", "t5"}));

  // "Web" comes before "api" for the same reason, and the two "web" services are ordered by ID, 1
  // before 2.
  std::vector<Service> services(4);
  services[0].Name = "web", services[0].ID = "2";
  services[1].Name = "api", services[1].ID = "9";
  services[2].Name = "web", services[2].ID = "1";
  services[3].Name = "Web", services[3].ID = "5";
  sortSwarmServices(services);
  order.clear();
  for (const Service& s : services) order.push_back(s.ID);
  EXPECT_EQ(order, (std::vector<std::string>{"5", "9", "1", "2"}));
}

// ---- the Agent's swarm collection against a fake engine ----

class SwarmCollect : public ::testing::Test {
 protected:
  SwarmCollect() : engine_(dir_.path() + "/docker.sock", testing::FakeEngine::kDocker) {
    engine_.serve("/services", 200, readFixture("services-status.json"));
    engine_.serve("/tasks", 200, readFixture("tasks.json"));
    build();
    Result<Info> info = decodeInfo(engine_.fixture("docker-20.10/info.json"));
    EXPECT_TRUE(info.ok());
    if (info.ok()) manager_ = *info;
    // The worker is the same node with the same ID and state; it differs only in lacking control
    // and the cluster record, so differing results stem from the role.
    worker_ = manager_;
    worker_.Swarm.ControlAvailable = false;
    worker_.Swarm.Cluster.reset();
    engine_.clearRequests();
  }

  // The agent, on the engine (or on another, such as a Podman one), with these settings.
  void build(std::function<void(Config&)> edit = {}, testing::FakeEngine* engine = nullptr) {
    // The old agent goes first, so when newAgent fails agent_ is null rather than one with earlier
    // settings. That is why tests assert agent_ after build().
    agent_.reset();
    Config cfg = testsupport::testConfig(server_.url(), logs_);
    // Runs after the defaults are filled in, so an edit can override any of them.
    if (edit) edit(cfg);
    testing::FakeEngine& on = engine ? *engine : engine_;
    auto a = newAgent(cfg, testsupport::testEnvironment(on.host(), dir_.path()));
    EXPECT_TRUE(a.ok()) << a.error().text();
    if (a.ok()) agent_ = std::move(*a);
    // Drops whatever was asked while the agent was being created; the requests seen later then
    // come from collections alone.
    on.clearRequests();
  }
  static std::function<void(Config&)> scope(std::string s) {
    // Captures the text by value, since the parameter is gone by the time build() calls the
    // function.
    return [s](Config& c) { c.SwarmScope = s; };
  }

  // Leaving containers out means that there is no container list, which differs from passing an
  // empty one.
  SwarmData collect(const Info& info, std::optional<std::vector<Container>> containers = {}) {
    return agent_->collectSwarmData(Context::background(), info, containers);
  }

  std::vector<testing::RecordedRequest> requestsTo(const std::string& suffix) const {
    std::vector<testing::RecordedRequest> out;
    for (const testing::RecordedRequest& r : engine_.requests()) {
      // Matches the end of the path, so a leading API version does not matter. The size test comes
      // first because the unsigned subtraction would wrap for a shorter path and compare would
      // throw.
      if (r.path.size() >= suffix.size() &&
          r.path.compare(r.path.size() - suffix.size(), suffix.size(), suffix) == 0) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Two task containers of a service that the fixtures do not know.
  static std::vector<Container> localTaskContainers() {
    // Slot 2 comes first in the list, so results in slot order show that inferred tasks were
    // sorted. No label names a node, so the node ID has to come from the engine info.
    Container a = container("aaaaaaaaaaaaaaaa1", "local.2");
    a.State = "running";
    a.Labels = {{std::string(kLabelServiceID), "local-svc"},
                {std::string(kLabelServiceName), "local"},
                {std::string(kLabelSlot), "2"}};
    Container b = a;
    b.ID = "bbbbbbbbbbbbbbbb1";
    b.Name = "local.1";
    b.Labels[std::string(kLabelSlot)] = "1";
    return {a, b};
  }

  // Declaration order matters: engine_ is constructed with a socket path inside dir_, so dir_
  // comes before it. agent_ follows the server, the engine and the log, and is therefore destroyed
  // while they still exist.
  testing::TempDir dir_;
  testing::FakeHttpServer server_;
  testing::FakeEngine engine_;
  LogCapture logs_;
  std::unique_ptr<Agent> agent_;
  Info manager_;
  Info worker_;
};

TEST_F(SwarmCollect, ManagerAutoScopeListsTheWholeSwarm) {
  build(scope("auto"));
  ASSERT_TRUE(agent_);
  // The containers belong to a service "local" that must not appear below: when the manager's
  // lists succeed, nothing inferred is mixed in.
  SwarmData d = collect(manager_, localTaskContainers());
  ASSERT_TRUE(d.swarm);
  EXPECT_EQ(d.swarm->NodeID, kNodeID);
  EXPECT_EQ(d.swarm->NodeRole, "manager");
  EXPECT_EQ(d.swarm->LocalState, "active");
  EXPECT_TRUE(d.swarm->ControlAvailable);
  EXPECT_EQ(d.swarm->ClusterID, "x24j7ir26hmq5p2lbxm0hdwza");
  EXPECT_EQ(d.swarm->ClusterName, "default");
  EXPECT_EQ(d.swarm->Scope, "cluster");
  EXPECT_EQ(d.swarm->Error, "");

  std::vector<std::string> names;
  for (const Service& s : d.services) names.push_back(s.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"fx-failing", "fx-gjob", "fx-global", "fx-hostport",
                                             "fx-ingress", "fx-job", "websvc"}));
  std::vector<std::string> tasks;
  for (const Task& t : d.tasks) tasks.push_back(t.ServiceName + "/" + std::to_string(t.Slot));
  // Two tasks of fx-global share slot 0, so the label alone cannot tell them apart.
  EXPECT_EQ(tasks, (std::vector<std::string>{"fx-failing/1", "fx-global/0", "fx-global/0",
                                             "fx-job/1", "websvc/1", "websvc/2"}));
  ASSERT_EQ(requestsTo("/tasks").size(), 1u);
  // Cluster scope sends no node filter, so the tasks of other nodes are included.
  EXPECT_EQ(requestsTo("/tasks")[0].param("filters"), "");
  ASSERT_EQ(requestsTo("/services").size(), 1u);
  // Without status=true the Docker API leaves out the ServiceStatus counts from which the running,
  // desired and completed numbers are taken.
  EXPECT_EQ(requestsTo("/services")[0].param("status"), "true");
  EXPECT_TRUE(logs_.find(std::string(kSwarmFallbackMessage)).empty());
}

TEST_F(SwarmCollect, NodeScopeFiltersTasksByNodeAndServicesByTask) {
  build(scope("node"));
  ASSERT_TRUE(agent_);
  // t1 carries the ID of websvc, while t2 names a service that is not in the service list.
  engine_.serve("/tasks", 200,
                R"([{"ID":"t1","ServiceID":"c4nb7ham0yf2cmmd7vyve6ssf","Slot":1,)"
                R"("Status":{"State":"running"}},{"ID":"t2","ServiceID":"gone","Slot":1}])");
  SwarmData d = collect(manager_);
  ASSERT_EQ(requestsTo("/tasks").size(), 1u);
  // Compared as parsed JSON, so spacing in the query text does not matter.
  nlohmann::json filters = nlohmann::json::parse(requestsTo("/tasks")[0].param("filters"));
  EXPECT_EQ(filters, nlohmann::json::parse(R"({"node":["7mk37cl4cbnd3d9hsbzkiyvlv"]})"));
  // Of the seven services only websvc is referred to by a task; "gone" adds none, yet its task t2
  // is kept.
  ASSERT_EQ(d.services.size(), 1u);
  EXPECT_EQ(d.services[0].Name, "websvc");
  ASSERT_EQ(d.tasks.size(), 2u);
  EXPECT_EQ(d.tasks[0].ID, "t2");  // its service is unknown: empty name sorts first
  EXPECT_EQ(d.tasks[0].ServiceName, "");
  EXPECT_EQ(d.swarm->Scope, "node");

  // A node without tasks that name a service reports every service.
  engine_.serve("/tasks", 200, R"([{"ID":"t3"}])");
  d = collect(manager_);
  EXPECT_EQ(d.services.size(), 7u);
  engine_.serve("/tasks", 200, "[]");
  d = collect(manager_);
  EXPECT_EQ(d.services.size(), 7u);
  EXPECT_TRUE(d.tasks.empty());
}

TEST_F(SwarmCollect, RefusedListFallsBackToInferenceWithOneWarning) {
  build(scope("cluster"));
  ASSERT_TRUE(agent_);
  const std::pair<const char*, const char*> lists[] = {{"/services", "services-status.json"},
                                                       {"/tasks", "tasks.json"}};
  for (const auto& [refused, fixture] : lists) {
    SCOPED_TRACE(refused);
    // The log keeps growing over both rounds, so each round expects exactly one warning more than
    // it started with.
    const size_t before = logs_.find(std::string(kSwarmFallbackMessage)).size();
    engine_.serve(refused, 500, R"({"message":"rpc error: manager unavailable"})");
    SwarmData d = collect(manager_, localTaskContainers());
    std::vector<nlohmann::json> warnings = logs_.find(std::string(kSwarmFallbackMessage));
    ASSERT_EQ(warnings.size(), before + 1);
    EXPECT_EQ(warnings.back()["level"], "warn");
    EXPECT_NE(warnings.back().value("error", "").find("manager unavailable"), std::string::npos);
    ASSERT_EQ(d.tasks.size(), 2u);  // inferred and ordered by slot
    EXPECT_EQ(d.tasks[0].ContainerID, "bbbbbbbbbbbbbbbb1");
    EXPECT_EQ(d.tasks[1].Slot, 2);
    EXPECT_EQ(d.tasks[0].NodeID, kNodeID);
    // Both lists are replaced even though one request was refused: in the second round /services
    // answers normally, and still only the inferred service is reported.
    ASSERT_EQ(d.services.size(), 1u);
    EXPECT_EQ(d.services[0].ID, "local-svc");
    EXPECT_EQ(d.services[0].RunningTasks, 2);
    // The configured scope is "cluster", but inferred data covers this node's containers only, and
    // the section says so.
    EXPECT_EQ(d.swarm->Scope, "node");
    // Restores the good answer, so that the next round has a single refused list again.
    engine_.serve(refused, 200, readFixture(fixture));
  }
}

TEST_F(SwarmCollect, SwitchesDecideWhatIsAskedAndKept) {
  // The containers alone are also asked for, so that none of the three means all three.
  auto only = [](bool services, bool tasks) {
    return [=](Config& c) {
      c.SwarmScope = "node";
      c.IncludeContainers = true;
      c.IncludeServices = services;
      c.IncludeTasks = tasks;
    };
  };
  build(only(true, false));
  ASSERT_TRUE(agent_);
  SwarmData d = collect(manager_, localTaskContainers());
  EXPECT_EQ(d.services.size(), 7u);  // unfiltered without tasks
  EXPECT_TRUE(d.tasks.empty());
  EXPECT_TRUE(requestsTo("/tasks").empty());

  build(only(false, true));
  ASSERT_TRUE(agent_);
  d = collect(manager_);
  EXPECT_TRUE(d.services.empty());
  EXPECT_EQ(d.tasks.size(), 6u);

  build(only(false, false));
  ASSERT_TRUE(agent_);
  d = collect(manager_, localTaskContainers());
  EXPECT_TRUE(d.services.empty());
  EXPECT_TRUE(d.tasks.empty());
  // With both lists switched off the engine is not contacted at all, while the swarm section is
  // still filled from the info passed in.
  EXPECT_TRUE(engine_.requests().empty());
  ASSERT_TRUE(d.swarm);
}

TEST_F(SwarmCollect, ManagerWithoutContainersKeepsTheSwarmsContainerIDs) {
  ASSERT_TRUE(agent_);
  SwarmData d = collect(manager_, std::nullopt);
  const Task* t = findTask(d.tasks, "xvpux1x5wtwkdiafsx42z2s80");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ContainerID, "82ccc339919ca2c89b5c9486d7215bf46835bda3d59a2f0f858203633cf42bfd");
  EXPECT_EQ(t->ContainerName, "");

  // t points into d.tasks, which the next collect replaces. The ID is copied into c before that,
  // and t is looked up again afterwards.
  Container c = container(t->ContainerID, "websvc.1.x");
  d = collect(manager_, std::vector<Container>{c});
  t = findTask(d.tasks, "xvpux1x5wtwkdiafsx42z2s80");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->ContainerName, "websvc.1.x");
}

TEST_F(SwarmCollect, WorkerInfersAndNeverAsksTheManager) {
  build(scope("cluster"));
  ASSERT_TRUE(agent_);
  SwarmData d = collect(worker_, localTaskContainers());
  ASSERT_TRUE(d.swarm);
  EXPECT_EQ(d.swarm->NodeRole, "worker");
  EXPECT_EQ(d.swarm->ClusterID, "");
  // Inference produced something, so the configured "cluster" gives way to "node".
  EXPECT_EQ(d.swarm->Scope, "node");
  EXPECT_EQ(d.tasks.size(), 2u);
  EXPECT_EQ(d.services.size(), 1u);

  // With an empty list nothing can be inferred, and the section keeps the configured scope.
  d = collect(worker_, std::vector<Container>{});
  EXPECT_EQ(d.swarm->Scope, "cluster");
  EXPECT_TRUE(d.tasks.empty());
  EXPECT_TRUE(d.services.empty());
  // Covers both collections above, as nothing has cleared the requests since build().
  EXPECT_TRUE(engine_.requests().empty());

  build(scope("auto"));
  ASSERT_TRUE(agent_);
  EXPECT_EQ(agent_->resolvedSwarmScope(worker_), "node");
  EXPECT_EQ(agent_->resolvedSwarmScope(manager_), "cluster");
  EXPECT_EQ(resolveSwarmScope("bogus", manager_), "node");  // New lets no such scope through
}

TEST_F(SwarmCollect, NoSwarmSectionOutsideSwarmsAndOnPodman) {
  ASSERT_TRUE(agent_);
  Info none;
  EXPECT_FALSE(collect(none).swarm);
  // An error made of white space alone counts as no error, so it does not bring up a swarm
  // section.
  none.Swarm.Error = " \t\n";
  EXPECT_FALSE(collect(none).swarm);

  Info inactive;
  // A known state is enough for a section, but on an inactive node the containers' swarm labels
  // are not turned into tasks or services.
  inactive.Swarm.LocalNodeState = "inactive";
  SwarmData d = collect(inactive, localTaskContainers());
  ASSERT_TRUE(d.swarm);
  EXPECT_EQ(d.swarm->NodeRole, "worker");
  EXPECT_EQ(d.swarm->LocalState, "inactive");
  EXPECT_EQ(d.swarm->Scope, "node");
  EXPECT_TRUE(d.tasks.empty());
  EXPECT_TRUE(d.services.empty());

  Info broken;
  broken.Swarm.LocalNodeState = "error";
  broken.Swarm.Error = "  cannot join  ";
  d = collect(broken);
  ASSERT_TRUE(d.swarm);
  EXPECT_EQ(d.swarm->Error, "cannot join");

  // Podman has no swarms, whatever its /info says.
  testing::FakeEngine podman(testing::FakeEngine::kPodman);
  build({}, &podman);
  ASSERT_TRUE(agent_);
  d = collect(manager_, localTaskContainers());
  EXPECT_FALSE(d.swarm);
  EXPECT_TRUE(d.tasks.empty());
  EXPECT_TRUE(d.services.empty());
  EXPECT_TRUE(podman.requests().empty());
}

}  // namespace
}  // namespace movra::dockeragent
