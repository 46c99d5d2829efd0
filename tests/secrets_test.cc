// The API token never leaves the agent except in the headers of requests to its own server:
// not in the usage listing, not in any log line or error text (at every level), not when a
// server echoes it back in a body, a reason phrase or a refusal, and not to a host that a
// redirect points at, and not to another process of the agent's own user through /proc.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/strings.h"
#include "testing/fake_engine.h"
#include "testing/fake_http_server.h"
#include "tests/process_util.h"

namespace movra::processtest {
namespace {

constexpr char kToken[] = "tok-SECRET-1234";
const std::string kEcho = std::string("echo: ") + kToken + " (Bearer " + kToken + ")";
// Long quoted texts are cut: a cut inside an echo must not leave the token's start behind.
const std::string kTokenStart = std::string(kToken).substr(0, 6);

// Replies with the token in the reason phrase, a header and the body.
testing::FakeReply echoReply(int status) {
  std::string body = "{\"error\":\"" + kEcho + "\",\"code\":\"" + kToken + "\"}";
  testing::FakeReply reply;
  reply.raw = "HTTP/1.1 " + std::to_string(status) + " " + kToken +
              "\r\nContent-Type: application/json\r\nX-Echo: " + kToken +
              "\r\nContent-Length: " + std::to_string(body.size()) +
              "\r\nConnection: close\r\n\r\n" + body;
  return reply;
}

struct AgentRun {
  const char* name;
  std::vector<std::string> args;
  Env env;
  // The run has reached its failure once stdout holds this; empty: the process ends by itself.
  std::string reached;
};

void expectNoToken(const AgentRun& run) {
  SCOPED_TRACE(run.name);
  Env env = run.env;
  env.emplace("PATH", "/usr/bin:/bin");
  Process agent(MOVRA_AGENT_BIN, run.args, env);
  ASSERT_TRUE(agent.started());
  if (run.reached.empty()) {
    EXPECT_TRUE(agent.waitExit().has_value()) << agent.dump();
    EXPECT_FALSE(agent.out().empty() && agent.err().empty());
  } else {
    EXPECT_TRUE(agent.waitForStdout(run.reached)) << "the failure never happened\n" << agent.dump();
  }
  agent.signal(SIGTERM);
  agent.wait();
  EXPECT_EQ(agent.out().find(kTokenStart), std::string::npos) << agent.dump();
  EXPECT_EQ(agent.err().find(kTokenStart), std::string::npos) << agent.dump();
}

// Every failure the launcher and the host module can meet, at the most talkative levels.
TEST(Secrets, NeverInTheOutputOfAFailingHostModule) {
  testing::FakeHttpServer refuses;
  refuses.setDefault([](const testing::RecordedRequest&) { return echoReply(401); });
  testing::FakeHttpServer fails;
  fails.setDefault([](const testing::RecordedRequest&) { return echoReply(500); });
  const Env token = {{"MOVRA_TOKEN", kToken}};
  auto with = [&](Env more) {
    more.insert(token.begin(), token.end());
    return more;
  };

  const AgentRun runs[] = {
      {"usage listing", {"-h"}, token, ""},
      {"usage listing with the flag", {"-token", kToken, "-h"}, {}, ""},
      {"bad flag", {"-token", kToken, "-bogus"}, {}, ""},
      {"bad flag value", {"-interval", "soon"}, token, ""},
      {"server refuses at trace",
       {"-log-level", "trace"},
       with({{"MOVRA_URL", refuses.url()}}),
       "initial report failed"},
      {"server fails at debug, token as a flag",
       {"-token", kToken, "-log-level", "debug"},
       {{"MOVRA_URL", fails.url()}},
       "initial report failed"},
      {"unreachable server",
       {},
       with({{"MOVRA_URL", "http://127.0.0.1:1"}, {"LOG_LEVEL", "trace"}}),
       "initial report failed"},
      {"bad URL",
       {"-url", "http://bad host:x/"},
       with({{"LOG_LEVEL", "trace"}}),
       "\"level\":\"error\""},
  };
  for (const AgentRun& run : runs) expectNoToken(run);
}

// The container module: no engine at all (the list of every attempt), then a fake engine and
// servers that echo the token in refusals, in a removed-host reply and in an undecodable reply.
TEST(Secrets, NeverInTheOutputOfAFailingContainerModule) {
  TempDir dir;
  testing::FakeEngine engine(dir.path() + "/engine.sock", testing::FakeEngine::kDocker);
  testing::FakeHttpServer fails;
  fails.setDefault([](const testing::RecordedRequest&) { return echoReply(500); });
  testing::FakeHttpServer removed;
  removed.setDefault([](const testing::RecordedRequest&) {
    return testing::FakeReply::json(
        400, std::string("{\"code\":\"invalid_report\",\"error\":\"host of ") + kToken +
                 " was removed\"}");
  });
  testing::FakeHttpServer longEcho;  // the quoted refusal is cut six characters into the token
  longEcho.setDefault([](const testing::RecordedRequest&) {
    return testing::FakeReply::text(500, std::string(kMaxQuotedBytes - 6, 'x') + kToken);
  });
  testing::FakeHttpServer garbage;
  garbage.setDefault([](const testing::RecordedRequest&) {
    return testing::FakeReply::json(200, std::string("\"") + kToken + " is not a reply");
  });

  const std::vector<std::string> docker = {"-enable-docker", "-enable-host=false", "-log-level",
                                           "trace"};
  auto env = [&](const std::string& url, const std::string& engineHost) {
    return Env{{"MOVRA_TOKEN", kToken},
               {"MOVRA_URL", url},
               {"DOCKER_HOST", engineHost},
               {"CONTAINER_HOST", engineHost},
               {"PODMAN_HOST", engineHost}};
  };
  const std::string noEngine = "unix://" + dir.path() + "/missing.sock";
  const AgentRun runs[] = {
      {"no engine", docker, env(fails.url(), noEngine), "Failed to initialize docker agent"},
      {"server fails", docker, env(fails.url(), engine.host()), "Failed to send initial report"},
      {"long refusal cut inside the echo", docker, env(longEcho.url(), engine.host()),
       "Failed to send initial report"},
      {"host removed", docker, env(removed.url(), engine.host()), "was removed"},
      {"undecodable reply", docker, env(garbage.url(), engine.host()),
       "Failed to decode Movra response"},
  };
  for (const AgentRun& run : runs) expectNoToken(run);
}

// Both modules post to a server that redirects them to another host: the reports arrive there
// without the token.
TEST(Secrets, NotSentToTheHostARedirectPointsAt) {
  TempDir dir;
  testing::FakeEngine engine(dir.path() + "/engine.sock", testing::FakeEngine::kDocker);
  testing::FakeHttpServer other;  // reached as "localhost", a different host from 127.0.0.1
  testing::FakeHttpServer first;
  const std::string otherURL = "http://localhost:" + std::to_string(other.port());
  first.setDefault([&](const testing::RecordedRequest& r) {
    testing::FakeReply reply = testing::FakeReply::code(307);
    reply.headers.push_back({"Location", otherURL + r.target});
    return reply;
  });

  Process agent(MOVRA_AGENT_BIN, {"-enable-docker", "-log-level", "trace"},
                {{"MOVRA_TOKEN", kToken},
                 {"MOVRA_URL", first.url()},
                 {"DOCKER_HOST", engine.host()},
                 {"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(agent.started());
  ASSERT_TRUE(eventually([&] {
    bool host = false, docker = false;
    for (const auto& r : other.requests()) {
      host = host || r.path == "/api/agents/host/report";
      docker = docker || r.path == "/api/agents/docker/report";
    }
    return host && docker;
  })) << agent.dump();
  agent.signal(SIGTERM);
  agent.wait();

  ASSERT_GE(first.requestCount(), 2u);
  EXPECT_EQ(first.requests()[0].header("X-API-Token"), kToken);  // the server itself has it
  for (const auto& r : other.requests()) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.method, "POST");  // 307 keeps the method and the report
    for (const HttpHeader& h : r.headers) {
      EXPECT_EQ(h.value.find(kToken), std::string::npos) << h.name << ": " << h.value;
    }
    EXPECT_EQ(r.body.find(kToken), std::string::npos);
  }
  EXPECT_EQ(agent.out().find(kToken), std::string::npos) << agent.dump();
}

// Whether a process of uid may read /proc/<pid>/environ: a child that takes that uid (when the
// test runs as root) and tries.
bool environReadableAs(pid_t pid, uid_t uid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    if (getuid() != uid && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 ||
                            setresuid(uid, uid, uid) != 0)) {
      _exit(2);
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) _exit(1);
    char c;
    _exit(read(fd, &c, 1) >= 0 ? 0 : 1);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The token may come in the environment (docker run --env-file): another process of the
// agent's user (containers of other images often share a uid) must not read it there. A plain
// process of that user beside it shows the read would work without the agent's guard.
TEST(Secrets, EnvironmentUnreadableToAnotherProcessOfTheSameUser) {
  const char* setpriv = "/usr/bin/setpriv";
  const bool root = getuid() == 0;
  if (root && access(setpriv, X_OK) != 0)
    GTEST_SKIP() << "no setpriv to run the agent unprivileged";
  const uid_t uid = root ? 65534 : getuid();
  auto as = [&](std::vector<std::string> argv) {
    if (root) argv.insert(argv.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    return argv;
  };
  const std::string program = root ? setpriv : MOVRA_AGENT_BIN;
  std::vector<std::string> agentArgs = {
      "-enable-host=true", "-enable-docker=false", "-url", "http://127.0.0.1:1", "-interval", "1h"};
  if (root) agentArgs.insert(agentArgs.begin(), MOVRA_AGENT_BIN);
  Process agent(program, root ? as(agentArgs) : agentArgs,
                {{"MOVRA_TOKEN", kToken}, {"PATH", "/usr/bin:/bin"}});
  Process plain(root ? setpriv : "/bin/sleep",
                root ? as({"/bin/sleep", "60"}) : std::vector<std::string>{"60"},
                {{"MOVRA_TOKEN", kToken}});
  ASSERT_TRUE(agent.started() && plain.started());
  ASSERT_TRUE(agent.waitForStdout("Starting Movra Unified Agent")) << agent.dump();

  ASSERT_TRUE(eventually([&] { return environReadableAs(plain.pid(), uid); }))
      << "a plain process of uid " << uid << " is not readable either: nothing to compare with";
  EXPECT_FALSE(environReadableAs(agent.pid(), uid))
      << "uid " << uid << " read the agent's environment";
  agent.signal(SIGTERM);
  plain.signal(SIGKILL);
  EXPECT_EQ(agent.wait(), 0) << agent.dump();
}

}  // namespace
}  // namespace movra::processtest
