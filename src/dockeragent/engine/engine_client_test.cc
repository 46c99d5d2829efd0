/*
 * Drives EngineClient against small engines on Unix sockets and checks both what a call returns
 * and which requests went out for it. Most tests start a FakeEngine in the fixture's directory,
 * build a client from an ordered list of options, make calls, and then compare results, error
 * texts or the recorded requests. Creating a client contacts nothing, so the engine has to be up
 * only before the first call. Request counts include the version ping and the /version lookup, so
 * a call added to a test shifts the expected counts and indexes. Connection resets come from a
 * hand-written socket server near the end.
 */
#include "dockeragent/engine/engine_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>

#include "testing/fake_engine.h"
#include "testing/temp_dir.h"
#include "testing/unix_socket.h"

namespace movra::dockeragent {
namespace {

using movra::testing::FakeEngine;
using movra::testing::RecordedRequest;
using movra::testing::TempDir;

// Returns null after recording a failure, because the ASSERT macros return from a void function
// and cannot be used here. A test that goes on to use the pointer has to stop on null itself, as
// ASSERT_NE(client, nullptr) does.
std::unique_ptr<EngineClient> mustCreate(const std::vector<EngineOption>& options) {
  Result<std::unique_ptr<EngineClient>> c = EngineClient::create(options);
  EXPECT_TRUE(c.ok()) << c.error().text();
  return c.ok() ? std::move(*c) : nullptr;
}

// The lookup owns its map, so it may outlive the argument, and the process environment stays
// untouched. A name that is missing and a name set to "" give the same empty string.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// gtest builds a new fixture for each test and destroys it after the test body's locals, so an
// engine declared in a test is gone before the directory that holds its socket.
class EngineClientTest : public ::testing::Test {
 protected:
  TempDir dir;
  Context ctx = Context::background();
};

TEST_F(EngineClientTest, EveryOperationAgainstDocker) {
  FakeEngine engine(dir.path() + "/docker.sock", FakeEngine::kDocker);
  auto client = mustCreate({withAPIVersionNegotiation(), withHost(engine.host())});
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->daemonHost(), engine.host());

  Result<EngineInfo> info = client->info(ctx);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->info.Swarm.NodeID, "7mk37cl4cbnd3d9hsbzkiyvlv");
  EXPECT_EQ(info->server, "Docker/20.10.24+dfsg1 (linux)");
  EXPECT_EQ(info->libpodAPIVersion, "");

  // The flag true becomes all=1, and the statuses become a JSON filter that keeps their order.
  auto list = client->containerList(ctx, true, {"running", "paused"});
  ASSERT_TRUE(list.ok()) << list.error().text();
  EXPECT_EQ(list->size(), 33u);

  // The last argument asks for sizes: true sends size=1, while the call with false further down
  // sends an empty query.
  auto inspect = client->containerInspect(ctx, "fx-mounts", true);
  ASSERT_TRUE(inspect.ok()) << inspect.error().text();
  EXPECT_EQ(inspect->Mounts.size(), 2u);
  EXPECT_TRUE(client->containerInspect(ctx, "fx-healthy", false).ok());

  auto stats = client->containerStatsOneShot(ctx, "fx-blkio");
  ASSERT_TRUE(stats.ok()) << stats.error().text();
  EXPECT_EQ(stats->blkio_stats.io_service_bytes_recursive.size(), 6u);

  auto services = client->serviceList(ctx);
  ASSERT_TRUE(services.ok()) << services.error().text();
  EXPECT_EQ(services->size(), 7u);
  auto tasks = client->taskList(ctx, "7mk37cl4cbnd3d9hsbzkiyvlv");
  ASSERT_TRUE(tasks.ok()) << tasks.error().text();
  EXPECT_EQ(tasks->size(), 11u);
  // An empty node ID sends no filter at all, not a filter on an empty node.
  ASSERT_TRUE(client->taskList(ctx, "").ok());

  std::vector<RecordedRequest> reqs = engine.requests();
  // One ping plus eight calls make nine, so the version is negotiated once and kept. ASSERT is
  // needed here because the loop below indexes reqs up to the length of want.
  ASSERT_EQ(reqs.size(), 9u);
  struct Want {
    const char* path;
    // Compared in its escaped form, as it goes over the wire: %7B%22 is the start of {"status".
    const char* query;
  } want[] = {
      {"/_ping", ""},
      {"/v1.41/info", ""},
      {"/v1.41/containers/json",
       "all=1&filters=%7B%22status%22%3A%5B%22running%22%2C%22paused%22%5D%7D"},
      {"/v1.41/containers/fx-mounts/json", "size=1"},
      {"/v1.41/containers/fx-healthy/json", ""},
      {"/v1.41/containers/fx-blkio/stats", "stream=false&one-shot=true"},
      {"/v1.41/services", "status=true"},
      {"/v1.41/tasks", "filters=%7B%22node%22%3A%5B%227mk37cl4cbnd3d9hsbzkiyvlv%22%5D%7D"},
      {"/v1.41/tasks", ""},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(reqs[i].method, "GET") << i;
    EXPECT_EQ(reqs[i].path, want[i].path) << i;
    EXPECT_EQ(reqs[i].query, want[i].query) << i;
  }
  // The same filter once more, now unescaped, which shows that the escaped text above decodes to
  // proper JSON.
  EXPECT_EQ(reqs[2].param("filters"), R"({"status":["running","paused"]})");
  client->close();
  // The reqs snapshot was taken before this call, so it does not disturb the count of nine.
  EXPECT_TRUE(client->info(ctx).ok());  // close drops idle connections only
}

TEST_F(EngineClientTest, PodmanAnswersCarryLibpodHeaders) {
  FakeEngine engine(dir.path() + "/podman.sock", FakeEngine::kPodman);
  auto client = mustCreate({withHost(engine.host())});
  ASSERT_NE(client, nullptr);
  Result<EngineInfo> info = client->info(ctx);
  ASSERT_TRUE(info.ok()) << info.error().text();
  EXPECT_EQ(info->info.ServerVersion, "4.3.1");
  EXPECT_EQ(info->libpodAPIVersion, "4.3.1");
  EXPECT_EQ(info->server, "Libpod/4.3.1 (linux)");

  // The client stays the same, so an empty version in the next answer shows that the header is
  // read anew from each reply and not remembered from the first.
  engine.setLibpodHeaders(false);
  info = client->info(ctx);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->libpodAPIVersion, "");

  // Podman refuses swarm paths with a plain-text 404.
  auto services = client->serviceList(ctx);
  ASSERT_FALSE(services.ok());
  EXPECT_EQ(services.error().text(), "engine responded 404 Not Found: Not Found");
  EXPECT_EQ(engineStatusCode(services.error()), 404);
}

TEST_F(EngineClientTest, VersionNegotiationGoesUpAndDownWithinTheEnginesRange) {
  // With negotiation on, a pinged version up to the client's 1.55 is used as it is. A missing
  // header or a higher version leads to one /version request, whose range then decides: 1.60 down
  // to 1.44 gives 1.55, while 1.60 down to 1.58 is refused. With no header and no /version the
  // client falls back to 1.24. DOCKER_API_VERSION switches negotiation off even where the option
  // is given.
  struct Case {
    const char* name;
    const char* pinged;  // the engine's Api-Version header ("" none)
    const char* newest;  // its /version range (nullptr: no /version)
    const char* oldest;
    std::map<std::string, std::string> env;  // fromEnv
    bool negotiate;
    const char* wantPath;  // nullptr: the client refuses
    // Two info calls alone make 2, the ping adds one and /version another, so 4 means both were
    // asked. Refused rows hold 0, which is not checked, as the loop leaves them early.
    size_t wantRequests;   // for two info calls
  } cases[] = {
      {"older engine", "1.40", nullptr, nullptr, {}, true, "/v1.40/info", 3},
      {"Docker 28.5", "1.51", nullptr, nullptr, {}, true, "/v1.51/info", 3},
      {"Docker 29", "1.52", "1.52", "1.44", {}, true, "/v1.52/info", 3},
      {"newer than the client", "1.60", "1.60", "1.44", {}, true, "/v1.55/info", 4},
      {"minimum above the client", "1.60", "1.60", "1.58", {}, true, nullptr, 0},
      {"no header, no /version", "", nullptr, nullptr, {}, true, "/v1.24/info", 4},
      {"no header, Docker 29", "", "1.52", "1.44", {}, true, "/v1.52/info", 4},
      {"no header, minimum above the newest", "", "1.30", "1.44", {}, true, "/v1.44/info", 4},
      {"no negotiation", "1.40", nullptr, nullptr, {}, false, "/v1.55/info", 2},
      {"pinned", "1.52", "1.52", "1.44", {{"DOCKER_API_VERSION", "1.39"}}, true, nullptr, 0},
      {"pinned in range",
       "1.40",
       nullptr,
       nullptr,
       {{"DOCKER_API_VERSION", "1.39"}},
       true,
       "/v1.39/info",
       2},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the engine, so the directory is destroyed after the engine whose socket lies
    // in it.
    TempDir d;
    FakeEngine engine(d.path() + "/e.sock", FakeEngine::kDockerNoSwarm);
    engine.setAPIVersion(c.pinged);
    if (c.newest != nullptr) engine.setVersionRange(c.newest, c.oldest);
    std::vector<EngineOption> options;
    if (c.negotiate) options.push_back(withAPIVersionNegotiation());
    options.push_back(fromEnv(envOf(c.env)));
    options.push_back(withHost(engine.host()));
    auto client = mustCreate(options);
    ASSERT_NE(client, nullptr);
    Result<EngineInfo> first = client->info(ctx);
    // A refused row ends here, since there is no path to compare; continue lets the rows after it
    // run.
    if (c.wantPath == nullptr) {
      ASSERT_FALSE(first.ok());
      continue;
    }
    ASSERT_TRUE(first.ok()) << first.error().text();
    // The second call has to add exactly one request. A client that negotiated on each call would
    // overshoot wantRequests.
    ASSERT_TRUE(client->info(ctx).ok());
    std::vector<RecordedRequest> reqs = engine.requests();
    EXPECT_EQ(reqs.size(), c.wantRequests);  // the range is asked once at most
    EXPECT_EQ(reqs.back().path, c.wantPath);
    EXPECT_EQ("/v" + client->apiVersion() + "/info", c.wantPath);
  }
}

TEST_F(EngineClientTest, Docker29RefusesOldVersionsAndExplainsWhy) {
  FakeEngine engine(dir.path() + "/d29.sock", FakeEngine::kDocker);
  engine.emulateDocker29();
  // A pinned client does not negotiate, so it sends /v1.41 and the engine itself has to refuse.
  // The text checked below is the status line followed by the engine's own message.
  auto pinned =
      mustCreate({fromEnv(envOf({{"DOCKER_API_VERSION", "1.41"}})), withHost(engine.host())});
  ASSERT_NE(pinned, nullptr);
  Result<EngineInfo> refused = pinned->info(ctx);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "engine responded 400 Bad Request: client version 1.41 is too old. Minimum "
            "supported API version is 1.44, please upgrade your client to a newer version");
  EXPECT_EQ(engineStatusCode(refused.error()), 400);

  // A client beyond the engine's minimum refuses before asking anything else.
  engine.setAPIVersion("1.60");
  engine.setVersionRange("1.60", "1.58");
  auto newer = mustCreate({withAPIVersionNegotiation(), withHost(engine.host())});
  // Here the refusal is the client's own: the engine's minimum 1.58 lies above the client's
  // maximum 1.55, so no common version exists and the message names both ends.
  Result<EngineInfo> tooNew = newer->info(ctx);
  ASSERT_FALSE(tooNew.ok());
  EXPECT_EQ(tooNew.error().text(), "the engine at " + engine.host() +
                                       " speaks API version 1.58 and newer, this client at "
                                       "most 1.55");
}

TEST_F(EngineClientTest, EnvironmentAndExplicitHost) {
  TempDir certs;
  // One byte per file is enough, because creating a client does not parse the certificates; no
  // case in this test opens a connection.
  certs.write("ca.pem", "x");
  certs.write("cert.pem", "x");
  certs.write("key.pem", "x");
  // Covers the default socket, blanks trimmed from DOCKER_HOST, an explicit host given after
  // fromEnv replacing it, and an empty explicit host leaving it alone.
  struct Case {
    std::vector<EngineOption> options;
    const char* wantHost;
  } cases[] = {
      {{fromEnv(envOf({}))}, "unix:///var/run/docker.sock"},
      {{fromEnv(envOf({{"DOCKER_HOST", " tcp://10.0.0.1:2375 "}}))}, "tcp://10.0.0.1:2375"},
      {{fromEnv(envOf({{"DOCKER_HOST", "tcp://10.0.0.1:2375"}})), withHost("unix:///x.sock")},
       "unix:///x.sock"},
      {{fromEnv(envOf({{"DOCKER_HOST", "tcp://10.0.0.1:2375"}})), withHost("")},
       "tcp://10.0.0.1:2375"},
      {{fromEnv(envOf({{"DOCKER_HOST", "tcp://h:2376"},
                       {"DOCKER_CERT_PATH", certs.path()},
                       {"DOCKER_TLS_VERIFY", "1"}}))},
       "tcp://h:2376"},
  };
  for (Case& c : cases) {
    auto client = mustCreate(c.options);
    ASSERT_NE(client, nullptr) << c.wantHost;
    EXPECT_EQ(client->daemonHost(), c.wantHost);
  }
  auto tls = mustCreate({fromEnv(envOf({{"DOCKER_HOST", "tcp://h:2376"},
                                        {"DOCKER_CERT_PATH", certs.path()},
                                        {"DOCKER_TLS_VERIFY", "1"}}))});
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->http().options().caFile, certs.path() + "/ca.pem");
  EXPECT_EQ(tls->http().options().keyFile, certs.path() + "/key.pem");
  EXPECT_FALSE(tls->http().options().insecureSkipVerify);
  // buildRequest only composes the URL. Without negotiation and without a pinned version the path
  // carries the client's maximum version.
  EXPECT_EQ(tls->buildRequest("/info", "").url,
            "https://h:2376/v" + std::string(kClientMaxAPIVersion) + "/info");
}

TEST_F(EngineClientTest, ConstructionErrors) {
  struct Case {
    std::vector<EngineOption> options;
    // Searched for anywhere in the message, so wording around it may change. The API version is
    // checked at construction because it becomes part of request paths, where "1.41/../x" would
    // lead to another path.
    const char* wantInError;
  } cases[] = {
      {{withHost("localhost:2375")}, R"(unable to parse engine address "localhost:2375")"},
      {{withHost("ssh://host")}, "expected unix:// or tcp://"},
      {{withHost("unix://relative.sock")}, "the socket path must be absolute"},
      {{withHost("tcp://")}, "expected host:port"},
      {{fromEnv(envOf({{"DOCKER_API_VERSION", "1.41/../x"}}))},
       R"(invalid DOCKER_API_VERSION "1.41/../x")"},
      {{fromEnv(envOf({{"DOCKER_HOST", "tcp://h:2376"}, {"DOCKER_CERT_PATH", "/nonexistent"}}))},
       R"("/nonexistent/ca.pem" is not a readable file)"},
  };
  for (Case& c : cases) {
    Result<std::unique_ptr<EngineClient>> client = EngineClient::create(c.options);
    ASSERT_FALSE(client.ok()) << c.wantInError;
    EXPECT_NE(client.error().text().find(c.wantInError), std::string::npos)
        << client.error().text();
  }
}

TEST_F(EngineClientTest, ErrorsOfEachKind) {
  FakeEngine engine(dir.path() + "/docker.sock", FakeEngine::kDocker);
  // Registered without a version, while the client asks under /v1.41. The status is 200 so that
  // the failure comes from decoding and not from the status.
  engine.serve("/containers/garbled/json", 200, "{not json");
  auto client = mustCreate({withAPIVersionNegotiation(), withHost(engine.host())});
  ASSERT_NE(client, nullptr);

  // The engine's error reply.
  auto missing = client->containerInspect(ctx, "nope", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "engine responded 404 Not Found: No such container: nope");
  EXPECT_EQ(engineErrorKind(missing.error()), EngineErrorKind::kReply);
  // The status has to be found through a wrapping error too, since callers add context of their
  // own.
  EXPECT_EQ(engineStatusCode(Error::wrap("inspect", missing.error())), 404);

  // A document that does not decode.
  auto garbled = client->containerInspect(ctx, "garbled", false);
  ASSERT_FALSE(garbled.ok());
  // rfind with position 0 tests for a prefix. What follows it is the parser's wording and is left
  // open.
  EXPECT_EQ(garbled.error().text().rfind("decode container inspection: ", 0), 0u)
      << garbled.error().text();
  EXPECT_EQ(engineErrorKind(garbled.error()), EngineErrorKind::kDecode);

  // A cancelled context.
  Context cancelled = ctx.withCancel();
  cancelled.cancel();
  auto info = client->info(cancelled);
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(isError(info.error(), Canceled())) << info.error().text();
  EXPECT_EQ(engineErrorKind(info.error()), EngineErrorKind::kCanceled);
  EXPECT_NE(info.error().text().find("context canceled"), std::string::npos);

  // A socket nobody listens on.
  auto dead =
      mustCreate({withAPIVersionNegotiation(), withHost("unix://" + dir.path() + "/dead.sock")});
  // Creation succeeds although nothing listens there; the connection is first tried by info.
  ASSERT_NE(dead, nullptr);
  auto none = dead->info(ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text().rfind(
                "cannot connect to the engine at unix://" + dir.path() + "/dead.sock: ", 0),
            0u)
      << none.error().text();
  EXPECT_EQ(engineErrorKind(none.error()), EngineErrorKind::kTransport);
  // Status 0 means that no HTTP answer was received.
  EXPECT_EQ(engineStatusCode(none.error()), 0);

  // An engine that is not in a swarm refuses with 503 and its message.
  FakeEngine solo(dir.path() + "/solo.sock", FakeEngine::kDockerNoSwarm);
  auto soloClient = mustCreate({withHost(solo.host())});
  auto services = soloClient->serviceList(ctx);
  ASSERT_FALSE(services.ok());
  EXPECT_EQ(services.error().text().rfind(
                "engine responded 503 Service Unavailable: This node is not a swarm manager.", 0),
            0u)
      << services.error().text();
  EXPECT_EQ(engineStatusCode(services.error()), 503);
}

TEST_F(EngineClientTest, OversizedAnswerIsRefused) {
  FakeEngine engine(dir.path() + "/docker.sock", FakeEngine::kDocker);
  // One byte over the limit. The status is 200, and the error has to name the size and the request
  // rather than report a decoding failure.
  engine.serve("/containers/big/json", 200, std::string(kMaxDocumentBytes + 1, ' '));
  auto client = mustCreate({withAPIVersionNegotiation(), withHost(engine.host())});
  ASSERT_NE(client, nullptr);
  auto big = client->containerInspect(ctx, "big", false);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "engine answer to GET /v1.41/containers/big/json exceeds " +
                                    std::to_string(kMaxDocumentBytes) + " bytes");
}

// A Unix-socket engine that resets the first `resets` connections as soon as a request
// arrives (closing with the request unread), then answers every request with {}.
class ResettingEngine {
 public:
  // The socket listens before the thread starts, so a client may connect as soon as the
  // constructor returns; the connection waits until serve accepts it.
  ResettingEngine(const std::string& path, int resets) : path_(path), resets_(resets) {
    fd_ = testing::listenUnix(path);
    thread_ = std::thread([this] { serve(); });
  }
  ~ResettingEngine() {
    // Shutting down the listening socket makes the blocked accept4 fail, which ends serve. The
    // descriptor is closed only after the join, so its number cannot be reused while the thread
    // still works with it.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string host() const { return "unix://" + path_; }
  // Counts connections that delivered at least one byte. Atomic, as the test reads it while the
  // server thread may be writing.
  int connections() const { return connections_; }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char byte;
      bool got = ::read(c, &byte, 1) == 1;  // the request is there, the rest stays unread
      // With resets_ at 1 the first connection counts 1, which is not above 1, and is closed
      // unanswered; the second counts 2 and gets the reply. Closing a Unix socket with unread
      // bytes gives the peer a reset, not a plain end of stream.
      if (got && ++connections_ > resets_) {
        // Takes in the rest of the request, so that closing after the reply is not a reset as
        // well.
        char buf[4096];
        (void)::read(c, buf, sizeof buf);
        // The length 2 is that of {}, and the write below leaves out the array's closing NUL.
        // Connection: close tells the client not to reuse a socket that is about to go.
        const char reply[] =
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}";
        (void)::write(c, reply, sizeof reply - 1);
      }
      ::close(c);
    }
  }

  std::string path_;
  int resets_;
  int fd_ = -1;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST_F(EngineClientTest, ResetConnectionIsTriedOnceMore) {
  {
    ResettingEngine engine(dir.path() + "/once.sock", 1);
    auto client = mustCreate({withHost(engine.host())});
    Result<EngineInfo> info = client->info(ctx);
    EXPECT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(engine.connections(), 2);
  }
  // A hundred resets are far more than the client tries, so the count of 2 is the client's own
  // limit and not the server's.
  ResettingEngine engine(dir.path() + "/always.sock", 100);
  auto client = mustCreate({withHost(engine.host())});
  Result<EngineInfo> info = client->info(ctx);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(engine.connections(), 2);  // once more, not again and again
  EXPECT_EQ(info.error().kind(), ErrorKind::kRefused) << info.error().text();
  EXPECT_EQ(engineErrorKind(info.error()), EngineErrorKind::kTransport);
  EXPECT_EQ(info.error().text().rfind("cannot connect to the engine at " + engine.host() + ": ", 0),
            0u)
      << info.error().text();
}

TEST(EngineEscape, KeepsUnreservedOnly) {
  EXPECT_EQ(engineEscape("abc-1_2.3~"), "abc-1_2.3~");
  EXPECT_EQ(engineEscape("../x?y=1 z"), "..%2Fx%3Fy%3D1%20z");
  EXPECT_TRUE(apiVersionLess("1.40", "1.41"));
  EXPECT_TRUE(apiVersionLess("1.9", "1.41"));
  EXPECT_FALSE(apiVersionLess("1.100", "1.41"));
  EXPECT_FALSE(apiVersionLess("1.41", "1.41"));
  EXPECT_FALSE(apiVersionLess("1.041", "1.41"));
  EXPECT_TRUE(apiVersionLess("1.41", "1.41.0.1"));
  // Components past 32 and 64 bits order as numbers on every build.
  EXPECT_FALSE(apiVersionLess("1.3000000000", "1.41"));
  EXPECT_TRUE(apiVersionLess("1.41", "1.18446744073709551616"));
  // The left number is the largest that 64 bits hold, the right one is one more. Parsing that
  // stops at the maximum would call them equal.
  EXPECT_TRUE(apiVersionLess("1.18446744073709551615", "1.18446744073709551616"));
}

}  // namespace
}  // namespace movra::dockeragent
