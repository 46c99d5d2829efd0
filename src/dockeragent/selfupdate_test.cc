/*
 * Runs the update check and the update against local servers and files in temporary directories.
 * The check is tested over plain http, where an update it starts must stop at the channel check;
 * the update itself runs over TLS with a certificate the test client trusts. File operations are
 * the real ones unless a test swaps a single member. The restart is replaced by a recorder that
 * returns an error, so the test process survives and a complete update shows up as a failed
 * restart. Failure tests end by checking that the old executable is in place and nothing is left
 * behind.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/strings.h"
#include "dockeragent/agent_test_support.h"
#include "dockeragent/selfupdate_internal.h"
#include "dockeragent/selfupdate_test_support.h"
#include "testing/files.h"

namespace movra::dockeragent {
namespace {

using testing::FakeReply;
using testing::readFile;
using testing::RecordedRequest;
using testsupport::LogCapture;

// A directory that cannot be opened reads as empty. The names come in readdir's order, so a
// comparison with more than one name would need sorting.
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(n);
  }
  closedir(d);
  return out;
}

// The two bodies differ, so reading the executable's path tells whether the swap took place.
const std::string kNewImage = "#!/bin/sh\necho new image\n";
const std::string kOldImage = "#!/bin/sh\necho old image\n";

// An empty checksum leaves the header out, while a blank one such as "  " is sent as it is; the
// two are separate cases in DownloadFailures.
FakeReply binary(std::string body, std::string checksum) {
  FakeReply r = FakeReply::text(200, std::move(body));
  if (!checksum.empty()) r.headers.push_back({"X-Checksum-Sha256", std::move(checksum)});
  return r;
}

// Works on its own copy of the reply, so body and headers stay and only the status changes.
FakeReply withStatus(FakeReply r, int status) {
  r.status = status;
  return r;
}

// ---- the version check (plain http: an update it starts is refused before any download) ----

class UpdateCheck : public ::testing::Test {
 protected:
  // Built anew for each run, so a case may change its copy freely. The client has default options,
  // and the target is plain http.
  updateInputs inputs() {
    updateInputs in;
    in.version = "1.2.0";
    in.target = {server_.url(), "tok", false};
    in.clientFor = [](const TargetConfig&) { return std::make_shared<HttpClient>(); };
    in.logger = logs_.logger(LogLevel::kTrace);
    in.arch = "linux-arm64";
    in.system = defaultSelfUpdateSystem({});
    // Never the test binary itself, whatever happens.
    in.system.executablePath = []() -> Result<std::string> { return Error::New("no exe"); };
    return in;
  }

  testing::FakeHttpServer server_;
  LogCapture logs_;
};

// Each reply must give exactly one line with the expected message and level. A reply without a
// version field decodes without an error and differs from 1.2.0, so it starts an update as well.
TEST_F(UpdateCheck, VersionReplies) {
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::string level;
  } cases[] = {
      {200, R"({"version":"dev"})", "Skipping update - server is in development mode", "debug"},
      {200, R"({"version":"1.2.0"})", "Agent is up to date", "debug"},
      {200, R"({"version":"1.1.9"})", "New agent version available, performing self-update",
       "info"},
      {200, R"({"other":1})", "New agent version available, performing self-update", "info"},
      {404, "not here", "Version endpoint returned non-200 status", "warn"},
      {204, "", "Version endpoint returned non-200 status", "warn"},
      {200, "{not json", "Failed to decode version response", "warn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " " + std::to_string(c.status));
    LogCapture logs;
    // inputs() logs through logs_ while the checks read logs, so the test relies on both copies
    // sharing one capture. Starting with a new one keeps the lines of earlier cases out of the
    // counts.
    logs_ = logs;
    server_.clearRequests();
    // Matches any path, so a download request sent by mistake would be answered and then show up
    // in the request count below.
    server_.route("GET", ".*",
                  [&](const RecordedRequest&) { return FakeReply::json(c.status, c.body); });
    runUpdateCheck(Context::background(), inputs());

    auto found = logs.find(c.message);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["level"], c.level);
    // Only the version request: an update over plain http never asks for the download.
    auto reqs = server_.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/agent/version");
    EXPECT_EQ(reqs[0].header("X-API-Token"), "tok");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_FALSE(reqs[0].hasHeader("Content-Type"));
    if (c.status != 200) {
      EXPECT_EQ(found[0]["status"], c.status);
    }
    if (c.message == "Agent is up to date") {
      EXPECT_EQ(found[0]["version"], "1.2.0");
    }
    // The info cases are those that start an update. The server's address is http, so it must fail
    // at the channel check, and the check logs that as an error.
    if (c.level == "info") {
      EXPECT_EQ(found[0]["currentVersion"], "1.2.0");
      auto failed = logs.find("Failed to self-update agent");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0]["level"], "error");
      EXPECT_NE(failed[0]["error"].get<std::string>().find("refusing self-update"),
                std::string::npos);
    }
  }
}

// Each case changes one input and must end before the server sees a request. "/a b" fails in
// checkRequestURL because of its space. The "no answer" case points at port 1 of the local
// machine, where the connection is expected to fail, so this server's count stays at 0 there too.
TEST_F(UpdateCheck, EndsEarly) {
  struct Case {
    std::string name;
    std::function<void(updateInputs&)> change;
    std::string message;
    size_t requests;
  } cases[] = {
      {"switch off", [](updateInputs& in) { in.disableAutoUpdate = true; },
       "Skipping update check - auto-update disabled", 0},
      {"dev build", [](updateInputs& in) { in.version = "dev"; },
       "Skipping update check - running in development mode", 0},
      {"no target", [](updateInputs& in) { in.target = {}; },
       "Skipping update check - no Movra target configured", 0},
      {"bad address", [](updateInputs& in) { in.target.URL += "/a b"; },
       "Failed to create version check request", 0},
      {"no answer", [](updateInputs& in) { in.target.URL = "http://127.0.0.1:1"; },
       "Failed to check for updates", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    logs_ = logs;
    // The server is shared by all cases, so its record is cleared for each.
    server_.clearRequests();
    updateInputs in = inputs();
    c.change(in);
    runUpdateCheck(Context::background(), in);
    EXPECT_EQ(logs.find(c.message).size(), 1u);
    EXPECT_EQ(server_.requestCount(), c.requests);
    EXPECT_TRUE(logs.find("New agent version available, performing self-update").empty());
  }
}

// The Agent's own entry points, with the switch as the launcher sets it and switched on.
TEST(AgentSelfUpdate, SwitchAndPlainHttpRefusal) {
  testing::FakeEngine engine(testing::FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo);
  testing::TempDir root;
  testing::FakeHttpServer server;
  server.route("GET", "/api/agent/version",
               [](const RecordedRequest&) { return FakeReply::json(200, R"({"version":"9.9"})"); });
  for (bool disabled : {true, false}) {
    SCOPED_TRACE(disabled);
    server.clearRequests();
    LogCapture logs;
    Config cfg = testsupport::testConfig(server.url(), logs);
    cfg.DisableAutoUpdate = disabled;
    auto agent = newAgent(cfg, testsupport::testEnvironment(engine.host(), root.path()));
    ASSERT_TRUE(agent.ok()) << agent.error().text();
    (*agent)->checkForUpdates(Context::background());
    // Called in both passes: the switch stops only the check, so a direct update gets as far as
    // the channel refusal even when auto-update is disabled.
    Error err = (*agent)->selfUpdate(Context::background());
    EXPECT_NE(err.text().find("refusing self-update from \"http://127.0.0.1"), std::string::npos)
        << err.text();
    if (disabled) {
      auto lines = logs.find("Skipping update check - auto-update disabled");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0]["level"], "info");
      // With the switch set, neither call reached the server: the check stopped at the switch and
      // the update at the channel check.
      EXPECT_EQ(server.requestCount(), 0u);
    } else {
      // A build stamped "dev" skips the check; otherwise only the version was asked for.
      EXPECT_EQ(server.requestCount(), Version == "dev" ? 0u : 1u);
      for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/api/agent/version");
    }
    EXPECT_TRUE((*agent)->Close().ok());
  }
}

// ---- the update itself, over TLS ----

class SelfUpdate : public ::testing::Test {
 protected:
  // One certificate serves the whole suite; each server that reset() starts and each client from
  // inputs() is built on it.
  static void SetUpTestSuite() { cert_ = new testsupport::TestCertificate(); }
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }

  void SetUp() override {
    // Lies beside bin/ under the same directory, so moving the download over the executable stays
    // on one file system.
    tmp_ = dir_.path() + "/tmp";
    mkdir(tmp_.c_str(), 0700);
    reset();
  }

  // A fresh server, executable and log.
  void reset() {
    // The old server is destroyed before the new one is built; assigning directly would have both
    // alive for a moment.
    server_.reset();
    server_ = std::make_unique<testsupport::TlsServer>(*cert_);
    // Writes the old image again, since a preceding case may have installed the new one.
    exe_ = dir_.write("bin/movra-agent", kOldImage, 0755);
    logs_ = LogCapture();
    execPath_.clear();
    execArgs_.clear();
  }

  updateInputs inputs() {
    updateInputs in;
    in.version = "1.2.0";
    // The extra slash checks that the download address is built without doubling it.
    in.target = {server_->url() + "/", "tok", false};
    // Created once per call and captured, so that each request of an update uses the same client,
    // as runSelfUpdate gets it from one clientFor call.
    auto client = testsupport::trustingClient(*cert_);
    in.clientFor = [client](const TargetConfig&) { return client; };
    in.logger = logs_.logger(LogLevel::kTrace);
    in.arch = "linux-arm64";
    in.system = defaultSelfUpdateSystem({});
    in.system.executablePath = [this]() -> Result<std::string> { return exe_; };
    // Counts its calls, because runSelfUpdate asks for the directory only when it is about to
    // create the file: a count of 0 shows that nothing was written.
    in.system.tempDir = [this] {
      ++tempDirCalls_;
      return tmp_;
    };
    // The argument with a space shows that the list is passed on element by element and not joined
    // and split again.
    in.system.arguments = [] { return std::vector<std::string>{"movra-agent", "--flag", "x y"}; };
    // Records what would have been started and returns an error, as a real exec does only on
    // failure.
    in.system.exec = [this](const std::string& path, const std::vector<std::string>& argv) {
      execPath_ = path;
      execArgs_ = argv;
      return Error::New("exec stopped by the test");
    };
    return in;
  }

  // Arch-specific and default download replies.
  void serve(FakeReply specific, FakeReply fallback) {
    // Captures both replies by value, because the handler is used after serve() has returned. A
    // request for another path gets a 500, which no case expects to succeed.
    server_->handle([specific, fallback](const RecordedRequest& r) {
      if (r.path != "/download/movra-docker-agent") return FakeReply::code(500);
      return r.param("arch").empty() ? fallback : specific;
    });
  }

  // Holds after any failed update: the old image under its name, no .backup beside it, no download
  // left in the temporary directory and no restart attempted.
  void expectUntouched() {
    EXPECT_EQ(readFile(exe_), kOldImage);
    EXPECT_EQ(listDir(dir_.path() + "/bin"), std::vector<std::string>{"movra-agent"});
    EXPECT_TRUE(listDir(tmp_).empty());
    EXPECT_TRUE(execPath_.empty());
  }

  static testsupport::TestCertificate* cert_;
  testing::TempDir dir_;
  std::unique_ptr<testsupport::TlsServer> server_;
  LogCapture logs_;
  std::string exe_, tmp_;
  int tempDirCalls_ = 0;
  std::string execPath_;
  std::vector<std::string> execArgs_;
};
testsupport::TestCertificate* SelfUpdate::cert_ = nullptr;

// Covers both ways to a download: the architecture's build at once, or a 404 followed by the
// default build.
TEST_F(SelfUpdate, InstallsAndRestarts) {
  // Upper case with trailing white space matches the lower-case digest.
  std::string upper = sha256Hex(kNewImage);
  // toupper needs a value in the range of unsigned char, hence the cast.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    std::string name;
    FakeReply specific, fallback;
    std::string line;
    size_t requests;
  } cases[] = {
      {"specific", binary(kNewImage, sha256Hex(kNewImage)), FakeReply::code(500),
       "Self-update: downloaded architecture-specific agent binary", 1},
      {"fallback", FakeReply::code(404), binary(kNewImage, upper + " \t"),
       "Self-update: falling back to server default agent binary", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first pass leaves the new image installed and its lines in the log, so the second needs
    // a fresh start.
    reset();
    serve(c.specific, c.fallback);
    Error err = runSelfUpdate(Context::background(), inputs());
    // This error means success: it is the recorder's, and exec is the last step, reached only
    // after the swap.
    EXPECT_EQ(err.text(), "failed to restart agent: exec stopped by the test");

    auto line = logs_.find(c.line);
    ASSERT_EQ(line.size(), 1u);
    if (c.name == "specific") {
      EXPECT_EQ(line[0]["arch"], "linux-arm64");
    }
    auto verified = logs_.find("Self-update: checksum verified");
    ASSERT_EQ(verified.size(), 1u);
    EXPECT_EQ(verified[0]["checksum"], sha256Hex(kNewImage));

    auto reqs = server_->requests();
    // One request when the first candidate is chosen, two when it fails: a chosen answer ends the
    // search.
    ASSERT_EQ(reqs.size(), c.requests);
    EXPECT_EQ(reqs[0].target, "/download/movra-docker-agent?arch=linux-arm64");
    if (c.requests == 2) {
      EXPECT_EQ(reqs[1].target, "/download/movra-docker-agent");
    }
    // The fallback request must carry the token too, not only the first.
    for (const auto& r : reqs) {
      EXPECT_EQ(r.header("X-API-Token"), "tok");
      EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    }

    EXPECT_EQ(readFile(exe_), kNewImage);
    struct stat st {};
    ASSERT_EQ(stat(exe_.c_str(), &st), 0);
    // The mask drops the file type bits. The download was created with 0600 and rename keeps the
    // mode, so 0755 can only come from the chmod step.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // The backup has been removed as well: after the swap the directory holds one file.
    EXPECT_EQ(listDir(dir_.path() + "/bin"), std::vector<std::string>{"movra-agent"});
    EXPECT_TRUE(listDir(tmp_).empty());
    EXPECT_EQ(execPath_, exe_);
    EXPECT_EQ(execArgs_, (std::vector<std::string>{"movra-agent", "--flag", "x y"}));
  }
}

// No reset is needed between cases, because each one must leave the executable as it was. A 203
// reply carries a valid image and checksum and still must not be chosen, so its error is the
// second candidate's 404. A missing or blank checksum ends the update at once: falling back would
// have returned the 500 instead.
TEST_F(SelfUpdate, DownloadFailures) {
  struct Case {
    std::string name;
    FakeReply specific, fallback;
    std::string error;  // the start of the returned error
    int tempDirCalls;
  } cases[] = {
      {"both fail: the second error", FakeReply::code(404), FakeReply::code(500),
       "download failed with status: 500 Internal Server Error", 0},
      {"only exactly 200 selects", withStatus(binary(kNewImage, sha256Hex(kNewImage)), 203),
       FakeReply::code(404), "download failed with status: 404 Not Found", 0},
      {"no checksum: nothing written", binary(kNewImage, ""), FakeReply::code(500),
       "downloaded binary has no X-Checksum-Sha256 header", 0},
      {"blank checksum", binary(kNewImage, "  "), FakeReply::code(500),
       "downloaded binary has no X-Checksum-Sha256 header", 0},
      {"wrong checksum", binary(kNewImage, sha256Hex("other")), FakeReply::code(500),
       "checksum verification failed: expected " + sha256Hex("other") + ", got " +
           sha256Hex(kNewImage),
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tempDirCalls_ = 0;
    serve(c.specific, c.fallback);
    Error err = runSelfUpdate(Context::background(), inputs());
    EXPECT_EQ(err.text().substr(0, c.error.size()), c.error) << err.text();
    // Only the wrong checksum gets as far as creating the file, since the digest is known only
    // after the whole body has been received; expectUntouched then shows that the file was
    // removed.
    EXPECT_EQ(tempDirCalls_, c.tempDirCalls);
    expectUntouched();
    EXPECT_TRUE(logs_.find("Self-update: checksum verified").empty());
  }
}

TEST_F(SelfUpdate, TransportFailureOfTheLastCandidate) {
  updateInputs in = inputs();
  // Without an architecture the default address is the only candidate, so its connection failure
  // is the error returned.
  in.arch = "";
  in.target.URL = "https://127.0.0.1:1";
  Error err = runSelfUpdate(Context::background(), in);
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // text depends on the system.
  EXPECT_EQ(err.text().rfind("failed to download new binary: ", 0), 0u) << err.text();
  expectUntouched();
}

TEST_F(SelfUpdate, RefusesUnauthenticatedChannels) {
  testing::FakeHttpServer plain;
  // The plain server offers a good image with the right checksum, so nothing but the channel check
  // stands between it and an installation.
  plain.setDefaultReply(binary(kNewImage, sha256Hex(kNewImage)));
  struct Case {
    std::string name;
    std::function<void(updateInputs&)> change;
    std::string error;
  } cases[] = {
      {"no target", [](updateInputs& in) { in.target = {}; },
       "no Movra target configured for self-update"},
      {"plain http", [&](updateInputs& in) { in.target.URL = plain.url(); },
       "refusing self-update from \"" + plain.url() +
           "\": only an https address with certificate verification can authenticate the "
           "download"},
      {"plain http with credentials",
       [&](updateInputs& in) { in.target.URL = "http://u:p@" + plain.url().substr(7); },
       "refusing self-update from \"http://[REDACTED]@" + plain.url().substr(7) +
           "\": only an https address with certificate verification can authenticate the "
           "download"},
      {"verification off", [](updateInputs& in) { in.target.InsecureSkipVerify = true; },
       "refusing self-update from \"" + server_->url() +
           "/\": certificate verification is switched off for this target"},
      {"client without verification",
       [](updateInputs& in) {
         // The target's own flag stays false here; the client's option alone must be enough for a
         // refusal.
         HttpClientOptions o;
         o.insecureSkipVerify = true;
         auto c = std::make_shared<HttpClient>(o);
         in.clientFor = [c](const TargetConfig&) { return c; };
       },
       "refusing self-update from \"" + server_->url() +
           "/\": certificate verification is switched off for this target"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    updateInputs in = inputs();
    c.change(in);
    EXPECT_EQ(runSelfUpdate(Context::background(), in).text(), c.error);
  }
  // Neither server was asked for anything: the refusal comes before the first request.
  EXPECT_EQ(plain.requestCount(), 0u);
  EXPECT_TRUE(server_->requests().empty());
  expectUntouched();
}

TEST_F(SelfUpdate, RefusesRedirectToPlainHttp) {
  testing::FakeHttpServer plain;
  plain.setDefaultReply(binary(kNewImage, sha256Hex(kNewImage)));
  FakeReply redirect = FakeReply::code(302);
  redirect.headers.push_back({"Location", plain.url() + "/download/movra-docker-agent"});
  // Both candidates redirect, so the second is tried after the first was refused, and its error is
  // the one returned.
  serve(redirect, redirect);
  Error err = runSelfUpdate(Context::background(), inputs());
  EXPECT_EQ(err.text().rfind("failed to download new binary: ", 0), 0u) << err.text();
  EXPECT_NE(err.text().find("refusing redirect from https to http"), std::string::npos);
  // The redirect was not followed: the plain server would have delivered a valid image.
  EXPECT_EQ(plain.requestCount(), 0u);
  expectUntouched();
}

// The backup rename succeeds and the second one fails, so the old executable must come back from
// its backup name. Runs once with a simulated failure and once with a real one, where the machine
// allows it.
TEST_F(SelfUpdate, FailedReplacementRestoresTheExecutable) {
  serve(binary(kNewImage, sha256Hex(kNewImage)), FakeReply::code(500));
  struct stat exeStat {
  }, shmStat{};
  stat(dir_.path().c_str(), &exeStat);
  // Two paths with different device numbers are on different file systems, which is what makes
  // rename fail. The directory must also be writable for the download to be stored there.
  bool otherFs = stat("/dev/shm", &shmStat) == 0 && shmStat.st_dev != exeStat.st_dev &&
                 access("/dev/shm", W_OK) == 0;
  for (bool real : {false, true}) {
    SCOPED_TRACE(real ? "/dev/shm" : "simulated");
    if (real && !otherFs) {
      std::cout << "[ NOTE ] /dev/shm is not another writable file system: real case skipped\n";
      continue;
    }
    std::unique_ptr<testing::TempDir> shm;
    updateInputs in = inputs();
    if (real) {
      // TMPDIR is set only while the directory object is built, to place it under /dev/shm, and is
      // removed again at once so that later code does not see it.
      setenv("TMPDIR", "/dev/shm", 1);
      shm = std::make_unique<testing::TempDir>();
      unsetenv("TMPDIR");
      std::string shmDir = shm->path();
      in.system.tempDir = [shmDir] { return shmDir; };
    } else {
      // Taken out before the member is replaced; calling in.system.rename from inside the lambda
      // would call the lambda itself.
      auto realRename = in.system.rename;
      in.system.rename = [realRename](const std::string& from, const std::string& to) {
        // Only the download's name contains this text. The executable is called movra-agent, so
        // the backup and its return go through the real rename.
        if (from.find("/movra-docker-agent-") != std::string::npos) {
          return Error::New("rename " + from + " " + to + ": Invalid cross-device link");
        }
        return realRename(from, to);
      };
    }
    Error err = runSelfUpdate(Context::background(), in);
    EXPECT_EQ(err.text().rfind("failed to replace binary: rename ", 0), 0u) << err.text();
    EXPECT_NE(err.text().find("Invalid cross-device link"), std::string::npos) << err.text();
    // In the real case the download was written to the other file system, so its removal is
    // checked there.
    if (real) {
      EXPECT_TRUE(listDir(shm->path()).empty());
    }
    expectUntouched();
  }
}

TEST_F(SelfUpdate, FailedBackupLeavesNothingBehind) {
  serve(binary(kNewImage, sha256Hex(kNewImage)), FakeReply::code(500));
  updateInputs in = inputs();
  // Names a directory that does not exist, so the very first rename fails, after the download has
  // been verified.
  in.system.executablePath = [this]() -> Result<std::string> {
    return dir_.path() + "/gone/movra-agent";
  };
  Error err = runSelfUpdate(Context::background(), in);
  EXPECT_EQ(err.text().rfind("failed to backup current binary: rename ", 0), 0u) << err.text();
  // exe_ was never the path being replaced here; what matters is that the verified download was
  // removed and no restart was tried.
  expectUntouched();
}

TEST(DownloadCandidates, AddressesInOrder) {
  using V = std::vector<downloadCandidate>;
  EXPECT_EQ(downloadCandidates("https://m.example/", "linux-arm64"),
            (V{{"https://m.example/download/movra-docker-agent?arch=linux-arm64", "linux-arm64"},
               {"https://m.example/download/movra-docker-agent", ""}}));
  // Both trailing slashes go while the path /base stays, and without an architecture only the
  // default address is left.
  EXPECT_EQ(downloadCandidates("https://m.example/base//", ""),
            (V{{"https://m.example/base/download/movra-docker-agent", ""}}));
}

// The server's names of its builds; scripts/cross runs this for arm64 and armhf too.
TEST(DetermineSelfUpdateArch, NamesThisProcessor) {
#if defined(__aarch64__)
  // Uses the compiler's own macros, as the function does, so each build checks the one name that
  // applies to it.
  EXPECT_EQ(determineSelfUpdateArch(), "linux-arm64");
#elif defined(__x86_64__)
  EXPECT_EQ(determineSelfUpdateArch(), "linux-amd64");
#elif defined(__arm__) && __ARM_ARCH == 7
  EXPECT_EQ(determineSelfUpdateArch(), "linux-armv7");
#else
  // Other processors are reported as skipped, so that the missing expectation stays visible in the
  // results.
  GTEST_SKIP() << "no expectation for this processor";
#endif
}

}  // namespace
}  // namespace movra::dockeragent
