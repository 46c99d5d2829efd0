// The operator's tools and the agent's inputs, black-box: -print, -once, tokens that would
// break headers, credentials in the server URL, and labelled address aliases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/strings.h"
#include "testing/fake_engine.h"
#include "testing/fake_http_server.h"
#include "tests/process_util.h"

namespace movra {
namespace {

using processtest::Env;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;

// Starts the built agent as a child process and judges it from outside, by its exit status, its
// two output streams and the requests that reach a fake server. runProgram waits for the process
// to end and hands all of this to the test in an Outcome. Each test sets up the server's replies
// before the start, since a run makes its requests and exits. Where standard output is read
// depends on the mode: with -once it holds the log, with -print the report, and the log moves to
// standard error.
struct Outcome {
  int status = -1;
  std::string out, err;
};

Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const Env& env) {
  processtest::Process p(program, args, env);
  Outcome r;
  // Waiting comes first, so that the output read below is that of a finished process.
  r.status = p.wait();
  r.out = p.out();
  r.err = p.err();
  return r;
}

Outcome runAgent(const std::vector<std::string>& args, const Env& env) {
  return runProgram(MOVRA_AGENT_BIN, args, env);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out = split(text, "\n");
  // Text ending in a newline splits into one empty last element, which is dropped: "a\nb\n" gives
  // two lines. Only one is removed, so a blank line at the end still shows.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

TEST(InputsProcess, TokenWithControlCharactersIsRefusedAtStart) {
  FakeHttpServer server;
  // The CR LF would end the header line and make the rest of the token a header of its own. The
  // agent must exit before it logs or sends anything.
  Outcome r =
      runAgent({"-once"}, {{"MOVRA_TOKEN", "abcdefgh\r\nX-Evil: 1"}, {"MOVRA_URL", server.url()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: Movra API token must not contain control characters\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST(InputsProcess, OnceSendsOneReportAndTheStatusSaysIfItWasAccepted) {
  FakeHttpServer server;
  for (int code : {204, 500}) {
    SCOPED_TRACE(code);
    // One server serves both rounds, so the count must start again from zero.
    server.clearRequests();
    server.route("POST", "/api/agents/host/report",
                 [code](const RecordedRequest&) { return FakeReply::code(code); });
    Outcome r = runAgent({"-once"}, {{"MOVRA_TOKEN", "tok-12345"}, {"MOVRA_URL", server.url()}});
    EXPECT_EQ(r.status, code == 204 ? 0 : 1) << r.out;
    // Holds for the 500 as well: a refused report is not sent a second time in the same run.
    EXPECT_EQ(server.requestCount(), 1u);
    if (code == 500) {
      EXPECT_NE(r.out.find("movra responded with status 500 Internal Server Error"),
                std::string::npos)
          << r.out;
    }
  }
}

TEST(InputsProcess, CredentialsInTheServerUrlAreNeverLogged) {
  FakeHttpServer server;
  server.setDefault([](const RecordedRequest&) {
    FakeReply r;
    // Dropping the connection without a reply makes the send itself fail, a different error path
    // from a bad status.
    r.closeConnection = true;
    return r;
  });
  const std::string url = "http://operator:pw-4-movra@" + server.url().substr(7);
  Outcome r = runAgent({"-once"}, {{"MOVRA_TOKEN", "tok-12345"}, {"MOVRA_URL", url}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("pw-4-movra"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("operator:"), std::string::npos) << r.out;
  std::vector<std::string> log = lines(r.out);
  ASSERT_FALSE(log.empty());
  nlohmann::json start = nlohmann::json::parse(log[0]);
  // User name and password are replaced together, while host and port stay readable in the log.
  EXPECT_EQ(start["movra_url"], "http://[REDACTED]@" + server.url().substr(7));
}

// The container module names each target in its errors: a password too short for the log
// filter must not be in them either.
TEST(InputsProcess, ContainerModuleNamesItsTargetWithoutCredentials) {
  // Declared before the engine, so the directory is removed only after the engine whose socket
  // lies in it is gone.
  processtest::TempDir dir;
  testing::FakeEngine engine(dir.path() + "/engine.sock", testing::FakeEngine::kDocker);
  FakeHttpServer server;
  server.setDefaultReply(FakeReply::text(500, "refused"));
  const std::string url = "http://op:pw@" + server.url().substr(7);
  // With the host module off, the failing report can only be the container module's. All three
  // engine variables name the fake engine.
  Outcome r = runAgent({"-once", "-enable-docker", "-enable-host=false"},
                       {{"MOVRA_TOKEN", "tok-12345"},
                        {"MOVRA_URL", url},
                        {"DOCKER_HOST", engine.host()},
                        {"CONTAINER_HOST", engine.host()},
                        {"PODMAN_HOST", engine.host()}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Looks for the redacted target in the error itself, so leaving the target out of the message
  // would fail too.
  EXPECT_NE(r.out.find("target http://[REDACTED]@" + server.url().substr(7) + ": movra responded"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("op:pw"), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("op:pw"), std::string::npos) << r.err;
}

TEST(InputsProcess, PrintWritesWhatACycleWouldSendWithoutTokenOrServer) {
  // A normal cycle's report, as the server receives it.
  FakeHttpServer server;
  server.route("POST", "/api/agents/host/report",
               [](const RecordedRequest&) { return FakeReply::code(204); });
  // Shared by both runs; the token and server are added for the sending run only.
  const Env common = {{"MOVRA_HOSTNAME", "print-host"}, {"MOVRA_TAGS", "a,b"}};
  Env sendEnv = common;
  sendEnv.emplace("MOVRA_TOKEN", "tok-12345");
  sendEnv.emplace("MOVRA_URL", server.url());
  ASSERT_EQ(runAgent({"-once"}, sendEnv).status, 0);
  ASSERT_EQ(server.requestCount(), 1u);
  nlohmann::json sent = nlohmann::json::parse(server.requests()[0].body);

  // None of the test's servers listens at this address, so a status of 0 shows that printing needs
  // no connection.
  Outcome r = runAgent({"-print", "-url", "http://127.0.0.1:1"}, common);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> docs = lines(r.out);
  ASSERT_EQ(docs.size(), 1u) << r.out;
  nlohmann::json printed = nlohmann::json::parse(docs[0], nullptr, false);
  ASSERT_TRUE(printed.is_object()) << docs[0];
  for (const auto& item : printed.items()) EXPECT_TRUE(sent.contains(item.key())) << item.key();
  for (const auto& item : sent.items()) {
    // These two sections may be in the sent report and missing from the printed one, but not the
    // other way round.
    if (item.key() != "network" && item.key() != "disks") {
      EXPECT_TRUE(printed.contains(item.key())) << item.key();
    }
  }
  // The runs measure at different moments, so only values that stay the same between them are
  // compared.
  EXPECT_EQ(printed["agent"], sent["agent"]);
  EXPECT_EQ(printed["host"]["hostname"], "print-host");
  EXPECT_EQ(printed["host"]["machineId"], sent["host"]["machineId"]);
  EXPECT_EQ(printed["tags"], sent["tags"]);
  // Log lines, if any, went to standard error: standard output is the report alone.
  for (const std::string& line : lines(r.err)) EXPECT_EQ(line.front(), '{') << line;
}

TEST(InputsProcess, PrintReadsTheHostUnderTheHostRoot) {
  Outcome r = runAgent({"-print", "-host-root", MOVRA_TESTDATA_DIR "/proc/hostroot"}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  // at() throws on empty output, which fails the test instead of reading past the end.
  nlohmann::json printed = nlohmann::json::parse(lines(r.out).at(0), nullptr, false);
  ASSERT_TRUE(printed.is_object()) << r.out;
  // The fixture host's identity, not this machine's.
  EXPECT_EQ(printed["host"]["machineId"], "fedcba9876543210fedcba9876543210");
}

// Needs root for a network namespace of its own: a dummy interface with a labelled alias.
TEST(InputsProcess, LabelledAliasesAreAddressesOfTheirInterface) {
  if (geteuid() != 0) GTEST_SKIP() << "SKIPPED LOUDLY: needs root for a network namespace";
  // A bridge is tried where the dummy type is not available. Status 77 is reached if any setup
  // step fails, which tells that apart from a failure of the agent. With exec the agent replaces
  // the shell, so status and output are its own.
  const std::string script =
      "{ ip link add d0 type dummy || ip link add d0 type bridge; } && ip link set d0 up && "
      "ip addr add 10.9.0.1/24 dev d0 && ip addr add 10.9.1.1/24 dev d0 label d0:1 || exit 77; "
      "exec " MOVRA_AGENT_BIN " -print";
  // The interface lives in the new namespace and goes away with it, so nothing needs to be removed
  // afterwards.
  Outcome r = runProgram("/usr/bin/unshare", {"-n", "sh", "-c", script},
                         {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
  // The second condition covers unshare being refused before the script runs.
  if (r.status == 77 || (r.status != 0 && r.out.empty())) {
    GTEST_SKIP() << "SKIPPED LOUDLY: no dummy or bridge interface in a new network namespace: "
                 << r.err;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  nlohmann::json report = nlohmann::json::parse(lines(r.out).at(0));
  std::vector<std::string> names;
  nlohmann::json d0;
  for (const auto& iface : report.value("network", nlohmann::json::array())) {
    names.push_back(iface["name"]);
    if (iface["name"] == "d0") d0 = iface;
  }
  // The label d0:1 must not appear as an interface, nor may the loopback that every new namespace
  // has.
  EXPECT_EQ(names, std::vector<std::string>{"d0"}) << report["network"].dump();
  std::vector<std::string> v4;  // the kernel may add an IPv6 link-local address too
  for (const auto& a : d0.value("addresses", nlohmann::json::array())) {
    if (a.get<std::string>().find(':') == std::string::npos) v4.push_back(a);
  }
  // Both addresses belong to d0, with their prefix lengths and in the order they were added.
  EXPECT_EQ(v4, (std::vector<std::string>{"10.9.0.1/24", "10.9.1.1/24"})) << d0.dump();
  EXPECT_TRUE(d0.contains("mac"));
}

}  // namespace
}  // namespace movra
