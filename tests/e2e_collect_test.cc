// Container collection against the real Docker (20.10, 28.5) and Podman (4.3, 5.8) engines of
// scripts/testbed: every record is compared with the engine's own list and inspection answers,
// fetched with curl, independently of the module's client and decoders.
//
//   scripts/testbed up /tmp/tb && . /tmp/tb/env &&
//   movra_process_tests --gtest_filter='CollectEndToEnd*'
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/subprocess.h"
#include "base/time.h"
#include "dockeragent/agent_test_support.h"
#include "dockeragent/engine/engine_client.h"

namespace movra::dockeragent {
namespace {

using agents::docker::Container;
using nlohmann::json;

// An unset variable and one set to nothing both come back as "", so callers test with empty() and
// treat the two alike.
std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// A failed command is recorded as a non-fatal failure and gives a null json. Code that depends on
// the answer's shape therefore asserts is_array or is_object before it walks the value.
json engineGet(const std::string& socket, const std::string& path) {
  // With --fail an HTTP error status becomes a non-zero exit, so an error body is not taken for an
  // answer. The connection goes through the socket, so the host name in the URL selects nothing.
  Result<CommandResult> r = runCommand(
      Context::background(), "curl",
      {"-sS", "--fail", "--max-time", "30", "--unix-socket", socket, "http://engine" + path});
  if (!r.ok() || !r->success()) {
    ADD_FAILURE() << "curl " << path << ": " << (r.ok() ? describeExit(*r) : r.error().text());
    return json();
  }
  // With exceptions turned off, malformed text gives a discarded value, which is neither an array
  // nor an object and so fails the callers' shape checks.
  return json::parse(r->output, nullptr, false);
}

// A missing path and a value of another type both give "". An inspection without /State/Health
// thus reads as "", which is what the record must hold for a container that has no health check.
std::string str(const json& j, const char* pointer) {
  json::json_pointer p(pointer);
  return j.contains(p) && j.at(p).is_string() ? j.at(p).get<std::string>() : "";
}
int64_t num(const json& j, const char* pointer) {
  json::json_pointer p(pointer);
  return j.contains(p) && j.at(p).is_number() ? j.at(p).get<int64_t>() : 0;
}
bool flag(const json& j, const char* pointer) {
  json::json_pointer p(pointer);
  return j.contains(p) && j.at(p).is_boolean() && j.at(p).get<bool>();
}

// Both as instants, "absent" when unset: the engine's text and our point in time.
std::string engineInstant(const std::string& raw) {
  // The year 1 text is Go's zero time, written by the engine for an event that has not happened.
  if (raw.empty() || raw == "0001-01-01T00:00:00Z") return "absent";
  std::optional<Time> t = parseRFC3339(raw);
  // The raw text stays in the result. It cannot equal anything ourInstant returns, so the
  // comparison fails and shows what was received.
  if (!t) return "unreadable " + raw;
  // Both sides are brought to UTC before formatting: 12:00:00+02:00 and 10:00:00Z on the same day
  // give the same text.
  return *formatRFC3339Nano(t->utc());
}
std::string ourInstant(const std::optional<Time>& t) {
  return t ? *formatRFC3339Nano(t->utc()) : "absent";
}

class CollectEndToEnd : public ::testing::Test {
 protected:
  // prefix: the engine's variables in the test bed's env, e.g. "MOVRA_TEST_DOCKER28_".
  void check(const std::string& prefix, const std::string& wantRuntime) {
    const std::string host = env(prefix + "HOST");
    if (host.empty()) {
      // The skip returns from check alone, which is enough because the test bodies have nothing
      // after the call.
      GTEST_SKIP() << prefix << "HOST is not set: start the test bed with "
                   << "`scripts/testbed up <dir>` and source <dir>/env";
    }
    ASSERT_EQ(host.rfind("unix://", 0), 0u) << host;
    const std::string socket = host.substr(7);

    // Declared before the agent, so it is destroyed after it. Checks further down read the
    // captured lines.
    testsupport::LogCapture logs;
    Config cfg = testsupport::testConfig("http://127.0.0.1:9", logs);
    cfg.Runtime = wantRuntime;
    cfg.CollectDiskMetrics = true;
    auto built = newAgent(cfg, testsupport::testEnvironment(host, root_.path()));
    ASSERT_TRUE(built.ok()) << built.error().text();
    Agent& agent = **built;
    EXPECT_EQ(agent.runtime(), wantRuntime);
    // Curl asks for the same API version as the agent's client, so both sides see the same form of
    // answer. Version 1.41 gives the prefix "/v1.41".
    const std::string v = "/v" + agent.docker().apiVersion();
    Context ctx = Context::background();
    Result<EngineInfo> info = agent.docker().info(ctx);
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(agent.identity().cpuCount(), info->info.NCPU);  // read at connection

    // The list is fetched before and after the pass, so a status that changes meanwhile can match
    // either reading. With all=1 stopped containers are included.
    json before = engineGet(socket, v + "/containers/json?all=1");
    auto start = std::chrono::steady_clock::now();
    Result<std::vector<Container>> first = agent.collectContainers(ctx);
    auto firstTook = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(first.ok()) << first.error().text();
    json after = engineGet(socket, v + "/containers/json?all=1");
    ASSERT_TRUE(before.is_array() && after.is_array());
    EXPECT_TRUE(logs.find("Failed to collect container stats").empty());

    // In the engine's list order, every container.
    std::vector<std::string> ids, engineIDs;
    for (const Container& c : *first) ids.push_back(c.ID);
    for (const json& e : after) engineIDs.push_back(e.value("Id", ""));
    // This must be fatal, because the loop below pairs record i with entry i. It also means that
    // no container may be created or removed between the pass and the second listing.
    ASSERT_EQ(ids, engineIDs);

    std::map<std::string, const json*> listedBefore;
    // The map points into `before`, which must stay alive and unchanged while the map is in use.
    for (const json& e : before) listedBefore[e.value("Id", "")] = &e;
    for (size_t i = 0; i < first->size(); ++i) {
      const Container& c = (*first)[i];
      const json& e = after[i];
      SCOPED_TRACE(c.Name);
      // The engine fills SizeRw and SizeRootFs only when asked with size=1; without it both would
      // read as 0 below.
      json ins = engineGet(socket, v + "/containers/" + c.ID + "/json?size=1");
      ASSERT_TRUE(ins.is_object());
      // Listed names begin with a slash: "/web" must be reported as "web".
      EXPECT_EQ(c.Name, str(e, "/Names/0").substr(1));
      EXPECT_EQ(c.Image, str(e, "/Image"));
      EXPECT_EQ(c.CreatedAt.unixSeconds, num(e, "/Created"));
      // The expected offset is the local one at the moment of creation, not today's, so a daylight
      // saving change in between makes no difference.
      EXPECT_EQ(c.CreatedAt.offsetSeconds,
                Time::fromUnix(num(e, "/Created")).local().offsetSeconds);
      EXPECT_EQ(c.State, str(e, "/State"));
      // The status text ages while the pass runs ("Less than a second", "1 second",
      // "2 seconds", "About a minute"): compare it with every duration as one placeholder.
      const json* old = listedBefore.count(c.ID) ? listedBefore[c.ID] : &e;
      // "Up 5 minutes (healthy)" becomes "Up T (healthy)" and "Exited (0) 3 hours ago" becomes
      // "Exited (0) T ago", so the state, exit code and health in the text are still compared.
      auto words = [](const std::string& status) {
        // Static, so the expression is compiled once and not again for each status.
        static const std::regex duration("Less than a second|About an? [a-z]+|[0-9]+ [a-z]+");
        return std::regex_replace(status, duration, "T");
      };
      EXPECT_TRUE(words(c.Status) == words(str(e, "/Status")) ||
                  words(c.Status) == words(str(*old, "/Status")))
          << c.Status << " / " << str(e, "/Status");
      EXPECT_EQ(c.ExitCode, num(ins, "/State/ExitCode"));
      EXPECT_EQ(c.RestartCount, num(ins, "/RestartCount"));
      EXPECT_EQ(c.Health, str(ins, "/State/Health/Status"));
      const bool running = flag(ins, "/State/Running");
      const bool paused = flag(ins, "/State/Paused");
      EXPECT_EQ(ourInstant(c.StartedAt), engineInstant(str(ins, "/State/StartedAt")));
      // A restarted container still carries the finish time of its previous run in the engine's
      // answer. While it runs, the record must leave that time out.
      EXPECT_EQ(ourInstant(c.FinishedAt),
                running ? "absent" : engineInstant(str(ins, "/State/FinishedAt")));
      if (running && c.StartedAt) {
        EXPECT_GE(c.UptimeSeconds, 0);
      } else {
        EXPECT_EQ(c.UptimeSeconds, 0);
      }
      std::map<std::string, std::string> labels;
      if (e.contains("Labels") && e["Labels"].is_object()) {
        labels = e["Labels"].get<std::map<std::string, std::string>>();
      }
      // Null or missing labels leave the map empty, so the record's table must be empty too.
      EXPECT_EQ(c.Labels, (agents::docker::LabelTable(labels.begin(), labels.end())));
      json ports = e.contains("Ports") && e["Ports"].is_array() ? e["Ports"] : json::array();
      // Ports are compared by position, so the sizes must agree before either side is indexed. An
      // exposed but unpublished port has no PublicPort and reads as 0.
      ASSERT_EQ(c.Ports.size(), ports.size());
      for (size_t p = 0; p < ports.size(); ++p) {
        EXPECT_EQ(c.Ports[p].PrivatePort, ports[p].value("PrivatePort", 0));
        EXPECT_EQ(c.Ports[p].PublicPort, ports[p].value("PublicPort", 0));
        EXPECT_EQ(c.Ports[p].Protocol, ports[p].value("Type", ""));
        EXPECT_EQ(c.Ports[p].IP, ports[p].value("IP", ""));
      }
      json mounts =
          ins.contains("Mounts") && ins["Mounts"].is_array() ? ins["Mounts"] : json::array();
      ASSERT_EQ(c.Mounts.size(), mounts.size());
      // Docker keeps mounts in a map, so two inspections may list them in different orders:
      // match them by destination.
      std::map<std::string, json> byDestination;
      for (const json& m : mounts) byDestination[m.value("Destination", "")] = m;
      for (const auto& got : c.Mounts) {
        SCOPED_TRACE(got.Destination);
        // Checked before the lookup below, since operator[] would insert an empty entry for an
        // unknown destination.
        ASSERT_EQ(byDestination.count(got.Destination), 1u);
        const json& want = byDestination[got.Destination];
        EXPECT_EQ(got.Type, want.value("Type", ""));
        EXPECT_EQ(got.Name, want.value("Name", ""));
        EXPECT_EQ(got.Source, want.value("Source", ""));
        EXPECT_EQ(got.Driver, want.value("Driver", ""));
        EXPECT_EQ(got.Mode, want.value("Mode", ""));
        EXPECT_EQ(got.RW, want.value("RW", false));
        EXPECT_EQ(got.Propagation, want.value("Propagation", ""));
      }
      std::map<std::string, std::pair<std::string, std::string>> nets, engineNets;
      // Keyed by network name, so the order of the networks does not matter. An endpoint without
      // an address gives empty strings.
      for (const auto& n : c.Networks) nets[n.Name] = {n.IPv4, n.IPv6};
      if (ins.contains("/NetworkSettings/Networks"_json_pointer) &&
          ins["NetworkSettings"]["Networks"].is_object()) {
        for (const auto& [name, ep] : ins["NetworkSettings"]["Networks"].items()) {
          engineNets[name] = {ep.value("IPAddress", ""), ep.value("GlobalIPv6Address", "")};
        }
      }
      EXPECT_EQ(nets, engineNets);
      EXPECT_EQ(c.WritableLayerBytes, num(ins, "/SizeRw"));
      EXPECT_EQ(c.RootFilesystemBytes, num(ins, "/SizeRootFs"));
      // Paused is tested as well as Running, so the check does not depend on an engine setting
      // both flags: a frozen container still holds its memory.
      if (running || paused) {
        EXPECT_GT(c.MemoryUsageBytes, 0);
        EXPECT_GT(c.MemoryLimitBytes, 0);
        // The stored sample is the baseline for the CPU share of the next pass. A container that
        // is not running must leave none behind.
        EXPECT_TRUE(agent.cpuSamples().sample(c.ID).has_value());
      } else {
        EXPECT_EQ(c.MemoryUsageBytes, 0);
        EXPECT_EQ(c.MemoryLimitBytes, 0);
        EXPECT_EQ(c.CPUPercent, 0);
        EXPECT_FALSE(c.BlockIO.has_value());
        EXPECT_FALSE(agent.cpuSamples().sample(c.ID).has_value());
      }
    }
    // One line is expected per container, so this has to come before the second pass, which
    // collects disk metrics again.
    EXPECT_EQ(logs.find("Collected container disk metrics").size(), first->size());

    // Named scenario items are where they belong.
    auto find = [&](const std::vector<Container>& cs, const std::string& item) -> const Container* {
      // Null means either that the test bed names no such item, which is accepted silently, or
      // that the named container is missing, which is recorded as a failure. Callers skip their
      // checks in both cases.
      std::string name = env(prefix + item);
      if (name.empty()) return nullptr;
      for (const Container& c : cs) {
        if (c.Name == name) return &c;
      }
      ADD_FAILURE() << item << " " << name << " not reported";
      return nullptr;
    };
    if (const Container* c = find(*first, "EXITED")) {
      EXPECT_EQ(c->State, "exited");
    }
    if (const Container* c = find(*first, "PAUSED")) {
      EXPECT_EQ(c->State, "paused");
    }
    if (const Container* c = find(*first, "CREATED")) {
      // A container that was created but not started has the engine's zero time, which must be
      // reported as unset.
      EXPECT_FALSE(c->StartedAt.has_value());
    }
    if (const Container* c = find(*first, "HEALTHY")) {
      EXPECT_EQ(c->Health, "healthy");
    }
    if (const Container* c = find(*first, "UNHEALTHY")) {
      EXPECT_EQ(c->Health, "unhealthy");
    }
    if (const Container* c = find(*first, "BLKIO")) {
      // The container's I/O is done before the test bed names it, so the counters stand still.
      json stats = engineGet(socket, v + "/containers/" + c->ID + "/stats?stream=false");
      uint64_t read = 0, write = 0;
      if (stats.contains("/blkio_stats/io_service_bytes_recursive"_json_pointer) &&
          stats["blkio_stats"]["io_service_bytes_recursive"].is_array()) {
        for (const json& e : stats["blkio_stats"]["io_service_bytes_recursive"]) {
          std::string op = e.value("op", "");
          // Engines differ in the case of the operation name. Other operations stay out of the
          // sums; a "Total" entry, for example, would count the same bytes twice.
          if (op == "Read" || op == "read") read += e.value("value", uint64_t{0});
          if (op == "Write" || op == "write") write += e.value("value", uint64_t{0});
        }
      }
      ASSERT_TRUE(c->BlockIO.has_value());
      // Without this, two sums of zero would agree and prove nothing.
      EXPECT_GT(c->BlockIO->ReadBytes, 0u);
      EXPECT_EQ(c->BlockIO->ReadBytes, read);
      EXPECT_EQ(c->BlockIO->WriteBytes, write);
    }
    if (const Container* c = find(*first, "COMPOSE")) {
      // The test bed may set COMPOSE for Podman engines only, because Docker records are required
      // below to have no Podman section.
      ASSERT_TRUE(c->Podman.has_value());
      EXPECT_EQ(c->Podman->ComposeProject, env("MOVRA_TEST_COMPOSE_PROJECT"));
      EXPECT_EQ(c->Podman->ComposeService, env("MOVRA_TEST_COMPOSE_SERVICE"));
    }
    if (wantRuntime == "docker") {
      for (const Container& c : *first) EXPECT_FALSE(c.Podman.has_value()) << c.Name;
    }

    // The next report measures against this one's samples.
    ctx.waitFor(std::chrono::seconds(2));
    start = std::chrono::steady_clock::now();
    Result<std::vector<Container>> second = agent.collectContainers(ctx);
    auto secondTook = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(second.ok()) << second.error().text();
    // A CPU share needs two readings, so the busy container is first required to show one in this
    // pass.
    if (const Container* busy = find(*second, "CPU")) {
      EXPECT_GT(busy->CPUPercent, 0);
      std::cout << "[ figures  ] " << prefix << ": " << busy->Name
                << " cpuPercent=" << busy->CPUPercent
                << " memoryUsageBytes=" << busy->MemoryUsageBytes << "\n";
    }
    for (const Container& c : *second) {
      EXPECT_GE(c.CPUPercent, 0) << c.Name;
      // A running container's figure is a share of the CPUs there are.
      EXPECT_LE(c.CPUPercent, 100.0 * static_cast<double>(agent.identity().cpuCount()) + 1)
          << c.Name;
    }
    using ms = std::chrono::milliseconds;
    // The durations are printed for information; no limit is asserted on them.
    std::cout << "[ figures  ] " << prefix << ": " << first->size() << " containers, pass 1 "
              << std::chrono::duration_cast<ms>(firstTook).count() << " ms, pass 2 "
              << std::chrono::duration_cast<ms>(secondTook).count() << " ms\n";
  }

  // A fixture member, so the directory outlives the agent, which is local to check.
  testing::TempDir root_;
};

// The prefix ends with an underscore because check appends names such as HOST directly to it.
TEST_F(CollectEndToEnd, Docker) { check("MOVRA_TEST_DOCKER_", "docker"); }
TEST_F(CollectEndToEnd, Podman) { check("MOVRA_TEST_PODMAN_", "podman"); }
TEST_F(CollectEndToEnd, Docker28) { check("MOVRA_TEST_DOCKER28_", "docker"); }
TEST_F(CollectEndToEnd, Podman5) { check("MOVRA_TEST_PODMAN5_", "podman"); }

}  // namespace
}  // namespace movra::dockeragent
