#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "base/strings.h"
#include "dockeragent/agent_test_support.h"
#include "dockeragent/delivery_internal.h"
#include "dockeragent/selfupdate_test_support.h"

namespace movra::dockeragent {
namespace {

using testing::FakeEngine;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;
using testsupport::LogCapture;
using namespace std::chrono_literals;

// The returned text must keep the server's capitals although matching ignores case. The cases that
// fail on only one of code and text show that both are required, and undecodable or empty bodies
// simply do not match.
TEST(DetectHostRemovedError, CodeAndTextInAnyCase) {
  struct Case {
    std::string body, want;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"error":"Host Was Removed by admin","code":"INVALID_REPORT"})",
            "Host Was Removed by admin"},
           {R"({"error":"host was removed","code":"invalid_report","x":1})", "host was removed"},
           {R"({"error":"bad payload","code":"invalid_report"})", ""},
           {R"({"error":"host was removed","code":"forbidden"})", ""},
           {"not json", ""},
           {"", ""},
       }) {
    EXPECT_EQ(detectHostRemovedError(c.body), c.want) << c.body;
  }
}

// An agent whose targets are the given URLs, with no systemctl.
class Delivery : public ::testing::Test {
 protected:
  void build(const std::vector<std::string>& urls, const std::string& caFile = "") {
    Config cfg = testsupport::testConfig("", logs_);
    cfg.CAFile = caFile;
    for (const std::string& u : urls) cfg.Targets.push_back({u, "tok-" + u, false});
    cfg.AgentID = "host-1";
    auto a = newAgent(cfg, testsupport::testEnvironment(engine_.host(), root_.path()));
    ASSERT_TRUE(a.ok()) << a.error().text();
    agent_ = std::move(*a);
  }
  static agents::docker::Report report() {
    agents::docker::Report r;
    r.Agent.ID = "host-1";
    r.Containers = std::vector<agents::docker::Container>(2);
    return r;
  }
  Error send() { return agent_->sendReport(Context::background(), report()); }

  FakeEngine engine_{FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo};
  // Servers outlive the agent, so no idle connection holds up their shutdown.
  FakeHttpServer s1_, s2_, s3_;
  testing::TempDir root_;
  LogCapture logs_;
  std::unique_ptr<Agent> agent_;
};

// One target cannot be reached, one refuses and one accepts. The two errors must come back in that
// order, and the third target must still get the report.
TEST_F(Delivery, FailuresAreJoinedInTargetOrderAndLaterTargetsStillServed) {
  FakeHttpServer& refusing = s1_;
  FakeHttpServer& accepting = s2_;
  refusing.setDefaultReply(FakeReply::text(500, ""));
  // The reply's success member does not decide anything: the 200 status makes this a delivery.
  accepting.setDefaultReply(FakeReply::json(200, R"({"success":false})"));
  const std::string dead = "http://127.0.0.1:1";  // nothing listens on port 1
  build({dead, refusing.url(), accepting.url()});

  Error err = send();
  std::vector<Error> parts = err.members();
  // Two failures for three targets: the accepting one adds none.
  ASSERT_EQ(parts.size(), 2u) << err.text();
  EXPECT_EQ(parts[0].text().rfind("target " + dead + ": send report: ", 0), 0u) << parts[0].text();
  // The refusal has an empty body, so the status line is used as the quoted text as well, which is
  // why it appears twice.
  EXPECT_EQ(parts[1].text(), "target " + refusing.url() +
                                 ": movra responded 500 Internal Server Error: 500 Internal "
                                 "Server Error");
  EXPECT_EQ(err.text(), parts[0].text() + "\n" + parts[1].text());

  ASSERT_EQ(accepting.requestCount(), 1u);
  RecordedRequest r = accepting.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/agents/docker/report");
  EXPECT_EQ(r.header("X-API-Token"), "tok-" + accepting.url());
  EXPECT_EQ(r.header("Authorization"), "Bearer tok-" + accepting.url());
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "movra-docker-agent/dev");
  EXPECT_EQ(r.body, *agents::docker::EncodeReport(report()));
  // This line is logged only when every target took the report.
  EXPECT_TRUE(logs_.find("Report sent to Movra targets").empty());
}

TEST_F(Delivery, PausesOnlyWhenEveryTargetAskedAndThenForTheShortestWait) {
  auto busy = [](const char* retryAfter) {
    FakeReply r = FakeReply::text(503, "busy");
    if (*retryAfter != '\0') r.headers.push_back({"Retry-After", retryAfter});
    return r;
  };
  struct Case {
    std::vector<FakeReply> replies;
    std::optional<Duration> want;
  } cases[] = {
      {{busy("30")}, 30s},
      {{FakeReply::code(429)}, std::nullopt},  // no header: the next tick tries again
      {{busy("20"), busy("10")}, 10s},
      {{busy("7200"), busy("99999999999999999999")}, 1h},  // capped
      {{busy("20"), FakeReply::json(200, "{}")}, std::nullopt},
      {{busy("20"), busy("-3")}, std::nullopt},
  };
  FakeHttpServer* servers[] = {&s1_, &s2_};
  for (const Case& c : cases) {
    std::vector<std::string> urls;
    // Each report decides afresh: a pause every target asked for before is not kept.
    for (size_t i = 0; i < c.replies.size(); ++i) {
      servers[i]->setDefaultReply(busy("1"));
      urls.push_back(servers[i]->url());
    }
    build(urls);
    (void)send();
    ASSERT_EQ(agent_->targets().serverWait(), 1s);
    for (size_t i = 0; i < c.replies.size(); ++i) servers[i]->setDefaultReply(c.replies[i]);
    Error err = send();
    EXPECT_EQ(agent_->targets().serverWait(), c.want) << err.text();
  }
}

// A single failure is returned as itself, not as a joined error with one member, so members() is
// empty.
TEST_F(Delivery, FirstUnreachableSecondAcceptingGivesOnlyTheFirstError) {
  FakeHttpServer& accepting = s1_;  // 200 with an empty body
  build({"http://127.0.0.1:1", accepting.url()});
  Error err = send();
  EXPECT_TRUE(err.members().empty());
  EXPECT_EQ(err.text().rfind("target http://127.0.0.1:1: send report: ", 0), 0u) << err.text();
  EXPECT_EQ(accepting.requestCount(), 1u);
}

// The unsupported command comes first, to show that it is logged and passed over without keeping
// the stop behind it from being carried out.
TEST_F(Delivery, StopAtFirstTargetKeepsReportFromTheRest) {
  FakeHttpServer& first = s1_;
  FakeHttpServer& second = s2_;
  first.route("POST", "/api/agents/docker/report", [](const RecordedRequest&) {
    return FakeReply::json(200, R"({"success":true,"commands":[{"id":"c1","type":"restart"},)"
                                R"({"id":"c2","type":"stop","payload":{"a":1}}]})");
  });
  build({first.url(), second.url()});
  Error err = send();
  EXPECT_TRUE(err.sameAs(ErrStopRequested())) << err.text();
  // The second target is never contacted, because the stop ends the loop over targets.
  EXPECT_EQ(second.requestCount(), 0u);
  ASSERT_EQ(first.requestCount(), 2u);  // the report, then the acknowledgement of c2
  EXPECT_EQ(first.requests()[1].path, "/api/agents/docker/commands/c2/ack");
  EXPECT_EQ(logs_.find("Received unsupported control command").size(), 1u);
}

TEST_F(Delivery, ManyUnsupportedCommandsAreCountedNotEachLogged) {
  FakeHttpServer& server = s1_;
  std::string commands;
  for (int i = 0; i < 10000; ++i) {
    // Doubled braces are fmt's escape for literal ones. The comma goes before each command but the
    // first, so the list is valid JSON.
    commands += fmt::format(R"({}{{"id":"c{}","type":"restart"}})", i == 0 ? "" : ",", i);
  }
  // The reply is the handler's own copy: the server's thread reads it, unseen by this one.
  const std::string reply = R"({"success":true,"commands":[)" + commands + "]}";
  server.route("POST", "/api/agents/docker/report",
               [reply](const RecordedRequest&) { return FakeReply::json(200, reply); });
  build({server.url()});
  EXPECT_TRUE(send().ok());
  // Five commands get a line of their own, and the remaining 10000 - 5 = 9995 appear as one count.
  EXPECT_EQ(logs_.find("Received unsupported control command").size(), 5u);
  std::vector<nlohmann::json> more = logs_.find("Skipped further unsupported control commands");
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0]["count"], 9995);
}

// An empty body, a reply without commands and one that is not JSON all count as delivered, since
// the status was 200. Only the last is worth a warning, so three sends give one warning and three
// success lines.
TEST_F(Delivery, RepliesThatCountAsDelivered) {
  FakeHttpServer& server = s1_;
  build({server.url()});
  for (const char* body : {"", R"({"success":false})", "<html>"}) {
    server.setDefaultReply(FakeReply::text(200, body));  // swapped under the server's lock
    EXPECT_TRUE(send().ok()) << body;
  }
  std::vector<nlohmann::json> warn = logs_.find("Failed to decode Movra response");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["target"], server.url());
  std::vector<nlohmann::json> sent = logs_.find("Report sent to Movra targets");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["containers"], 2);
  EXPECT_EQ(sent[0]["targets"], 1);
}

TEST_F(Delivery, BodyCutShortIsAReadFailureOrKeepsWhatWasRead) {
  FakeHttpServer& server = s1_;
  build({server.url()});
  FakeReply cut;
  // The header promises 100 bytes but only 6 follow, so the failure comes after the status line
  // and headers have been read.
  cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"succ";
  server.setDefaultReply(cut);
  // With a 200 the missing part matters, as it could hold commands, so the send fails as a read
  // failure and not as a failed send.
  std::string text = send().text();
  EXPECT_EQ(text.rfind("target " + server.url() + ": read response: ", 0), 0u) << text;

  cut.raw = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100\r\n\r\n busy ";
  server.setDefaultReply(cut);
  // With a 503 the send has failed anyway: the part that arrived is quoted, trimmed from " busy "
  // to "busy", and the read error is not mentioned.
  EXPECT_EQ(send().text(),
            "target " + server.url() + ": movra responded 503 Service Unavailable: busy");
}

TEST_F(Delivery, LongErrorReplyIsQuotedShortAndDeepReplyIsStillADelivery) {
  FakeHttpServer& server = s1_;
  build({server.url()});
  server.setDefaultReply(FakeReply::text(500, std::string(512 * 1024, 'x')));
  // The quote keeps the first kMaxQuotedBytes bytes and states how many were left out, so a large
  // error page cannot fill the log.
  EXPECT_EQ(send().text(), "target " + server.url() + ": movra responded 500 Internal Server " +
                               "Error: " + std::string(kMaxQuotedBytes, 'x') + "... [" +
                               std::to_string(512 * 1024 - kMaxQuotedBytes) + " more bytes]");

  server.setDefaultReply(FakeReply::json(
      200, "{\"commands\":" + std::string(100000, '[') + std::string(100000, ']') + "}"));
  // The decoder refuses the 100000 nested arrays at its depth limit instead of following them
  // down. As with any undecodable reply to a 200, the report still counts as delivered.
  EXPECT_TRUE(send().ok());
  std::vector<nlohmann::json> warn = logs_.find("Failed to decode Movra response");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["error"], "decode report response: nesting deeper than 256 levels");
}

// A removed host ends the agent as a stop does, but without acknowledging anything or touching the
// start script on disk. Code and text are matched in any letter case.
TEST_F(Delivery, RemovedHostEndsModuleWithoutStopProcedure) {
  FakeHttpServer& removed = s1_;
  FakeHttpServer& second = s2_;
  removed.setDefaultReply(
      FakeReply::json(400, R"({"error":"Host Was Removed","code":"Invalid_Report"})"));
  std::string script = root_.write("boot/config/go.d/movra-docker-agent.sh", "x");
  build({removed.url(), second.url()});
  Error err = send();
  EXPECT_TRUE(err.sameAs(ErrStopRequested()));
  EXPECT_EQ(second.requestCount(), 0u);
  EXPECT_EQ(removed.requestCount(), 1u);  // nothing acknowledged
  std::vector<nlohmann::json> warn = logs_.find(
      "Movra rejected docker report because this host was previously removed. Allow the host to "
      "re-enroll from the Movra UI or rerun the installer with a docker:manage token.");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["hostID"], "host-1");
  EXPECT_EQ(warn[0]["movraURL"], removed.url());
  EXPECT_EQ(warn[0]["detail"], "Host Was Removed");
  EXPECT_TRUE(std::filesystem::exists(script));

  // The same code without the removal phrase is an ordinary refusal, with the body quoted in the
  // error.
  removed.setDefaultReply(FakeReply::json(400, R"({"error":"bad","code":"invalid_report"})"));
  EXPECT_EQ(send().text(),
            "target " + removed.url() +
                R"(: movra responded 400 Bad Request: {"error":"bad","code":"invalid_report"})");
}

TEST_F(Delivery, TargetsAreNamedWithoutTheirUserInformation) {
  // Short passwords too: the log filter leaves texts that short alone.
  auto withUser = [](const std::string& url, const char* user) {
    return "http://" + std::string(user) + "@" + url.substr(7);
  };
  auto redacted = [](const std::string& url) { return "http://[REDACTED]@" + url.substr(7); };
  const std::string dead = "http://127.0.0.1:1";
  s1_.setDefaultReply(FakeReply::text(500, "no"));
  s2_.setDefaultReply(FakeReply::json(200, "not a reply"));
  s3_.setDefaultReply(
      FakeReply::json(400, R"({"error":"host was removed","code":"invalid_report"})"));
  // Each target takes a different path that names it: a failed send, a refusal, an undecodable
  // reply and a removal. The removal must come last, because it stops the delivery.
  build({withUser(dead, "op:pw"), withUser(s1_.url(), "a:b"), withUser(s2_.url(), "x"),
         withUser(s3_.url(), "user:a-longer-password")});

  // The stop replaces the errors of the first two targets, which is why they are checked by a
  // second agent further down.
  EXPECT_TRUE(send().sameAs(ErrStopRequested()));
  EXPECT_EQ(s3_.requestCount(), 1u);
  std::string logged;
  for (const nlohmann::json& line : logs_.lines()) logged += line.dump() + "\n";
  // The short entries include the "@", since a lone "x" would match ordinary log text.
  for (const char* secret : {"op:pw@", "a:b@", "x@", "a-longer-password"}) {
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in\n" << logged;
  }
  std::vector<nlohmann::json> undecodable = logs_.find("Failed to decode Movra response");
  ASSERT_EQ(undecodable.size(), 1u);
  EXPECT_EQ(undecodable[0]["target"], redacted(s2_.url()));
  std::vector<nlohmann::json> removed = logs_.find(
      "Movra rejected docker report because this host was previously removed. Allow the host to "
      "re-enroll from the Movra UI or rerun the installer with a docker:manage token.");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0]["movraURL"], redacted(s3_.url()));

  // Without the stop, the failures come back as errors naming each target.
  build({withUser(dead, "op:pw"), withUser(s1_.url(), "a:b")});
  // Neither target asks for a stop now, so both failures are returned.
  Error err = send();
  ASSERT_EQ(err.members().size(), 2u) << err.text();
  // The address appears twice in this error, once from the agent's prefix and once from the HTTP
  // client's own message; both must be redacted.
  EXPECT_EQ(err.members()[0].text().rfind("target " + redacted(dead) + ": send report: Post \"" +
                                              redacted(dead) + "/api/agents/docker/report\"",
                                          0),
            0u)
      << err.text();
  EXPECT_EQ(err.members()[1].text(),
            "target " + redacted(s1_.url()) + ": movra responded 500 Internal Server Error: no");
}

TEST_F(Delivery, PrivateCaFileIsTrustedForTheTargets) {
  testsupport::TestCertificate ca;  // self-signed for 127.0.0.1: a CA of its own
  testsupport::TlsServer server(ca);
  server.handle([](const RecordedRequest&) { return FakeReply::code(204); });

  build({server.url()});
  Error untrusted = send();
  EXPECT_NE(untrusted.text().find("certificate"), std::string::npos) << untrusted.text();

  build({server.url()}, ca.certPath());
  Error trusted = send();
  EXPECT_TRUE(trusted.ok()) << trusted.text();
  std::vector<RecordedRequest> got = server.requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().method, "POST");
  EXPECT_EQ(got.back().path, "/api/agents/docker/report");
  EXPECT_EQ(got.back().header("X-API-Token"), "tok-" + server.url());
  agent_.reset();  // before the server goes

  // A file that cannot serve is refused at construction, not at every exchange.
  Config cfg = testsupport::testConfig(server.url(), logs_);
  cfg.CAFile = root_.path() + "/missing.pem";
  auto refused = newAgent(cfg, testsupport::testEnvironment(engine_.host(), root_.path()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "ca file \"" + cfg.CAFile + "\": No such file or directory");
}

}  // namespace
}  // namespace movra::dockeragent
