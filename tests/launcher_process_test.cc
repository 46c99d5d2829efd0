// The built movra-agent as a process: exit statuses, standard error, log lines and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "testing/fake_http_server.h"
#include "tests/process_util.h"

namespace movra {
namespace {

using namespace std::chrono_literals;
using processtest::Env;

// One run of the agent with exactly the given environment (nothing inherited, so no proxy or
// token of the machine leaks in).
class AgentProcess : public processtest::Process {
 public:
  AgentProcess(const std::vector<std::string>& args, const Env& env)
      : Process(MOVRA_AGENT_BIN, args, env) {}

  std::vector<std::string> outLines() const {
    std::vector<std::string> lines = split(out(), "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
  }
};

int run(const std::vector<std::string>& args, const Env& env, std::string* out, std::string* err) {
  AgentProcess p(args, env);
  int status = p.wait();
  *out = p.out();
  *err = p.err();
  return status;
}

// A log line: the keys in order and the values that matter ("time" only has to be there).
void expectLine(const std::string& line,
                const std::vector<std::pair<std::string, nlohmann::ordered_json>>& want) {
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
  ASSERT_TRUE(j.is_object()) << line;
  std::vector<std::string> keys;
  for (const auto& item : j.items()) keys.push_back(item.key());
  std::vector<std::string> wantKeys;
  for (const auto& [k, v] : want) wantKeys.push_back(k);
  EXPECT_EQ(keys, wantKeys) << line;
  for (const auto& [k, v] : want) {
    if (k == "time") {
      EXPECT_TRUE(std::regex_match(
          j.value(k, ""), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")))
          << line;
    } else if (!v.is_null()) {
      EXPECT_EQ(j[k], v) << k << " in " << line;
    }
  }
}

TEST(LauncherProcess, MissingTokenIsStatus1WithOneLineOnStderr) {
  for (const Env& env : {Env{}, Env{{"MOVRA_TOKEN", "   "}}}) {
    std::string out, err;
    EXPECT_EQ(run({}, env, &out, &err), 1);
    EXPECT_EQ(err, "error: Movra API token is required\n");
    EXPECT_EQ(out, "");
  }
}

TEST(LauncherProcess, BadFlagIsStatus2WithUsageOnStderr) {
  for (const char* flag : {"-bogus", "-enable-host=yes", "-interval=45"}) {
    SCOPED_TRACE(flag);
    std::string out, err;
    EXPECT_EQ(run({flag}, {{"MOVRA_TOKEN", "t"}}, &out, &err), 2);
    EXPECT_NE(err.find("-enable-docker"), std::string::npos) << err;
    EXPECT_EQ(out, "");
  }
}

TEST(LauncherProcess, HelpIsStatus0AndNeverShowsTheToken) {
  std::string out, err;
  EXPECT_EQ(run({"-h"}, {{"MOVRA_TOKEN", "very-secret-token"}}, &out, &err), 0);
  EXPECT_NE((out + err).find("-token"), std::string::npos);
  EXPECT_EQ((out + err).find("very-secret-token"), std::string::npos) << out << err;

  EXPECT_EQ(run({"-version"}, {}, &out, &err), 0);
  EXPECT_EQ(out, "movra-agent dev\n");
}

TEST(LauncherProcess, BothModulesOffLogsTwoLinesAndExits0) {
  std::string out, err;
  // A token long enough to be redacted: a short one adds a warning line.
  EXPECT_EQ(run({"-enable-host=false"}, {{"MOVRA_TOKEN", "tok-12345678"}}, &out, &err), 0);
  EXPECT_EQ(err, "");
  std::vector<std::string> lines = split(out, "\n");
  ASSERT_EQ(lines.size(), 3u) << out;  // two lines and the empty piece after the last newline
  expectLine(lines[0], {{"level", "info"},
                        {"version", "dev"},
                        {"movra_url", "http://localhost:7655"},
                        {"host_agent", false},
                        {"docker_agent", false},
                        {"time", nullptr},
                        {"message", "Starting Movra Unified Agent"}});
  expectLine(lines[1],
             {{"level", "info"}, {"time", nullptr}, {"message", "Movra Unified Agent stopped"}});
}

class LauncherServerTest : public ::testing::Test {
 protected:
  Env env(const std::string& interval) const {
    return {{"MOVRA_TOKEN", "tok-12345"},
            {"MOVRA_URL", server.url() + "/"},
            {"MOVRA_INTERVAL", interval},
            {"LOG_LEVEL", "debug"}};
  }
  testing::FakeHttpServer server;
};

TEST_F(LauncherServerTest, ReportsThenStopsCleanlyOnSignals) {
  AgentProcess p({"-tag", "edge"}, env("1h"));
  ASSERT_TRUE(p.waitForStdout("host report sent")) << p.out() << p.err();
  // The first signal cancels; the second, during the wind-down, changes nothing.
  p.signal(SIGTERM);
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0) << p.out() << p.err();

  std::vector<std::string> lines = p.outLines();
  ASSERT_EQ(lines.size(), 4u) << p.out();
  expectLine(lines[1],
             {{"level", "info"}, {"time", nullptr}, {"message", "Host agent module started"}});
  expectLine(lines[2], {{"level", "debug"},
                        {"component", "host-agent"},
                        {"hostname", nullptr},
                        {"platform", nullptr},
                        {"time", nullptr},
                        {"message", "host report sent"}});
  expectLine(lines[3],
             {{"level", "info"}, {"time", nullptr}, {"message", "Movra Unified Agent stopped"}});
  EXPECT_EQ(p.out().find("tok-123"), std::string::npos);

  ASSERT_EQ(server.requestCount(), 1u);
  testing::RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/agents/host/report");
  const std::pair<const char*, const char*> headers[] = {
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer tok-12345"},
      {"X-API-Token", "tok-12345"},
      {"User-Agent", "movra-host-agent/0.1.0-dev"},
  };
  for (const auto& [name, value] : headers) {
    size_t n = 0;
    for (const HttpHeader& h : r.headers) n += equalFold(h.name, name);
    EXPECT_EQ(n, 1u) << name;
    EXPECT_EQ(r.header(name), value) << name;
  }
  nlohmann::json body = nlohmann::json::parse(r.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << r.body;
  EXPECT_EQ(body["agent"]["version"], "0.1.0-dev");
  EXPECT_EQ(body["agent"]["intervalSeconds"], 3600);
  EXPECT_EQ(body["tags"], nlohmann::json::array({"edge"}));
}

// In a container with the host's root mounted: the host report is the host's, and the agent,
// whose network namespace is not the host init's, says so once.
TEST_F(LauncherServerTest, HostRootReportsTheMountedHost) {
  Env e = env("1h");
  e["MOVRA_HOST_ROOT"] = MOVRA_TESTDATA_DIR "/proc/hostroot";
  AgentProcess p({}, e);
  ASSERT_TRUE(p.waitForStdout("host report sent")) << p.out() << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(), 0) << p.out() << p.err();

  size_t warnings = 0;
  for (const std::string& line : p.outLines()) {
    if (line.find("not in the host's network namespace") == std::string::npos) continue;
    ++warnings;
    EXPECT_NE(line.find(R"("level":"warn")"), std::string::npos) << line;
  }
  EXPECT_EQ(warnings, 1u) << p.out();

  ASSERT_EQ(server.requestCount(), 1u);
  nlohmann::json body = nlohmann::json::parse(server.requests()[0].body, nullptr, false);
  ASSERT_TRUE(body.is_object());
  const nlohmann::json& host = body["host"];
  EXPECT_EQ(host["machineId"], "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(host["hostname"], "node-7");
  EXPECT_EQ(host["platform"], "ubuntu");
  EXPECT_EQ(host["uptimeSeconds"], 350735);
  // Only the host's mount points that exist under the root can be measured here ("/" is the
  // fixture folder itself); none of the container's own mounts.
  std::vector<std::string> mounts;
  for (const auto& d : body["disks"]) mounts.push_back(d.value("mountpoint", ""));
  EXPECT_EQ(mounts, std::vector<std::string>{"/"}) << body["disks"];
}

// A service manager's stop lands wherever a cycle is: cutting a send short is still a normal
// stop, whichever of the two signals asked for it.
TEST_F(LauncherServerTest, SignalDuringALaterSendIsANormalStop) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    // The first report is answered; the second hangs until the signal cuts it short.
    auto count = std::make_shared<std::atomic<int>>(0);
    server.route("POST", "/api/agents/host/report", [count](const testing::RecordedRequest&) {
      testing::FakeReply r;
      r.status = 204;
      if ((*count)++ > 0) r.delay = 60s;
      return r;
    });
    const size_t before = server.requestCount();
    AgentProcess p({}, env("100ms"));
    ASSERT_TRUE(server.waitForRequests(before + 2, 30s)) << p.out() << p.err();
    p.signal(sig);
    EXPECT_EQ(p.wait(), 0) << p.out() << p.err();

    std::vector<std::string> lines = p.outLines();
    ASSERT_GE(lines.size(), 2u);
    expectLine(lines.back(),
               {{"level", "info"}, {"time", nullptr}, {"message", "Movra Unified Agent stopped"}});
    EXPECT_EQ(p.out().find("Agent terminated with error"), std::string::npos) << p.out();
    // What was cut short stays visible at debug.
    nlohmann::json cut = nlohmann::json::parse(lines[lines.size() - 2], nullptr, false);
    EXPECT_EQ(cut.value("level", ""), "debug") << lines[lines.size() - 2];
    EXPECT_NE(cut.value("error", "").find("context canceled"), std::string::npos)
        << lines[lines.size() - 2];
  }
}

}  // namespace
}  // namespace movra
