#include "receiver.h"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "file_name.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace movra::receiver {
namespace {

using nlohmann::json;

using movra::testing::readFile;

class ReceiverTest : public ::testing::Test {
 protected:
  // configure runs before the fixed values are set, so a test cannot override the address, port or
  // token. Port 0 lets the system pick a free port, which is why the client asks port() only after
  // Start() has succeeded.
  void start(const std::function<void(Options&)>& configure = {}) {
    Options options;
    if (configure) configure(options);
    options.listen = {"127.0.0.1"};
    options.port = 0;
    options.token = "tok";
    receiver_ = std::make_unique<Receiver>(std::move(options), [this](const std::string& line) {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
    });
    ASSERT_EQ(receiver_->Start(), "");
    client_ = std::make_unique<httplib::Client>("127.0.0.1", receiver_->port());
  }
  // Sends the same token in both headers, so a wrong one is wrong in both. The result is empty
  // when no response came back, so check it before reading the status or body.
  httplib::Result post(const std::string& path, const std::string& body,
                       const std::string& token = "tok") {
    return client_->Post(path.c_str(),
                         {{"X-API-Token", token}, {"Authorization", "Bearer " + token}}, body,
                         "application/json");
  }
  // Returns a copy taken under the lock, so callers can index it while handlers go on appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  testing::TempDir dir_;
  // Before the receiver, so they outlive its handler threads.
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<httplib::Client> client_;
};

// The host name holds a parent-directory step and a space, to show that it cannot choose where the
// report is saved.
const char* kHostReport =
    R"({"agent":{"id":"a"},"host":{"hostname":"../web 1"},"metrics":{"memory":{}}})";
const char* kDockerReport = R"({"agent":{"id":"a"},"host":{"hostname":"d1"},"containers":[]})";

TEST_F(ReceiverTest, AcceptsSavesAndLogsReports) {
  start([&](Options& o) {
    o.saveDir = dir_.path() + "/saved";
    o.logPath = dir_.path() + "/requests.log";
  });
  auto res = post("/api/agents/host/report", kHostReport);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"success":true})");
  res = post("/api/agents/docker/report", kDockerReport);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  ASSERT_EQ(lines().size(), 2u);
  // The label is padded to 14 columns and followed by a space, hence four spaces after "host
  // report". The report has no CPU figure, which prints as 0.0%.
  EXPECT_NE(lines()[0].find("host report    ../web 1  cpu 0.0%"), std::string::npos);
  EXPECT_NE(lines()[1].find("docker report  d1 "), std::string::npos);
  // Saved byte for byte, under a name the host name cannot steer.
  EXPECT_EQ(readFile(dir_.path() + "/saved/" + "docker-d1.json"), kDockerReport);
  const std::string hostFile = dir_.path() + "/saved/" + ReportFileName("host", "../web 1");
  EXPECT_EQ(readFile(hostFile), kHostReport);

  // The host report was posted first, so it is the first log line.
  std::ifstream log(dir_.path() + "/requests.log");
  std::string first;
  ASSERT_TRUE(std::getline(log, first));
  json entry = json::parse(first);
  EXPECT_EQ(entry["method"], "POST");
  EXPECT_EQ(entry["path"], "/api/agents/host/report");
  EXPECT_EQ(entry["status"], 200);
  // The body is logged as a JSON string holding the exact text sent, not as a nested object.
  EXPECT_EQ(entry["body"], kHostReport);
  EXPECT_EQ(entry["headers"]["X-API-Token"], "tok");
  EXPECT_EQ(entry["headers"]["Content-Type"], "application/json");
  // cpp-httplib's server can add this entry to the request headers itself; the log must hold only
  // what the client sent.
  EXPECT_FALSE(entry["headers"].contains("REMOTE_ADDR"));
  struct stat st {};
  ASSERT_EQ(stat((dir_.path() + "/requests.log").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only, as the log contains tokens.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReceiverTest, RefusesBadTokensAndMalformedBodies) {
  start();
  for (const char* path : {"/api/agents/host/report", "/api/agents/docker/report",
                           "/api/agents/docker/commands/c1/ack"}) {
    // The body is well formed, so only the token can cause the 401.
    auto res = post(path, kDockerReport, "wrong");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << path;
    res = client_->Post(path, kDockerReport, "application/json");  // no token at all
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 401) << path;
    // The first two bodies are not JSON at all; the last two parse but are not objects.
    for (const char* body : {"{", "", "[1]", "\"text\""}) {
      res = post(path, body);
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 400) << path << " " << body;
    }
  }
  auto res = client_->Get("/api/agent/version", {{"X-API-Token", "tok"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"version":"dev"})");
}

TEST_F(ReceiverTest, RejectsBodiesOverTheCap) {
  start([](Options& o) { o.maxBodyBytes = 64; });
  // Leading spaces are legal JSON, so this body is refused for its size alone, well over the 64
  // bytes allowed.
  auto res = post("/api/agents/host/report", std::string(1000, ' ') + kHostReport);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
}

TEST_F(ReceiverTest, AnswersContainerReportsWithAStopCommand) {
  start([](Options& o) { o.command = "stop"; });
  auto res = post("/api/agents/docker/report", kDockerReport);
  ASSERT_TRUE(res);
  json reply = json::parse(res->body);
  EXPECT_EQ(reply["success"], true);
  ASSERT_EQ(reply["commands"].size(), 1u);
  EXPECT_EQ(reply["commands"][0]["type"], "stop");
  const std::string id = reply["commands"][0]["id"];
  EXPECT_EQ(id.size(), 36u);
  // Host reports are not answered with commands.
  res = post("/api/agents/host/report", kHostReport);
  EXPECT_EQ(res->body, R"({"success":true})");

  // The acknowledgement path carries the id taken from the reply, and the printed line must show
  // that same id.
  res = post("/api/agents/docker/commands/" + id + "/ack",
             R"({"hostId":"h","status":"completed","message":"Agent shutting down"})");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(lines().back().find("ack            " + id + "  completed"), std::string::npos);
}

TEST_F(ReceiverTest, RefusesAsRemovedHost) {
  // Token and body are both good here, so the 400 comes from the option.
  start([](Options& o) { o.replyRemoved = true; });
  auto res = post("/api/agents/docker/report", kDockerReport);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->body, R"({"error":"host was removed","code":"invalid_report"})");
}

TEST_F(ReceiverTest, FixedStatusAndBody) {
  // The two settings are independent: status answers the report, with an empty body, and ackStatus
  // answers the acknowledgement.
  start([](Options& o) {
    o.status = 500;
    o.ackStatus = 503;
  });
  auto res = post("/api/agents/host/report", kHostReport);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "");
  res = post("/api/agents/docker/commands/x/ack", R"({"hostId":"h","status":"failed"})");
  EXPECT_EQ(res->status, 503);
}

}  // namespace
}  // namespace movra::receiver
