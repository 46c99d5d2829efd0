// The container module against engines that answer differently from Docker 20.10: one that
// stops answering a call, Docker 29's version rules, an engine whose /_ping names no version.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "dockeragent/agent_test_support.h"
#include "dockeragent/engine/engine_client.h"
#include "testing/eventually.h"
#include "testing/fake_engine.h"

namespace movra::dockeragent {
namespace {

using testing::FakeEngine;
using testing::FakeReply;
using testing::RecordedRequest;
using testsupport::LogCapture;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Holds the answers of one route while closed; opened for good when the test ends, so that the
// engine's server can join its handler threads.
class Gate {
 public:
  // Needs no lock: the flag is atomic, and closing has no waiter to wake. Calls already past the
  // gate are not held back.
  void close() { closed_ = true; }
  void open() {
    // The flag changes under the mutex so that a thread between its check and its sleep in pass()
    // cannot miss the wake-up.
    std::lock_guard<std::mutex> l(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  void pass() {
    std::unique_lock<std::mutex> l(mu_);
    // The wait is capped so that a gate left closed cannot block a server thread forever. The cap
    // is far above the 2 s hung limit, so the agent's call gives up first.
    cv_.wait_for(l, 120s, [&] { return !closed_.load(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<bool> closed_{false};
};

struct OpenOnExit {
  std::shared_ptr<Gate> gate;
  ~OpenOnExit() { gate->open(); }
};

}  // namespace

// A friend of Agent: the limit of a running Agent's engine calls changes between its cycles.
class EngineLimits : public ::testing::Test {
 protected:
  static void setCallLimit(Agent& agent, Duration limit) { agent.env_.engineCallTimeout = limit; }

  // The limit while a call hangs, short to keep the tests quick; the calls that answer get the
  // module's own limit, so a loaded machine cannot make them time out.
  static constexpr Duration kHungLimit = 2s;
  static inline const Duration kAnsweringLimit = agentEnvironment{}.engineCallTimeout;

  // Applies edit before the agent is created, so the change is in force from the start. On failure
  // the error is recorded and null returned, which callers must check.
  std::unique_ptr<Agent> build(const std::string& host, std::function<void(Config&)> edit = {}) {
    Config cfg = testsupport::testConfig(receiver_.url(), logs_);
    if (edit) edit(cfg);
    auto a = newAgent(cfg, testsupport::testEnvironment(host, root_.path()));
    EXPECT_TRUE(a.ok()) << a.error().text();
    return a.ok() ? std::move(*a) : nullptr;
  }

  // Answers pattern with the fixture, waiting at the gate first.
  static void gated(FakeEngine& engine, const std::string& pattern, const std::string& fixture,
                    std::shared_ptr<Gate> gate) {
    // Read up front and copied into the handler, which runs on the engine's threads.
    std::string body = engine.fixture(fixture);
    engine.handle("GET", pattern, [gate, body](const RecordedRequest&) {
      gate->pass();
      return FakeReply::json(200, body);
    });
  }

  // Counts just the posts to the report path, so other requests to the receiver do not disturb the
  // comparisons.
  size_t reports() const {
    size_t n = 0;
    for (const RecordedRequest& r : receiver_.requests())
      n += r.path == "/api/agents/docker/report";
    return n;
  }

  testing::TempDir root_;
  testing::TempDir engineDir_;
  testing::FakeHttpServer receiver_;
  LogCapture logs_;
};

namespace {

TEST_F(EngineLimits, HungCallFailsTheCycleOrItsSwarmPartAndTheNextCycleRecovers) {
  struct Case {
    const char* name;
    const char* pattern;
    const char* fixture;
    const char* cycleError;  // nullptr: the cycle still reports, from local inference
  } cases[] = {
      {"info", "/info", "docker-20.10/info.json", "failed to query docker info: "},
      {"container list", "/containers/json", "docker-20.10/containers-all.json",
       "failed to list containers: "},
      {"services", "/services", "docker-20.10/services-status.json", nullptr},
      {"tasks", "/tasks", "docker-20.10/tasks.json", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeEngine engine(dir.path() + "/engine.sock", FakeEngine::kDocker);
    auto gate = std::make_shared<Gate>();
    OpenOnExit opener{gate};
    gated(engine, c.pattern, c.fixture, gate);
    auto agent = build(engine.host());
    ASSERT_NE(agent, nullptr);
    size_t before = reports();

    gate->close();
    setCallLimit(*agent, kHungLimit);
    Error err = agent->collectOnce(Context::background());
    if (c.cycleError != nullptr) {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.text().rfind(c.cycleError, 0), 0u) << err.text();
      EXPECT_TRUE(isError(err, DeadlineExceeded())) << err.text();
      EXPECT_EQ(reports(), before);
    } else {
      ASSERT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(reports(), before + 1);
      std::vector<json> fallback =
          logs_.find("Failed to collect swarm data from manager; falling back to local inference");
      ASSERT_FALSE(fallback.empty());
      EXPECT_NE(fallback.back().value("error", "").find("context deadline exceeded"),
                std::string::npos)
          << fallback.back();
    }

    gate->open();
    setCallLimit(*agent, kAnsweringLimit);
    err = agent->collectOnce(Context::background());
    EXPECT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(reports(), before + (c.cycleError != nullptr ? 1 : 2));
  }
}

TEST_F(EngineLimits, HungEngineLogsEveryTickAndTheTimerGoesOn) {
  FakeEngine engine(engineDir_.path() + "/engine.sock", FakeEngine::kDockerNoSwarm);
  auto gate = std::make_shared<Gate>();
  OpenOnExit opener{gate};
  gated(engine, "/info", "docker-20.10-noswarm/info.json", gate);
  engine.serve("/containers/json", 200, "[]");
  auto agent = build(engine.host(), [](Config& c) { c.Interval = 100ms; });
  ASSERT_NE(agent, nullptr);
  setCallLimit(*agent, kHungLimit);

  gate->close();
  Context ctx = Context::background().withCancel();
  Error result;
  std::thread run([&] { result = agent->Run(ctx); });
  bool failedTicks =
      testing::eventually([&] { return logs_.find("Failed to send docker report").size() >= 2; });
  // The ticks of the outage; once the engine answers again, the stop below may cut a send
  // short, which logs a failure of its own.
  const std::vector<json> outage = logs_.find("Failed to send docker report");
  gate->open();
  bool recovered = failedTicks && testing::eventually([&] { return reports() >= 1; });
  ctx.cancel();
  run.join();
  ASSERT_TRUE(failedTicks);
  EXPECT_TRUE(recovered);
  ASSERT_EQ(logs_.find("Failed to send initial report").size(), 1u);
  for (const json& line : outage) {
    EXPECT_EQ(line.value("error", "").rfind("failed to query docker info: ", 0), 0u) << line;
  }
  EXPECT_TRUE(isError(result, Canceled()));
}

TEST_F(EngineLimits, ReportsFromDocker29AndFromAnEngineThatNamesNoVersion) {
  struct Case {
    const char* name;
    std::function<void(FakeEngine&)> setUp;
    const char* wantVersion;
  } cases[] = {
      {"Docker 29", [](FakeEngine& e) { e.emulateDocker29(); }, "1.52"},
      {"no version header",
       [](FakeEngine& e) {
         e.emulateDocker29();
         e.setAPIVersion("");
       },
       "1.52"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    FakeEngine engine(dir.path() + "/engine.sock", FakeEngine::kDocker);
    c.setUp(engine);
    receiver_.clearRequests();
    auto agent = build(engine.host());
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->docker().apiVersion(), c.wantVersion);
    std::vector<json> inUse = logs_.find("Engine API version in use");
    ASSERT_FALSE(inUse.empty());
    EXPECT_EQ(inUse.back()["level"], "debug");
    EXPECT_EQ(inUse.back()["apiVersion"], c.wantVersion);

    Error err = agent->collectOnce(Context::background());
    ASSERT_TRUE(err.ok()) << err.text();
    ASSERT_EQ(reports(), 1u);
    json report = json::parse(receiver_.requests().back().body);
    EXPECT_FALSE(report["containers"].empty());
    EXPECT_FALSE(report["services"].empty());
    EXPECT_FALSE(report["tasks"].empty());
    for (const RecordedRequest& r : engine.requests()) {
      if (r.path != "/version" && r.path != "/_ping") {
        EXPECT_EQ(r.path.rfind(std::string("/v") + c.wantVersion + "/", 0), 0u) << r.path;
      }
    }
  }
}

}  // namespace
}  // namespace movra::dockeragent
