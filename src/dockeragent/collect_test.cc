/*
 * Runs the agent's container pass against a scripted engine and checks the records returned, the
 * requests made, the log lines written and the CPU samples left behind. The Collect tests load a
 * scenario, build an agent against it and drive collectContainers through pass(), often twice
 * because a CPU figure is measured from the sample of the pass before. Failures, delays and edited
 * list entries are laid over the scenario, before or between passes. The remaining tests need no
 * agent: they call the parsing helpers directly, or a containerStatsSource whose kernel counters
 * are a lambda.
 */
#include <gtest/gtest.h>

#include <thread>
#include <tuple>

#include "base/json_writer.h"
#include "base/strings.h"
#include "dockeragent/agent_test_support.h"
#include "dockeragent/collect_internal.h"
#include "dockeragent/engine/engine_client.h"
#include "dockeragent/usage_internal.h"
#include "testing/fake_engine.h"
#include "testing/files.h"

namespace movra::dockeragent {
namespace {

using agents::docker::Container;
using testing::FakeEngine;
using testing::FakeReply;
using testing::readFile;
using testing::RecordedRequest;
using testsupport::LogCapture;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The scenarios of testdata/dockeragent/collect/, one folder per engine.
const std::string kScenarios = MOVRA_TESTDATA_DIR "/dockeragent/collect/";

// The record as its JSON text, so that two whole records can be compared in one equality and the
// report's spelling of a value can be searched for.
std::string encoded(const Container& c) {
  JsonWriter w;
  agents::docker::encode(w, c);
  return w.text();
}

// Keeps the order of the pass, so comparing against a literal list checks the order of the records
// as well as which ones are present.
std::vector<std::string> names(const std::vector<Container>& cs) {
  std::vector<std::string> out;
  for (const Container& c : cs) out.push_back(c.Name);
  return out;
}

// The result points into cs, so the vector must outlive it. Null means no record has that name,
// which is how a test shows that a container was left out.
const Container* byName(const std::vector<Container>& cs, const std::string& name) {
  for (const Container& c : cs) {
    if (c.Name == name) return &c;
  }
  return nullptr;
}

// Tests declare the engine and the log capture before the agent, so the agent is destroyed first,
// while both are still there.
class Collect : public ::testing::Test {
 protected:
  // Both edits run before newAgent sees the config and environment, so changes to them take part
  // in the agent's construction. A failed build records a test failure and returns null, so
  // callers check with ASSERT_NE; an ASSERT here would not compile, because it needs a function
  // returning void.
  std::unique_ptr<Agent> build(const FakeEngine& engine, const LogCapture& logs,
                               std::function<void(Config&)> edit = {},
                               std::function<void(agentEnvironment&)> editEnv = {}) {
    Config cfg = testsupport::testConfig(server_.url(), logs);
    if (edit) edit(cfg);
    agentEnvironment env = testsupport::testEnvironment(engine.host(), root_.path());
    if (editEnv) editEnv(env);
    auto a = newAgent(cfg, std::move(env));
    EXPECT_TRUE(a.ok()) << a.error().text();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // For passes expected to succeed: an error is recorded and an empty list returned. A test that
  // looks at the Result itself calls collectContainers directly.
  std::vector<Container> pass(Agent& agent) {
    Result<std::vector<Container>> r = agent.collectContainers(Context::background());
    EXPECT_TRUE(r.ok()) << r.error().text();
    return r.ok() ? *r : std::vector<Container>{};
  }

  testing::TempDir root_;
  testing::FakeHttpServer server_;
};

TEST_F(Collect, DockerRecords) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "docker");
  LogCapture logs;
  const std::string exitedID = engine.idOf("fx-exited");
  // The exited container gets a seeded CPU sample that the pass must drop. Its fetch carries no
  // statistics, so buildContainerRecord calls forget, and a later restart is not measured from
  // counters of the earlier run.
  auto agent = build(
      engine, logs, [](Config& c) { c.CollectDiskMetrics = true; },
      [&](agentEnvironment& env) {
        env.earlierCPUSamples[exitedID] = cpuSample{1, 1, 1, {}};  // from before it stopped
      });
  ASSERT_NE(agent, nullptr);

  std::vector<Container> first = pass(*agent);
  // The records come in the engine's list order, whatever order the fetches finished in, because
  // each worker writes to its entry's own slot.
  EXPECT_EQ(names(first),
            (std::vector<std::string>{"fx-running", "fx-exited", "fx-paused", "fx-created",
                                      "fx-mounts", "fx-port", "fx-healthy"}));
  auto lists = engine.requests("/containers/json");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].query, "all=1");  // no filter without configured states
  auto inspects = engine.requests("/json");
  // The list request's path also ends in "/json", so it is counted along with the seven
  // inspections: 1 + 7 = 8. It was sent first, so the last one is an inspection.
  ASSERT_EQ(inspects.size(), 1u + first.size());
  EXPECT_EQ(inspects.back().query, "size=1");
  // Statistics only for what the inspection found running or paused.
  std::set<std::string> statsFor;
  for (const RecordedRequest& r : engine.requests("/stats")) {
    EXPECT_EQ(r.query, "stream=false&one-shot=true");
    statsFor.insert(r.path);
  }
  // Seven containers less the exited and the created one, for which needsStats is false.
  EXPECT_EQ(statsFor.size(), 5u);
  EXPECT_FALSE(statsFor.count("/v1.41/containers/" + exitedID + "/stats"));
  EXPECT_FALSE(statsFor.count("/v1.41/containers/" + engine.idOf("fx-created") + "/stats"));

  const Container& running = *byName(first, "fx-running");
  EXPECT_EQ(running.ID, engine.idOf("fx-running"));
  EXPECT_EQ(running.Image, "bb:1");
  EXPECT_EQ(running.State, "running");
  EXPECT_EQ(running.Status, "Up 4 minutes");
  EXPECT_TRUE(running.CreatedAt.sameInstant(Time::fromUnix(1797742513)));
  // The instant and the offset are checked apart: createdAt moves the engine's Unix seconds into
  // the local zone, whose offset depends on the machine running the test.
  EXPECT_EQ(running.CreatedAt.offsetSeconds, Time::fromUnix(1797742513).local().offsetSeconds);
  EXPECT_EQ(running.CPUPercent, 0);  // first sample
  // Less than the raw usage counter: calculateMemoryUsage takes inactive file cache off, as in
  // PodmanMemoryFigureFollowsItsVersion, where 1000 less 300 gives 700. Here 2228224 bytes remain.
  EXPECT_EQ(running.MemoryUsageBytes, 2244608 - 16384);
  EXPECT_EQ(running.MemoryLimitBytes, 268435456);
  EXPECT_GT(running.MemoryPercent, 0);
  ASSERT_TRUE(running.StartedAt.has_value());
  EXPECT_EQ(*formatRFC3339Nano(*running.StartedAt), "2026-12-20T04:55:13.647676594Z");
  EXPECT_FALSE(running.FinishedAt.has_value());
  EXPECT_EQ(running.Labels, (agents::docker::LabelTable{{"fx.scenario", "running"}}));
  EXPECT_EQ(running.Health, "");
  EXPECT_FALSE(running.Podman.has_value());  // Docker: never

  const Container& exited = *byName(first, "fx-exited");
  EXPECT_EQ(exited.ExitCode, 3);
  // Without statistics these members keep the values of a fresh Container, and BlockIO stays unset
  // rather than becoming an empty summary.
  EXPECT_EQ(exited.CPUPercent, 0);
  EXPECT_EQ(exited.MemoryUsageBytes, 0);
  EXPECT_EQ(exited.MemoryLimitBytes, 0);
  EXPECT_EQ(exited.UptimeSeconds, 0);
  EXPECT_FALSE(exited.BlockIO.has_value());
  ASSERT_TRUE(exited.FinishedAt.has_value());
  EXPECT_EQ(*formatRFC3339Nano(*exited.FinishedAt), "2026-12-20T04:55:13.91167353Z");
  EXPECT_TRUE(exited.StartedAt.has_value());
  EXPECT_FALSE(agent->cpuSamples().sample(exitedID).has_value());

  const Container& paused = *byName(first, "fx-paused");
  EXPECT_EQ(paused.MemoryUsageBytes, 311296);
  // A paused container still gets statistics, so its sample is written like a running one's and
  // the next pass can measure from it.
  EXPECT_TRUE(agent->cpuSamples().sample(paused.ID).has_value());

  const Container& created = *byName(first, "fx-created");
  // parseTime turns an empty or year 1 text into the zero Time, and buildContainerRecord leaves a
  // zero Time unset instead of reporting it.
  EXPECT_FALSE(created.StartedAt.has_value());
  EXPECT_FALSE(created.FinishedAt.has_value());
  EXPECT_EQ(created.UptimeSeconds, 0);

  const Container& mounts = *byName(first, "fx-mounts");
  ASSERT_EQ(mounts.Mounts.size(), 2u);
  EXPECT_EQ(mounts.Mounts[0].Type, "bind");
  EXPECT_EQ(mounts.Mounts[0].Source, "/srv/fx-bind");
  EXPECT_EQ(mounts.Mounts[0].Destination, "/data");
  EXPECT_EQ(mounts.Mounts[0].Mode, "ro");
  EXPECT_FALSE(mounts.Mounts[0].RW);
  EXPECT_EQ(mounts.Mounts[0].Propagation, "rprivate");
  EXPECT_EQ(mounts.Mounts[1].Name, "fx-vol");
  EXPECT_EQ(mounts.Mounts[1].Driver, "local");
  EXPECT_TRUE(mounts.Mounts[1].RW);
  EXPECT_EQ(mounts.RootFilesystemBytes, 1982256);
  // A missing size is read as 0 too (value_or), so this figure alone does not tell "nothing
  // written" from "not reported".
  EXPECT_EQ(mounts.WritableLayerBytes, 0);
  ASSERT_EQ(mounts.Networks.size(), 1u);
  EXPECT_EQ(mounts.Networks[0].Name, "none");

  const Container& port = *byName(first, "fx-port");
  ASSERT_EQ(port.Ports.size(), 1u);
  EXPECT_EQ(port.Ports[0].PrivatePort, 80);
  EXPECT_EQ(port.Ports[0].PublicPort, 18080);
  EXPECT_EQ(port.Ports[0].Protocol, "tcp");
  EXPECT_EQ(port.Ports[0].IP, "127.0.0.1");
  ASSERT_EQ(port.Networks.size(), 1u);
  EXPECT_EQ(port.Networks[0].Name, "fx-net");
  EXPECT_EQ(port.Networks[0].IPv4, "172.18.0.2");

  EXPECT_EQ(byName(first, "fx-healthy")->Health, "healthy");

  auto disk = logs.find("Collected container disk metrics");
  // One line per record, written while the records are built in list order after the fetches. That
  // makes index 4 fx-mounts, the fifth name in the list above.
  ASSERT_EQ(disk.size(), first.size());
  EXPECT_EQ(disk[4]["level"], "debug");
  EXPECT_EQ(disk[4]["container"], "fx-mounts");
  EXPECT_EQ(disk[4]["writableLayerBytes"], 0);
  EXPECT_EQ(disk[4]["rootFilesystemBytes"], 1982256);
  EXPECT_EQ(disk[4]["mountCount"], 2);

  // The next report measures the busy container against the sample kept from this one.
  std::vector<Container> second = pass(*agent);
  // Docker's usual formula: the container's CPU time over the host's between the two samples,
  // times the CPU count, times 100. Here that is about 0.0038194 * 15 * 100, or 5.73 percent.
  EXPECT_NEAR(byName(second, "fx-running")->CPUPercent, 115'268'766.0 / 30'180'000'000.0 * 15 * 100,
              1e-9);
}

// Relies on the test config leaving CollectDiskMetrics off. The flag is passed down as withSizes,
// so neither the size query nor the debug line may appear.
TEST_F(Collect, WithoutDiskMetricsNoSizes) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "docker");
  LogCapture logs;
  auto agent = build(engine, logs);
  ASSERT_NE(agent, nullptr);
  std::vector<Container> cs = pass(*agent);
  EXPECT_EQ(cs.size(), 7u);
  for (const RecordedRequest& r : engine.requests("/json"))
    EXPECT_EQ(r.query.find("size"), std::string::npos);
  EXPECT_TRUE(logs.find("Collected container disk metrics").empty());
}

TEST_F(Collect, OneFailingContainerIsLeftOut) {
  struct Case {
    std::string name;
    std::string container;
    bool inspect;  // else statistics
    FakeReply reply;
    std::string wantError;
  };
  // The wanted texts are beginnings. A refused call is wrapped as "inspect" or "stats", while a
  // body that cannot be decoded keeps the client's own "decode stats: " and must not read "stats:
  // decode stats: ".
  const std::vector<Case> cases = {
      {"inspect", "fx-mounts", true, FakeReply::json(500, R"({"message":"engine is busy"})"),
       "inspect: engine responded 500 Internal Server Error: engine is busy"},
      {"stats", "fx-running", false, FakeReply::json(404, R"({"message":"gone"})"),
       "stats: engine responded 404 Not Found: gone"},
      {"stats body", "fx-running", false, FakeReply::json(200, "[1,2]"), "decode stats: "},
  };
  // 1 takes the path that collects one container after another; 0 means not configured, so the
  // default of 128 applies and the concurrent path runs. Both must treat a failure alike.
  for (int64_t concurrency : {1, 0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " at concurrency " + std::to_string(concurrency));
      FakeEngine engine(FakeEngine::kDockerNoSwarm);
      engine.loadScenario(kScenarios + "docker");
      LogCapture logs;
      auto agent = build(engine, logs, [&](Config& cfg) { cfg.Concurrency = concurrency; });
      ASSERT_NE(agent, nullptr);
      // An undisturbed pass first, so that the container has a CPU sample which the failing pass
      // could lose.
      pass(*agent);
      const std::string id = engine.idOf(c.container);
      ASSERT_TRUE(agent->cpuSamples().sample(id).has_value());
      if (c.inspect) {
        engine.failInspect(c.container, c.reply);
      } else {
        // Despite its name this sets the reply to the statistics call, whatever its status: the
        // "stats body" case answers 200 with a body that is not a statistics document.
        engine.failStats(c.container, c.reply);
      }
      std::vector<Container> cs = pass(*agent);
      EXPECT_EQ(cs.size(), 6u);
      EXPECT_EQ(byName(cs, c.container), nullptr);
      // The id joined the active set before collection, and buildContainerRecord, which could have
      // called forget, is not reached for a failed fetch. Inserting the id only after a success
      // would let pruneStaleCPUSamples delete the sample and cost the container its next CPU
      // figure.
      EXPECT_TRUE(agent->cpuSamples().sample(id).has_value());  // it is still there
      auto warn = logs.find("Failed to collect container stats");
      ASSERT_EQ(warn.size(), 1u);
      EXPECT_EQ(warn[0]["level"], "warn");
      // Log lines carry every name with its slash, joined by commas, whereas the record's Name is
      // the first one without the slash. fx-mounts has two names in the scenario and shows the
      // difference.
      EXPECT_EQ(warn[0]["container"],
                c.container == "fx-mounts" ? "/fx-mounts,/other/fx-mounts" : "/" + c.container);
      // rfind with position 0 can match only at the start, so this is a prefix test. It leaves the
      // rest of the decoding error open.
      EXPECT_EQ(warn[0]["error"].get<std::string>().rfind(c.wantError, 0), 0u) << warn[0]["error"];
    }
  }
}

TEST_F(Collect, OutOfRangeMembersAreLeftOutAndWarnedOncePerContainer) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "docker");
  // Past the last second createdAt accepts, 253370678400, so the time is left out and a text added
  // to the omitted members.
  engine.editEntry("fx-running", json{{"Created", int64_t{400000000000}}});
  // Ports are unsigned 16-bit, 0 to 65535: 70000 is too large and -1 too small. Each bad member
  // sits beside a good one, to show that only the bad one is lost.
  engine.editEntry(
      "fx-exited",
      json{{"Ports", json::array({{{"PrivatePort", 70000}, {"PublicPort", 8080}, {"Type", "tcp"}},
                                  {{"PrivatePort", 80}, {"PublicPort", -1}, {"Type", "tcp"}}})}});
  LogCapture logs;
  auto agent = build(engine, logs);
  ASSERT_NE(agent, nullptr);
  std::vector<Container> first = pass(*agent);
  // The second pass meets the same bad members. The ids are still listed, so they stay in
  // warnedBadRecords_ and no further warning is logged.
  std::vector<Container> second = pass(*agent);
  ASSERT_EQ(first.size(), 7u);  // every container still reported
  EXPECT_EQ(second.size(), 7u);

  const Container* future = byName(first, "fx-running");
  ASSERT_NE(future, nullptr);
  EXPECT_TRUE(future->CreatedAt.isZero());
  // On a first pass the CPU figure is 0 for want of an earlier sample, so it is the memory figure
  // that makes the sum positive.
  EXPECT_GT(future->CPUPercent + future->MemoryUsageBytes, 0);  // the rest of it is there
  const Container* port = byName(first, "fx-exited");
  ASSERT_NE(port, nullptr);
  ASSERT_EQ(port->Ports.size(), 2u);
  // The bad member becomes 0 while the port entry and its other members stay: 70000 to 8080 is
  // reported as 0 to 8080.
  EXPECT_EQ(port->Ports[0].PrivatePort, 0);
  EXPECT_EQ(port->Ports[0].PublicPort, 8080);
  EXPECT_EQ(port->Ports[1].PrivatePort, 80);
  EXPECT_EQ(port->Ports[1].PublicPort, 0);
  // Each creation time must be one the report can write. The zero Time passes, and goes out as the
  // year 1 text checked next.
  for (const Container& c : first) EXPECT_TRUE(formatRFC3339Nano(c.CreatedAt).ok()) << c.Name;
  EXPECT_NE(encoded(*future).find(R"("createdAt":"0001-01-01T00:00:00Z")"), std::string::npos);

  std::vector<json> warned =
      logs.find("Container record has members out of range; reporting it without them");
  ASSERT_EQ(warned.size(), 2u);  // one per container over both passes
  EXPECT_EQ(warned[0]["level"], "warn");
  std::map<std::string, std::string> omitted;
  for (const json& w : warned) omitted[w["container"]] = w["omitted"];
  EXPECT_EQ(omitted["/fx-running"],
            R"(member "Created": 400000000000 is outside years 1 to 9998 as Unix seconds)");
  EXPECT_NE(omitted["/fx-exited"].find(
                R"(Ports[0].PrivatePort": 70000 out of range for unsigned 16-bit integer)"),
            std::string::npos)
      << omitted["/fx-exited"];
  EXPECT_NE(omitted["/fx-exited"].find(
                R"(Ports[1].PublicPort": -1 out of range for unsigned 16-bit integer)"),
            std::string::npos)
      << omitted["/fx-exited"];
}

TEST_F(Collect, EngineNamesInWarningsAreCut) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "docker");
  const std::string huge(300 * 1024, 'n');
  // The two edits lead to the two log lines that carry names. The bad Created gives fx-paused the
  // out-of-range warning; fx-healthy, with two huge names, fails its inspection below.
  engine.editEntry("fx-paused", json{{"Names", {"/" + huge}}, {"Created", int64_t{400000000000}}});
  engine.editEntry("fx-healthy", json{{"Names", {"/" + huge, "/" + huge}}});
  engine.failInspect("fx-healthy", FakeReply::json(500, R"({"message":"busy"})"));
  LogCapture logs;
  auto agent = build(engine, logs);
  ASSERT_NE(agent, nullptr);
  pass(*agent);
  for (const char* message :
       {"Container record has members out of range; reporting it without them",
        "Failed to collect container stats"}) {
    std::vector<json> warned = logs.find(message);
    ASSERT_EQ(warned.size(), 1u) << message;
    const std::string name = warned[0]["container"];
    // Only the out-of-range line has an "omitted" member, so its presence tells which text to
    // expect: one name for that line, two joined by a comma for the failure. The cut comes after
    // the join, so it bounds the whole text and not each name.
    EXPECT_EQ(name, clipText("/" + huge + (warned[0].contains("omitted") ? "" : ",/" + huge)))
        << message;
    // Checked apart from the equality above, which would also hold if clipText returned its input
    // uncut.
    EXPECT_LT(name.size(), kMaxQuotedBytes + 64) << message;
  }
}

TEST_F(Collect, StatusFilterAndOwnCheck) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "docker");
  // An engine that ignores the filter, and reads one state in capitals.
  engine.editEntry("fx-running", {{"State", "Running"}});
  LogCapture logs;
  // Two seeded samples must both go: one belongs to a container that is listed but fails the state
  // check, the other to an id the engine no longer lists. Neither reaches the active set.
  auto agent = build(
      engine, logs, [](Config& c) { c.ContainerStates = {"running"}; },
      [&](agentEnvironment& env) {
        env.earlierCPUSamples[engine.idOf("fx-exited")] = cpuSample{1, 1, 1, {}};
        env.earlierCPUSamples["no-longer-listed"] = cpuSample{1, 1, 1, {}};
      });
  ASSERT_NE(agent, nullptr);
  std::vector<Container> cs = pass(*agent);
  // The agent's own check lowers the entry's state before looking it up, so "Running" passes. The
  // paused, exited and created containers are dropped although the engine returned them.
  EXPECT_EQ(names(cs),
            (std::vector<std::string>{"fx-running", "fx-mounts", "fx-port", "fx-healthy"}));
  // Lowering is for the comparison only; the record keeps the engine's spelling.
  EXPECT_EQ(cs[0].State, "Running");
  auto lists = engine.requests("/containers/json");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_EQ(lists[0].param("all"), "1");
  EXPECT_EQ(lists[0].param("filters"), R"({"status":["running"]})");
  // What remains is one fresh sample for each container that passed the check, which also shows
  // that the seeded ones were pruned.
  std::set<std::string> kept;
  for (const std::string& id : agent->cpuSamples().ids()) kept.insert(id);
  EXPECT_EQ(kept, (std::set<std::string>{engine.idOf("fx-running"), engine.idOf("fx-mounts"),
                                         engine.idOf("fx-port"), engine.idOf("fx-healthy")}));
}

TEST_F(Collect, EmptyEngineAndFailedList) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "docker");
  LogCapture logs;
  auto earlier = [](agentEnvironment& env) { env.earlierCPUSamples["kept"] = cpuSample{}; };
  auto agent = build(engine, logs, {}, earlier);
  ASSERT_NE(agent, nullptr);
  // An empty list is a successful answer: no container is active, so pruning removes every sample,
  // "kept" included.
  engine.setContainerList(json::array());
  Result<std::vector<Container>> empty = agent->collectContainers(Context::background());
  ASSERT_TRUE(empty.ok()) << empty.error().text();
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(agent->cpuSamples().ids().empty());

  // A new agent, because the first one has just pruned its seeded sample.
  agent = build(engine, logs, {}, earlier);
  ASSERT_NE(agent, nullptr);
  engine.serve("/containers/json", 500, R"({"message":"boom"})");
  Result<std::vector<Container>> failed = agent->collectContainers(Context::background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(),
            "failed to list containers: engine responded 500 Internal Server Error: boom");
  // A failed list returns before the pass starts or prunes. It says nothing about which containers
  // exist, so treating it as an empty list would throw away samples still needed.
  EXPECT_TRUE(agent->cpuSamples().sample("kept").has_value());  // nothing else happened
}

TEST_F(Collect, PodmanMetadataAndTimeBasedCPU) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "podman");
  // Set before the agent is built, since the runtime the agent finds decides both the CPU formula
  // and whether Podman labels are read.
  engine.setLibpodHeaders(true);  // answers as Podman
  LogCapture logs;
  auto agent = build(engine, logs);
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(agent->runtime(), "podman");
  pass(*agent);
  // This pass can measure from the first one: 104749087 ns of CPU over 2.01492262 s of elapsed
  // time is about 5.2 percent. The CPU count plays no part in this figure.
  std::vector<Container> cs = pass(*agent);
  ASSERT_EQ(names(cs), (std::vector<std::string>{"fx-running", "fx-compose", "fx-exited"}));
  // One CPU fully busy is 100, not the 198 the host's busy-time counter would give.
  EXPECT_NEAR(cs[0].CPUPercent, 104'749'087.0 / 2.01492262 / 1e9 * 100, 1e-6);
  // Running under Podman is not enough for a record: none of this container's labels is one that
  // extractPodmanMetadata decides by.
  EXPECT_FALSE(cs[0].Podman.has_value());
  ASSERT_TRUE(cs[1].Podman.has_value());
  const agents::docker::PodmanContainer& p = *cs[1].Podman;
  EXPECT_EQ(p.ComposeProject, "fxproj");
  EXPECT_EQ(p.ComposeService, "web");
  EXPECT_EQ(p.ComposeWorkdir, "/srv/fxproj");
  EXPECT_EQ(p.ComposeConfig, "0123456789abcdef");
  EXPECT_EQ(p.AutoUpdatePolicy, "registry");
  EXPECT_EQ(p.AutoUpdateRestart, "true");
  EXPECT_EQ(cs[1].Health, "");  // Podman's empty health record

  engine.setLibpodHeaders(false);  // the same containers on Docker
  agent = build(engine, logs);
  ASSERT_NE(agent, nullptr);
  ASSERT_EQ(agent->runtime(), "docker");
  // The labels are unchanged, but buildContainerRecord reads them only when the runtime is Podman.
  EXPECT_FALSE(pass(*agent)[1].Podman.has_value());
}

// Log lines without their time.
std::vector<json> untimed(const LogCapture& logs) {
  std::vector<json> out;
  // Each line is copied by value, so erasing the time leaves the captured log as it was.
  for (json j : logs.lines()) {
    j.erase("time");
    out.push_back(std::move(j));
  }
  return out;
}

// Runs the same scenario one after another, unbounded and bounded by 3, and requires equal records
// and equal log lines. Equality holds because the concurrent path only fetches in parallel; CPU
// samples, warnings and records are handled afterwards in list order.
TEST_F(Collect, ConcurrentPassEqualsOneAfterAnother) {
  struct Run {
    std::vector<std::string> records;
    std::vector<json> lines;
    size_t maxInFlight = 0;
  };
  // Every run has its own engine, log capture and agent, so no samples or counts carry over. The
  // gate holds inspections back until they overlap; without it a quick engine could answer each
  // before the next arrived, and the peak in flight would be left to chance.
  auto run = [&](int64_t concurrency, size_t gate) {
    FakeEngine engine(FakeEngine::kDockerNoSwarm);
    engine.loadScenario(kScenarios + "docker");
    // One failure in each phase, so that warnings from the inspections and from the statistics
    // must also come out in list order.
    engine.failInspect("fx-port", FakeReply::json(500, R"({"message":"busy"})"));
    engine.failStats("fx-healthy", FakeReply::json(500, R"({"message":"busy"})"));
    LogCapture logs;
    auto agent = build(engine, logs, [&](Config& c) {
      c.Concurrency = concurrency;
      c.CollectDiskMetrics = true;
    });
    Run out;
    if (agent == nullptr) return out;
    // Lines logged while the agent was being built are left out of the comparison.
    size_t before = logs.lines().size();
    for (int i = 0; i < 12; ++i) {  // past the tenth failed CPU call
      engine.gateInspections(gate);
      engine.server().clearRequests();
      for (Container c : pass(*agent)) {
        c.UptimeSeconds = 0;  // the only member that depends on when the pass ran
        out.records.push_back(encoded(c));
      }
      // The highest peak of the twelve passes, so a single pass over its bound is enough to show.
      out.maxInFlight = std::max(out.maxInFlight, engine.server().maxConcurrentRequests());
    }
    std::vector<json> lines = untimed(logs);
    out.lines.assign(lines.begin() + static_cast<long>(before), lines.end());
    return out;
  };
  Run sequential = run(1, 0);
  Run concurrent = run(0, 7);  // the whole pass in one wave
  Run bounded = run(3, 3);
  ASSERT_EQ(sequential.records.size(), 12u * 5);  // two of seven fail every pass
  EXPECT_EQ(concurrent.records, sequential.records);
  EXPECT_EQ(bounded.records, sequential.records);
  EXPECT_EQ(concurrent.lines, sequential.lines);
  EXPECT_EQ(bounded.lines, sequential.lines);
  EXPECT_EQ(sequential.maxInFlight, 1u);
  // The default of 128 is cut to kInspectionWorkers, 8, and then to the number of containers, 7.
  // The bounded run gets min(3, 8) = 3. Fewer inspection workers than containers would change this
  // figure.
  EXPECT_EQ(concurrent.maxInFlight, 7u);
  EXPECT_EQ(bounded.maxInFlight, 3u);
}

TEST_F(Collect, CancelledPassEndsAtOnce) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "docker");
  LogCapture logs;
  auto agent = build(engine, logs);
  ASSERT_NE(agent, nullptr);
  // Every inspection would hang far beyond a test's patience; the cancel ends them.
  engine.delayInspections(60s);
  // Building the agent has already sent requests; cleared, the count awaited below is exactly the
  // list and seven inspections, 1 + 7 = 8.
  engine.clearRequests();
  Context ctx = Context::background().withCancel();
  // The cancel needs a thread of its own because collectContainers blocks this one. The seven
  // inspections can be open together only while kInspectionWorkers is at least 7; with fewer, the
  // eighth request would not arrive and the wait would run for its full 10 seconds.
  std::thread canceller([&] {
    // The list and all seven inspections are in: no request is left to arrive afterwards.
    engine.server().waitForRequests(8, 10s);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  Result<std::vector<Container>> r = agent->collectContainers(ctx);
  canceller.join();
  // The delayed answers' handlers have run by now; taking the engine's lock orders them before
  // the engine's destruction (FakeEngine frees its header texts before stopping its server).
  engine.setAPIVersion("1.41");
  // Ten seconds under the delay of a single inspection, so a pass that waited for even one answer
  // would fail here, while a slow machine has ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
  // The list had already succeeded, so cancelling is not an error of the pass: each container
  // fails by itself, with its own warning, and the result is an empty list.
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  auto warn = logs.find("Failed to collect container stats");
  ASSERT_EQ(warn.size(), 7u);
  EXPECT_NE(warn[0]["error"].get<std::string>().find("context canceled"), std::string::npos)
      << warn[0]["error"];
}

TEST_F(Collect, RecordTimes) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "docker");
  LogCapture logs;
  const Time now = *parseRFC3339("2026-12-20T06:00:00.25Z");
  // A fixed clock makes the uptimes exact. It is captured by value, so the environment does not
  // depend on this local variable.
  auto agent =
      build(engine, logs, {}, [now](agentEnvironment& env) { env.now = [now] { return now; }; });
  ASSERT_NE(agent, nullptr);
  auto iso = [](const Time& t) { return *formatRFC3339Nano(t); };
  // Keeps the clock's quarter second, so the difference is exactly 3600 s. The case after it
  // starts on a whole second: 3599.25 s have passed and are truncated to 3599.
  const std::string hourAgo = iso(Time::fromUnix(now.unixSeconds - 3600, now.nanos));
  // The start is 3599.75 s in the future. The negative difference is reported as uptime 0, while
  // StartedAt is still given as the engine stated it.
  const std::string ahead = iso(Time::fromUnix(now.unixSeconds + 3600));
  const std::string ended = "2026-12-20T04:55:13.91167353Z";
  struct Case {
    std::string name;
    bool running, paused;
    std::string startedAt, finishedAt;
    int64_t uptime;
    bool wantStarted, wantFinished;
  };
  // Uptime needs a readable start and Running; FinishedAt needs a readable end and not Running. So
  // a restarted container does not show the end of its earlier run, and unreadable texts count as
  // absent.
  for (const Case& c : std::vector<Case>{
           {"running an hour", true, false, hourAgo, ended, 3600, true, false},
           {"a second short of an hour", true, false,
            iso(Time::fromUnix(now.unixSeconds - 3599, 0)), "", 3599, true, false},
           {"start ahead of the clock", true, false, ahead, "", 0, true, false},
           {"paused, not running", false, true, hourAgo, "", 0, true, false},
           {"never started", false, false, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", 0, false,
            false},
           {"exited", false, false, hourAgo, ended, 0, true, true},
           {"unreadable times", true, false, "yesterday", "later", 0, false, false},
       }) {
    containerFetch f;
    f.inspect.State.Running = c.running;
    f.inspect.State.Paused = c.paused;
    f.inspect.State.StartedAt = c.startedAt;
    f.inspect.State.FinishedAt = c.finishedAt;
    ContainerSummary entry;
    entry.Id = "abc";
    // Called directly with a hand-made fetch. It carries no statistics, so only the times and the
    // state flags decide what is compared.
    Container rec = buildContainerRecord(*agent, entry, f);
    EXPECT_EQ(rec.UptimeSeconds, c.uptime) << c.name;
    EXPECT_EQ(rec.StartedAt.has_value(), c.wantStarted) << c.name;
    EXPECT_EQ(rec.FinishedAt.has_value(), c.wantFinished) << c.name;
  }
}

// Guards the rule that a container's inspection and statistics share one deadline. A fresh limit
// for the second call would let one slow container take nearly twice its time.
TEST_F(Collect, OneLimitSpansInspectionAndStatistics) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "docker");
  LogCapture logs;
  auto agent = build(engine, logs);
  ASSERT_NE(agent, nullptr);
  const std::string id = engine.idOf("fx-running");
  // Each call alone is well inside the limit; the two together are not.
  engine.delayInspections(600ms);
  FakeReply stats =
      FakeReply::json(200, readFile(std::string(MOVRA_TESTDATA_DIR) +
                                    "/dockeragent/collect/docker/stats-fx-running-1.json"));
  stats.delay = 600ms;
  // A valid statistics document that merely arrives late: failStats serves here to add the delay,
  // not an error.
  engine.failStats("fx-running", stats);
  // 600 ms + 600 ms = 1200 ms against a limit of 1000 ms, so the statistics call is cut off after
  // about 400 ms. An expired deadline is reported as the same error kind as a cancel.
  containerFetch slow = fetchContainer(Context::background(), agent->docker(), id, false, 1s);
  EXPECT_EQ(engineErrorKind(slow.err), EngineErrorKind::kCanceled) << slow.err.text();
  // The same two delays under the default limit of 15 s, which shows that the failure above came
  // from the limit and not from the replies.
  containerFetch fine = fetchContainer(Context::background(), agent->docker(), id, false);
  EXPECT_TRUE(fine.err.ok()) << fine.err.text();
  EXPECT_TRUE(fine.stats.has_value());
  // The same in a concurrent pass, where the statistics run after every inspection.
  ContainerSummary entry;
  // fetchContainers reads nothing of an entry but its Id. It takes pointers, so the entry has to
  // outlive the call.
  entry.Id = id;
  std::vector<const ContainerSummary*> entries{&entry};
  // The statistics run as a second round under the deadline recorded when the inspection began. A
  // deadline counted from the start of that round would leave a full second for a 600 ms reply,
  // and no error.
  std::vector<containerFetch> pass =
      fetchContainers(Context::background(), agent->docker(), entries, false, 4, {}, 1s);
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(engineErrorKind(pass[0].err), EngineErrorKind::kCanceled) << pass[0].err.text();
}

// Just one slash comes off, and only from the first name: "//web" keeps its second slash, and "/"
// becomes empty.
TEST(CollectHelpers, TrimLeadingSlash) {
  using V = std::vector<std::string>;
  EXPECT_EQ(trimLeadingSlash(V{"/web", "/app/web"}), "web");
  EXPECT_EQ(trimLeadingSlash(V{}), "");
  EXPECT_EQ(trimLeadingSlash(V{"//web"}), "/web");
  EXPECT_EQ(trimLeadingSlash(V{"/"}), "");
  EXPECT_EQ(trimLeadingSlash(V{"web"}), "web");
}

TEST(CollectHelpers, ParseTime) {
  struct Case {
    std::string text;
    std::string want;  // "" for the zero time
    int32_t offset;
  };
  // Nine fraction digits are the most that can be read, so the text with ten gives the zero Time,
  // as does a blank in place of the "T". A time with an offset keeps it: +01:00 stays 3600 seconds
  // and is not turned into UTC.
  for (const Case& c : std::vector<Case>{
           {"", "", 0},
           {"0001-01-01T00:00:00Z", "", 0},
           {"2026-12-20T04:55:13.553964404Z", "2026-12-20T04:55:13.553964404Z", 0},
           {"2026-12-20T04:55:13Z", "2026-12-20T04:55:13Z", 0},
           {"2026-12-20T05:55:13.5+01:00", "2026-12-20T05:55:13.5+01:00", 3600},
           {"2026-12-20 04:55:13", "", 0},
           {"2026-12-20T04:55:13.1234567891Z", "", 0},
       }) {
    Time t = parseTime(c.text);
    if (c.want.empty()) {
      EXPECT_TRUE(t.isZero()) << c.text;
    } else {
      EXPECT_EQ(*formatRFC3339Nano(t), c.want) << c.text;
      EXPECT_EQ(t.offsetSeconds, c.offset) << c.text;
    }
  }
}

TEST(CollectHelpers, PodmanMetadata) {
  struct Case {
    std::string name;
    StringMap labels;
    bool wantRecord;
    bool infra;
    std::string userNS;
  };
  // A record needs one deciding label: pod name or id, compose project, auto-update policy, user
  // namespace or a true infra flag. The compose service or the restart label alone is not enough,
  // and a blank value counts as unset. "infra no" has a record only through its pod id; "0" and
  // "maybe" both leave the flag false and, alone, give none.
  for (const Case& c : std::vector<Case>{
           {"no labels", {}, false, false, ""},
           {"compose service alone", {{"io.podman.compose.service", "web"}}, false, false, ""},
           {"restart policy alone",
            {{"io.containers.autoupdate.restart", "true"}},
            false,
            false,
            ""},
           {"blank pod name", {{"io.podman.annotations.pod.name", "  "}}, false, false, ""},
           {"infra Yes with blanks",
            {{"io.podman.annotations.pod.infra", " Yes "}},
            true,
            true,
            ""},
           {"infra no",
            {{"io.podman.annotations.pod.infra", "no"}, {"io.podman.annotations.pod.id", "p1"}},
            true,
            false,
            ""},
           {"infra T", {{"io.podman.annotations.pod.infra", "T"}}, true, true, ""},
           {"infra tRuE", {{"io.podman.annotations.pod.infra", "tRuE"}}, true, true, ""},
           {"infra 0", {{"io.podman.annotations.pod.infra", "0"}}, false, false, ""},
           {"infra junk", {{"io.podman.annotations.pod.infra", "maybe"}}, false, false, ""},
           {"userns: annotation wins",
            {{"io.podman.annotations.userns", "keep-id"}, {"io.containers.userns", "auto"}},
            true,
            false,
            "keep-id"},
           {"userns fallback",
            {{"io.podman.annotations.userns", " "}, {"io.containers.userns", " auto "}},
            true,
            false,
            "auto"},
       }) {
    auto p = extractPodmanMetadata(c.labels);
    ASSERT_EQ(p.has_value(), c.wantRecord) << c.name;
    // Without a record there are no members to compare; its absence was checked just above.
    if (!p) continue;
    EXPECT_EQ(p->Infra, c.infra) << c.name;
    EXPECT_EQ(p->UserNS, c.userNS) << c.name;
  }
  auto full = extractPodmanMetadata({{"io.podman.annotations.pod.name", " fx-pod "},
                                     {"io.podman.annotations.pod.id", "f652"},
                                     {"io.podman.compose.project", "fxproj"}});
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->PodName, "fx-pod");
  EXPECT_EQ(full->PodID, "f652");
  EXPECT_EQ(full->ComposeProject, "fxproj");
}

// The kernel's counters stand in for the engine's statistics where they can be read; every
// other running container falls back to the engine, noted once per container (at debug by
// default, at warn when the kernel's counters were asked for), and the engine setting never
// reads them.
TEST_F(Collect, StatsSourceKernelCountersWithEngineFallback) {
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "docker");
  const std::string runningID = engine.idOf("fx-running");
  const std::string fallback =
      "Container statistics taken from the engine: kernel counters "
      "not readable";
  for (const std::string source : {"auto", "cgroup", "engine"}) {
    SCOPED_TRACE(source);
    LogCapture logs;
    Config cfg = testsupport::testConfig(server_.url(), logs);
    cfg.StatsSource = source;
    agentEnvironment env = testsupport::testEnvironment(engine.host(), root_.path());
    // The lambda runs on the inspection workers, several at a time in a concurrent pass, so pids
    // needs the lock. Both are declared before the agent and so outlive it, which the capture by
    // reference depends on.
    std::mutex mu;
    std::vector<int64_t> pids;
    env.kernelStats = [&](const Context&, int64_t pid, const std::string& id) -> Result<Stats> {
      // Every other container fails the kernel read and must fall back to the engine. The id is
      // compared before the lock, so pids records just the running container's reads.
      if (id != runningID) return Error::New("cgroup not found");
      std::lock_guard<std::mutex> l(mu);
      pids.push_back(pid);
      Stats s;
      s.memory_stats.usage = 777;
      s.memory_stats.limit = 1000;
      return s;
    };
    auto agent = newAgent(cfg, env);
    ASSERT_TRUE(agent.ok()) << agent.error().text();
    // One engine serves all three rounds, so each round counts its own requests from here.
    size_t statsBefore = engine.requests("/stats").size();
    std::vector<Container> first = pass(**agent);
    std::vector<Container> second = pass(**agent);
    const Container* running = byName(second, "fx-running");
    ASSERT_NE(running, nullptr);
    size_t engineStats = engine.requests("/stats").size() - statsBefore;
    std::vector<nlohmann::json> notes = logs.find(fallback);
    if (source == "engine") {
      EXPECT_TRUE(pids.empty());
      EXPECT_NE(running->MemoryUsageBytes, 777);
      EXPECT_EQ(engineStats, 2 * 5u);  // five running or paused containers, two passes
      EXPECT_TRUE(notes.empty());
      continue;
    }
    // One read per pass, because the pass asks for kernel counters once the inspection has shown
    // the container running or paused.
    EXPECT_EQ(pids.size(), 2u);
    EXPECT_EQ(running->MemoryUsageBytes, 777);
    EXPECT_EQ(running->MemoryLimitBytes, 1000);
    // The five running or paused containers less the one read from the kernel: 4 in each of 2
    // passes, 8 requests.
    EXPECT_EQ(engineStats, 2 * 4u);  // the others from the engine, the same as ever
    EXPECT_EQ(byName(first, "fx-paused")->MemoryUsageBytes,
              byName(second, "fx-paused")->MemoryUsageBytes);
    // fx-paused, fx-mounts, fx-port and fx-healthy. The exited and created ones get no note, since
    // no statistics were tried for them.
    ASSERT_EQ(notes.size(), 4u);  // once per container, not once per pass
    EXPECT_EQ(notes[0]["level"], source == "cgroup" ? "warn" : "debug");
    EXPECT_EQ(notes[0]["error"], "cgroup not found");
  }
}

// An engine reached over TCP may be another machine: its containers' counters are never looked
// for on this one.
TEST(StatsSource, RemoteEngineUsesTheEngine) {
  bool called = false;
  containerStatsSource source(
      statsSource::kAuto,
      [&](const Context&, int64_t, const std::string&) -> Result<Stats> {
        called = true;
        return Stats{};
      },
      Logger());
  kernelStatsFunc forPass = source.forPass("tcp://192.0.2.1:2375", "docker", "20.10.24");
  // A remote engine still gets a callable function, one that returns an error without reading
  // anything. The fetch then records that error as kernelErr and asks the engine, by the same path
  // as any other failed read.
  ASSERT_TRUE(forPass);
  Result<Stats> s = forPass(Context::background(), 1, "abc");
  EXPECT_FALSE(called);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "engine \"tcp://192.0.2.1:2375\" is not on this host");
}

// One cause behind every container's fallback, which no container can mend, is said once at
// warn with its remedy; a single container's failure stays a per-container note.
TEST_F(Collect, StatsSourceNamespaceHidingEveryContainerWarnsOnce) {
  const std::string warn =
      "Kernel counters unreadable for every container: the agent's cgroup namespace hides the "
      "host's; statistics taken from the engine";
  // Three rounds over one engine, each with a new agent and a new log capture, because whether the
  // warning was already given belongs to the agent.
  FakeEngine engine(FakeEngine::kDockerNoSwarm);
  engine.loadScenario(kScenarios + "docker");
  // The running container: hidden like the others, the agent's own ("0::/"), or readable.
  for (const char* running : {"hidden", "own", "readable"}) {
    SCOPED_TRACE(running);
    LogCapture logs;
    const std::string runningID = engine.idOf("fx-running");
    const std::string_view kind = running;
    auto agent = build(engine, logs, {}, [&](agentEnvironment& env) {
      env.kernelStats = [&](const Context&, int64_t, const std::string& id) -> Result<Stats> {
        // One readable container proves that the namespace does not hide them all, so the general
        // warning must stay out.
        if (id == runningID && kind == "readable") return Stats{};
        // A different error on one container does not hold the warning back: the others are hidden
        // and none was readable, so the common cause still stands.
        if (id == runningID && kind == "own") {
          return Error::New("cgroup \"/\" does not name the container");
        }
        // The cause is wrapped in a path, as a real read would report it, so it has to be
        // recognised beneath the wrapping and not by the whole text.
        return Error::wrap("cgroup path \"/../docker-x.scope\"", errCgroupNamespaceHidden());
      };
    });
    ASSERT_NE(agent, nullptr);
    pass(*agent);
    // A second pass with the same failures must add no second warning.
    pass(*agent);
    std::vector<nlohmann::json> lines = logs.find(warn);
    if (kind == "readable") {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["level"], "warn");
    EXPECT_NE(lines[0]["remedy"].get<std::string>().find("--cgroupns host"), std::string::npos);
  }
}

// The kernel source gives the figure of the engine's own document: Podman before 5 counts a
// container's anonymous memory only.
TEST(StatsSource, PodmanMemoryFigureFollowsItsVersion) {
  containerStatsSource source(
      statsSource::kAuto,
      [](const Context&, int64_t, const std::string&) -> Result<Stats> {
        Stats s;
        // The numbers keep the two ways of counting apart: usage less inactive file cache is 1000
        // - 300 = 700, anonymous memory alone is 600.
        s.memory_stats.usage = 1000;
        s.memory_stats.stats = {{"anon", 600}, {"inactive_file", 300}};
        return s;
      },
      Logger());
  // Only Podman 4 takes the anonymous figure; Podman 5 and Docker both give 700, so the runtime
  // and its major version each matter.
  for (auto [runtime, version, want] : {std::tuple{"podman", "4.3.1", 600},
                                        {"podman", "5.8.6", 700},
                                        {"docker", "20.10.24", 700}}) {
    Result<Stats> s =
        source.forPass("unix:///run/engine.sock", runtime, version)(Context::background(), 1, "x");
    ASSERT_TRUE(s.ok());
    // Compared after calculateMemoryUsage, because the figure in the report is what has to agree
    // and not the raw members of the document.
    EXPECT_EQ(calculateMemoryUsage(*s).usage, want) << runtime << " " << version;
  }
}

TEST(StatsSource, FallbackNoteCutsTheName) {
  LogCapture logs;
  containerStatsSource source(
      statsSource::kCgroup,
      [](const Context&, int64_t, const std::string&) -> Result<Stats> { return Stats{}; },
      logs.logger(LogLevel::kTrace));
  ContainerSummary entry;
  entry.Id = "c";
  entry.Names = {"/" + std::string(600 << 10, 'n')};
  // Reported as a failed kernel read straight to the source, so no engine or pass is involved. The
  // name is 614401 bytes long, and the logged text must stay under 4096.
  source.noteFetch(entry, false, Error::New("no"));
  auto lines =
      logs.find("Container statistics taken from the engine: kernel counters not readable");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0]["container"].get<std::string>().size(), 4096u);
}

}  // namespace
}  // namespace movra::dockeragent
