#include "hostagent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/strings.h"
#include "base/ticker.h"
#include "hostagent/agent_internal.h"
#include "testing/eventually.h"
#include "testing/fake_http_server.h"
#include "testing/log_capture.h"

namespace movra::hostagent {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::LogCapture;
using testing::RecordedRequest;

hostmetrics::HostInfoStat sampleHostInfo() {
  hostmetrics::HostInfoStat h;
  h.Hostname = "web-1";
  h.HostID = "mid-123";
  h.Platform = "debian";
  h.PlatformFamily = "debian";
  h.PlatformVersion = "12";
  h.KernelVersion = "6.1.0-18-amd64";
  h.KernelArch = "x86_64";
  return h;
}

hostmetrics::Snapshot sampleSnapshot() {
  hostmetrics::Snapshot s;
  s.CPUUsagePercent = 12.5;
  s.CPUCount = 4;
  s.LoadAverage = {0.25, 0.5, 1};
  s.Memory = {8000, 6000, 2000, 75, 1000, 250};
  s.Disks = {{"/dev/sda1", "/", "", "ext4", 100, 40, 60, 40}};
  s.Network = {{"eth0", "aa:bb:cc:dd:ee:ff", {"10.0.0.2/24"}, 11, 22, std::nullopt}};
  return s;
}

struct Fakes {
  hostmetrics::HostInfoStat info = sampleHostInfo();
  Error infoErr;
  Result<uint64_t> uptime = uint64_t{3600};
  hostmetrics::Snapshot snapshot = sampleSnapshot();
  Error collectErr;

  Sources sources() const {
    Sources s;
    s.hostInfo = [info = info, err = infoErr](const Context&) -> Result<hostmetrics::HostInfoStat> {
      if (!err.ok()) return err;
      return info;
    };
    s.uptime = [up = uptime](const Context&) { return up; };
    s.collect = [snap = snapshot,
                 err = collectErr](const Context&) -> Result<hostmetrics::Snapshot> {
      if (!err.ok()) return err;
      return snap;
    };
    s.now = [] { return Time{1700000000, 123456789, 3600}; };
    return s;
  }
};

Config baseConfig(movra::Logger logger, std::string url = "http://127.0.0.1:1") {
  Config c;
  c.MovraURL = std::move(url);
  c.APIToken = "secret-token";
  c.Interval = 30s;
  c.Logger = std::move(logger);
  return c;
}

std::unique_ptr<Agent> mustNew(Config cfg, const Fakes& fakes = {}) {
  Result<std::unique_ptr<Agent>> a = newWithSources(std::move(cfg), fakes.sources());
  EXPECT_TRUE(a.ok()) << a.error().text();
  return a.ok() ? std::move(*a) : nullptr;
}

const char* const kGoldenReport =
    R"({"agent":{"id":"mid-123","version":"0.1.0-dev","intervalSeconds":30,"hostname":"web-1"},)"
    R"("host":{"id":"mid-123","hostname":"web-1","displayName":"web-1","machineId":"mid-123",)"
    R"("platform":"debian","osName":"debian","osVersion":"12","kernelVersion":"6.1.0-18-amd64",)"
    R"("architecture":"x86_64","cpuCount":4,"uptimeSeconds":3600,"loadAverage":[0.25,0.5,1]},)"
    R"("metrics":{"cpuUsagePercent":12.5,"memory":{"totalBytes":8000,"usedBytes":6000,)"
    R"("freeBytes":2000,"usage":75,"swapTotalBytes":1000,"swapUsedBytes":250}},)"
    R"("disks":[{"device":"/dev/sda1","mountpoint":"/","type":"ext4","totalBytes":100,)"
    R"("usedBytes":40,"freeBytes":60,"usage":40}],)"
    R"("network":[{"name":"eth0","mac":"aa:bb:cc:dd:ee:ff","addresses":["10.0.0.2/24"],)"
    R"("rxBytes":11,"txBytes":22}],)"
    R"("sensors":{},"tags":["prod","eu"],"timestamp":"2023-11-14T22:13:20.123456789Z"})";

TEST(New, FailsWithoutTokenOrHostInfo) {
  LogCapture logs;
  Config cfg = baseConfig(logs.logger());
  cfg.APIToken = " \t";
  Result<std::unique_ptr<Agent>> noToken = newWithSources(cfg, Fakes{}.sources());
  ASSERT_FALSE(noToken.ok());
  EXPECT_EQ(noToken.error().text(), "api token is required");

  Fakes broken;
  broken.infoErr = Error::New("boom");
  Result<std::unique_ptr<Agent>> noInfo =
      newWithSources(baseConfig(logs.logger()), broken.sources());
  ASSERT_FALSE(noInfo.ok());
  EXPECT_EQ(noInfo.error().text(), "fetch host info: boom");
  EXPECT_TRUE(isError(noInfo.error(), broken.infoErr));
}

TEST(New, IdentityRules) {
  struct Case {
    const char* name;
    std::function<void(Config&, hostmetrics::HostInfoStat&)> setup;
    std::function<void(const Agent&)> check;
  };
  const std::vector<Case> cases = {
      {"source identity, trimmed",
       [](Config&, hostmetrics::HostInfoStat& h) {
         h.Hostname = " web-1 ";
         h.HostID = " mid\n";
       },
       [](const Agent& a) {
         EXPECT_EQ(a.hostname, "web-1");
         EXPECT_EQ(a.displayName, "web-1");
         EXPECT_EQ(a.machineID, "mid");
         EXPECT_EQ(a.agentID, "mid");
         EXPECT_EQ(a.osVersion, "12");
         EXPECT_EQ(a.kernelVersion, "6.1.0-18-amd64");
         EXPECT_EQ(a.architecture, "x86_64");
       }},
      {"overrides win",
       [](Config& c, hostmetrics::HostInfoStat&) {
         c.HostnameOverride = " other ";
         c.AgentID = " agent-7 ";
       },
       [](const Agent& a) {
         EXPECT_EQ(a.hostname, "other");
         EXPECT_EQ(a.displayName, "other");
         EXPECT_EQ(a.agentID, "agent-7");
         EXPECT_EQ(a.machineID, "mid-123");
       }},
      {"nothing known", [](Config&, hostmetrics::HostInfoStat& h) { h = {}; },
       [](const Agent& a) {
         EXPECT_EQ(a.hostname, "unknown-host");
         EXPECT_EQ(a.displayName, "unknown-host");
         EXPECT_EQ(a.agentID, "unknown-host");
         EXPECT_EQ(a.machineID, "");
         EXPECT_EQ(a.architecture, buildArchitecture());
       }},
      {"no machine id: agent id is the host name",
       [](Config&, hostmetrics::HostInfoStat& h) { h.HostID = " "; },
       [](const Agent& a) { EXPECT_EQ(a.agentID, "web-1"); }},
      {"darwin platform, family preferred for the OS name",
       [](Config&, hostmetrics::HostInfoStat& h) {
         h.Platform = " Darwin";
         h.PlatformFamily = "Standalone Workstation";
       },
       [](const Agent& a) {
         EXPECT_EQ(a.platform, "macos");
         EXPECT_EQ(a.osName, "Standalone Workstation");
       }},
      {"no family: OS name is the raw platform",
       [](Config&, hostmetrics::HostInfoStat& h) {
         h.Platform = " Darwin";
         h.PlatformFamily = "";
       },
       [](const Agent& a) {
         EXPECT_EQ(a.platform, "macos");
         EXPECT_EQ(a.osName, "Darwin");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Config cfg = baseConfig(logs.logger());
    Fakes fakes;
    c.setup(cfg, fakes.info);
    std::unique_ptr<Agent> a = mustNew(cfg, fakes);
    ASSERT_NE(a, nullptr);
    c.check(*a);
  }
}

TEST(New, NormalisesIntervalUrlAndTags) {
  LogCapture logs;
  Config cfg = baseConfig(logs.logger(), " http://m.example:7655/// ");
  cfg.Interval = 0s;
  cfg.Tags = {"a", " a", "", "b", "a", "  "};
  std::unique_ptr<Agent> a = mustNew(cfg);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->interval, 30s);
  EXPECT_EQ(a->cfg.Interval, 30s);
  EXPECT_EQ(a->trimmedMovraURL, "http://m.example:7655");
  EXPECT_EQ(a->cfg.Tags, (std::vector<std::string>{"a", "b"}));

  cfg.Interval = -5s;
  cfg.MovraURL = "  ";
  a = mustNew(cfg);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->interval, 30s);
  EXPECT_EQ(a->trimmedMovraURL, "http://localhost:7655");

  EXPECT_EQ(intervalSeconds(1500ms), 1);
  EXPECT_EQ(intervalSeconds(999ms), 0);
  EXPECT_EQ(normalisePlatform(" Ubuntu "), "ubuntu");
}

TEST(BuildReport, FillsEveryPartFromIdentityAndSnapshot) {
  LogCapture logs;
  Config cfg = baseConfig(logs.logger());
  cfg.Tags = {"prod", "eu", "prod"};
  std::unique_ptr<Agent> a = mustNew(cfg);
  ASSERT_NE(a, nullptr);
  Result<agents::host::Report> r = buildReport(*a, Context::background());
  ASSERT_TRUE(r.ok()) << r.error().text();
  Result<std::string> json = agents::host::EncodeReport(*r);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json, kGoldenReport);
}

TEST(BuildReport, UptimeFailureIsSilentCollectFailureIsNot) {
  LogCapture logs;
  Fakes fakes;
  fakes.uptime = Error::New("no uptime");
  std::unique_ptr<Agent> a = mustNew(baseConfig(logs.logger()), fakes);
  ASSERT_NE(a, nullptr);
  Result<agents::host::Report> r = buildReport(*a, Context::background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Host.UptimeSeconds, 0);

  fakes.collectErr = Error::New("memory stats: no meminfo");
  a = mustNew(baseConfig(logs.logger()), fakes);
  ASSERT_NE(a, nullptr);
  Error err = process(*a, Context::background());
  EXPECT_EQ(err.text(), "build report: collect metrics: memory stats: no meminfo");
}

// A part the collection left empty reaches the log at debug once, not at every cycle.
TEST(BuildReport, EmptyPartIsLoggedOncePerCause) {
  LogCapture logs;
  Fakes fakes;
  fakes.snapshot.CPUCount = 0;
  fakes.snapshot.Failures = {{"cpu count", Error::New("open /sys/devices/system/cpu: denied")}};
  fakes.uptime = Error::New("parse /proc/uptime: malformed \"x\"");
  Config cfg = baseConfig(logs.logger(LogLevel::kDebug));
  cfg.LogLevel = LogLevel::kDebug;
  std::unique_ptr<Agent> a = mustNew(cfg, fakes);
  ASSERT_NE(a, nullptr);
  hostmetrics::FailureLog failures;
  for (int cycle = 0; cycle < 2; ++cycle) {
    Result<agents::host::Report> r = buildReport(*a, Context::background(), &failures);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->Host.CPUCount, 0);
    EXPECT_EQ(r->Host.UptimeSeconds, 0);
  }
  std::vector<nlohmann::json> lines = logs.find("host metric left out");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_EQ(lines[0]["component"], "host-agent");
  EXPECT_EQ(lines[0]["part"], "cpu count");
  EXPECT_EQ(lines[0]["error"], "open /sys/devices/system/cpu: denied");
  EXPECT_EQ(lines[1]["part"], "uptime");
  EXPECT_EQ(lines[1]["error"], "parse /proc/uptime: malformed \"x\"");
}

// The agent against an in-process server.
class AgentServerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Agent> agent(Fakes fakes = {}, Duration interval = 30s,
                               LogLevel level = LogLevel::kInfo, std::string suffix = "") {
    Config cfg = baseConfig(logs.logger(level), server.url() + suffix);
    cfg.Interval = interval;
    cfg.LogLevel = level;
    cfg.Tags = {"prod", "eu"};
    return mustNew(cfg, fakes);
  }
  void reply(std::function<FakeReply(size_t n)> fn) {
    auto count = std::make_shared<std::atomic<size_t>>(0);
    server.route("POST", "/api/agents/host/report",
                 [fn, count](const RecordedRequest&) { return fn((*count)++); });
  }

  FakeHttpServer server;
  LogCapture logs;
};

FakeReply status(int code, std::chrono::milliseconds delay = 0ms) {
  FakeReply r;
  r.status = code;
  r.delay = delay;
  return r;
}

size_t headerCount(const RecordedRequest& r, std::string_view name) {
  size_t n = 0;
  for (const HttpHeader& h : r.headers) n += equalFold(h.name, name);
  return n;
}

TEST_F(AgentServerTest, PostsTheReportWithEachHeaderOnce) {
  reply([](size_t) { return status(204); });
  std::unique_ptr<Agent> a = agent({}, 30s, LogLevel::kDebug, "//");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(runOnce(*a, Context::background()).ok());

  ASSERT_EQ(server.requestCount(), 1u);
  RecordedRequest r = server.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/agents/host/report");
  EXPECT_EQ(r.body, kGoldenReport);
  const std::pair<const char*, const char*> want[] = {
      {"Content-Type", "application/json"},
      {"Authorization", "Bearer secret-token"},
      {"X-API-Token", "secret-token"},
      {"User-Agent", "movra-host-agent/0.1.0-dev"},
  };
  for (const auto& [name, value] : want) {
    EXPECT_EQ(headerCount(r, name), 1u) << name;
    EXPECT_EQ(r.header(name), value) << name;
  }
  std::vector<std::string> lines = logs.rawLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find(R"({"level":"debug","component":"host-agent","hostname":"web-1",)"
                          R"("platform":"debian","time":")"),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find(R"(","message":"host report sent"})"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("secret-token"), std::string::npos);
}

TEST_F(AgentServerTest, StatusesAtOrAbove300Fail) {
  const std::pair<int, const char*> cases[] = {
      {200, ""},
      {204, ""},
      {300, "send report: movra responded with status 300 Multiple Choices"},
      {404, "send report: movra responded with status 404 Not Found"},
      {500, "send report: movra responded with status 500 Internal Server Error"},
  };
  std::unique_ptr<Agent> a = agent();
  ASSERT_NE(a, nullptr);
  for (const auto& [code, want] : cases) {
    SCOPED_TRACE(code);
    // A reply body is drained and ignored (a 204 has none). The reason phrase is the server's.
    reply([s = code](size_t) {
      if (s == 204) return status(s);
      if (s != 300) return FakeReply::text(s, "ignored");
      FakeReply r;
      r.raw = "HTTP/1.1 300 Multiple Choices\r\nContent-Length: 7\r\n\r\nignored";
      return r;
    });
    EXPECT_EQ(process(*a, Context::background()).text(), want);
  }
}

TEST_F(AgentServerTest, StatusDecidesWhateverTheBodyDoes) {
  // Each reply's body is not what it announced before the connection closes: far longer, cut
  // short, or missing. Waiting for it, or failing on it, would turn an answered report into a
  // transport failure.
  const std::string longReason(90000, 'r');
  struct Case {
    std::string statusLine, length, body, want;
  } cases[] = {
      {"200 OK", "100000000", "the start of a long body", ""},
      {"200 OK", "1000", "ten bytes.", ""},
      {"200 OK", "1000", "", ""},
      {"503 Service Unavailable", "100000000", "the start",
       "send report: movra responded with status 503 Service Unavailable"},
      {"502 Bad Gateway", "1000", "ten bytes.",
       "send report: movra responded with status 502 Bad Gateway"},
      {"500 " + longReason, "0", "",
       "send report: movra responded with status 500 " + std::string(2048, 'r') +
           "... [87952 more bytes]"},
  };
  std::unique_ptr<Agent> a = agent();
  ASSERT_NE(a, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine.substr(0, 40) + " length " + c.length);
    reply([c](size_t) {
      FakeReply r;
      r.raw = "HTTP/1.1 " + c.statusLine + "\r\nContent-Length: " + c.length + "\r\n\r\n" + c.body;
      return r;
    });
    EXPECT_EQ(process(*a, Context::background()).text(), c.want);
  }
}

TEST_F(AgentServerTest, UnencodableReportOrBadUrlSendsNothing) {
  Fakes fakes;
  fakes.snapshot.Memory.Usage = std::nan("");
  std::unique_ptr<Agent> a = agent(fakes);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(process(*a, Context::background()).text(),
            "send report: marshal report: json: unsupported value: NaN");

  LogCapture logs2;
  for (const char* url :
       {"ftp://example.com", "http://", "http://exa mple.com", "ftp://user:hunter2@example.com"}) {
    SCOPED_TRACE(url);
    std::unique_ptr<Agent> b = mustNew(baseConfig(logs2.logger(), url));
    ASSERT_NE(b, nullptr);
    Error err = process(*b, Context::background());
    EXPECT_EQ(err.text().rfind("send report: create request: ", 0), 0u) << err.text();
    EXPECT_EQ(err.text().find("hunter2"), std::string::npos) << err.text();
  }
  EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(AgentServerTest, RunLogsFailuresAndRetriesAtEachTick) {
  // First report and the next tick's fail; then the server recovers.
  reply([](size_t n) { return status(n < 2 ? 503 : 204); });
  std::unique_ptr<Agent> a = agent({}, 20ms);
  ASSERT_NE(a, nullptr);
  Context ctx = Context::background().withCancel();
  std::thread runner([&] { (void)a->Run(ctx); });
  EXPECT_TRUE(server.waitForRequests(3, 30s));
  ctx.cancel();
  runner.join();

  std::vector<std::string> lines = logs.rawLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find(R"({"level":"error","component":"host-agent","error":"send report: )"
                          R"(movra responded with status 503 Service Unavailable","time":")"),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("message":"initial report failed"})"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("message":"failed to send report"})"), std::string::npos);
}

TEST_F(AgentServerTest, RetryAfterIsReadFromAnOverloadedServersReply) {
  // The fake clock reads 2023-11-14T22:13:20.123456789Z.
  struct Case {
    int status;
    std::string retryAfter;
    std::optional<Duration> want;
  } cases[] = {
      {503, "120", 120s},
      {429, "Tue, 14 Nov 2023 22:15:20 GMT", 120s - 123456789ns},
      {503, "86400", 1h},  // capped
      {503, "", std::nullopt},
      {503, "-1", std::nullopt},
      {503, "Tue, 14 Nov 2023 22:13:00 GMT", std::nullopt},  // already past
      {500, "120", std::nullopt},
  };
  std::unique_ptr<Agent> a = agent();
  ASSERT_NE(a, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter);
    reply([c](size_t) {
      FakeReply r = status(c.status);
      if (!c.retryAfter.empty()) r.headers.push_back({"Retry-After", c.retryAfter});
      return r;
    });
    std::optional<Duration> retryAfter = 5s;  // overwritten by every failed reply
    Error err = process(*a, Context::background(), &retryAfter);
    EXPECT_EQ(err.text().rfind("send report: movra responded with status ", 0), 0u) << err.text();
    EXPECT_EQ(retryAfter, c.want);
  }
}

TEST_F(AgentServerTest, RunPausesUntilRetryAfterThenGoesOn) {
  // The first report is refused with "come back in 1 s"; the 20 ms ticks before then are
  // skipped, later ones go out as usual.
  std::unique_ptr<Agent> a = agent({}, 20ms);
  ASSERT_NE(a, nullptr);
  Context ctx = Context::background().withCancel();
  std::mutex mu;
  std::vector<Ticker::Clock::time_point> arrivals;
  server.route("POST", "/api/agents/host/report", [&](const RecordedRequest&) {
    std::lock_guard<std::mutex> lock(mu);
    arrivals.push_back(Ticker::Clock::now());
    FakeReply r = status(arrivals.size() == 1 ? 503 : 204);
    if (arrivals.size() == 1) r.headers.push_back({"Retry-After", "1"});
    return r;
  });
  std::thread runner([&] { (void)a->Run(ctx); });
  // The handler records an arrival after the server has counted the request: wait for it.
  EXPECT_TRUE(testing::eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return arrivals.size() >= 3;
  }));
  ctx.cancel();
  runner.join();

  std::lock_guard<std::mutex> lock(mu);
  ASSERT_GE(arrivals.size(), 3u);
  EXPECT_GE(arrivals[1] - arrivals[0], 1s) << "a tick inside the pause was sent";
  std::vector<std::string> lines = logs.rawLines();
  ASSERT_EQ(lines.size(), 1u) << "one warning, no error line";
  EXPECT_EQ(lines[0].find(R"({"level":"warn","component":"host-agent","error":"send report: )"
                          R"(movra responded with status 503 Service Unavailable",)"
                          R"("retryAfterSeconds":1,"nextReport":")"),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("message":"Server asked to retry later; reports paused"})"),
            std::string::npos);
}

TEST_F(AgentServerTest, CancelWhileWaitingReturnsTheBareCancellation) {
  reply([](size_t) { return status(204); });
  std::unique_ptr<Agent> a = agent({}, 1h, LogLevel::kDebug);
  ASSERT_NE(a, nullptr);
  Context ctx = Context::background().withCancel();
  Error result;
  std::thread runner([&] { result = a->Run(ctx); });
  // Once the first report is logged as sent, the agent waits for a tick an hour away.
  bool sent = testing::eventually([&] { return logs.countContaining("host report sent") > 0; });
  ctx.cancel();
  runner.join();
  ASSERT_TRUE(sent) << "no report was logged as sent";
  EXPECT_TRUE(result.sameAs(Canceled())) << result.text();
  EXPECT_EQ(server.requestCount(), 1u);
}

TEST_F(AgentServerTest, CancelDuringALaterSendReturnsTheWrappedError) {
  // The second report hangs until the test cancels the run.
  reply([](size_t n) { return status(204, n == 0 ? 0ms : 60000ms); });
  std::unique_ptr<Agent> a = agent({}, 20ms);
  ASSERT_NE(a, nullptr);
  Context ctx = Context::background().withCancel();
  Error result;
  std::thread runner([&] { result = a->Run(ctx); });
  EXPECT_TRUE(server.waitForRequests(2, 30s));
  ctx.cancel();
  runner.join();

  EXPECT_FALSE(result.sameAs(Canceled()));
  EXPECT_TRUE(isError(result, Canceled())) << result.text();
  EXPECT_EQ(result.text().rfind("send report: send request: ", 0), 0u) << result.text();
  EXPECT_TRUE(logs.rawLines().empty());
}

TEST_F(AgentServerTest, CancelDuringTheFirstSendIsNotLogged) {
  reply([](size_t) { return status(204, 60000ms); });
  std::unique_ptr<Agent> a = agent();
  ASSERT_NE(a, nullptr);
  Context ctx = Context::background().withCancel();
  Error result;
  std::thread runner([&] { result = a->Run(ctx); });
  EXPECT_TRUE(server.waitForRequests(1, 30s));
  ctx.cancel();
  runner.join();

  EXPECT_TRUE(result.sameAs(Canceled())) << result.text();
  EXPECT_TRUE(logs.rawLines().empty());
}

TEST_F(AgentServerTest, RunOnceReturnsTheReportsError) {
  reply([](size_t) { return status(500); });
  Config cfg = baseConfig(logs.logger(), server.url());
  cfg.RunOnce = true;
  std::unique_ptr<Agent> a = mustNew(cfg);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Run(Context::background()).text(),
            "send report: movra responded with status 500 Internal Server Error");
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_TRUE(logs.rawLines().empty());
}

// The fallback when the kernel names no architecture: the short names of the builds (the report
// otherwise carries the kernel's own, aarch64 or armv7l). scripts/cross runs this on arm64/armhf.
TEST(BuildArchitecture, ShortNameOfThisProcessor) {
#if defined(__x86_64__)
  EXPECT_EQ(buildArchitecture(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(buildArchitecture(), "arm64");
#elif defined(__arm__)
  EXPECT_EQ(buildArchitecture(), "arm");
#else
  GTEST_SKIP() << "no expectation for this processor";
#endif
}

}  // namespace
}  // namespace movra::hostagent
