// The built movra-agent while its container module looks for an engine that never answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/unix_socket.h"
#include "tests/process_util.h"

namespace movra {
namespace {

using namespace std::chrono_literals;
using processtest::Env;

// A Unix socket that takes connections and requests and never answers; holds them until it
// goes.
class HungEngine {
 public:
  explicit HungEngine(std::string path) : path_(std::move(path)) {
    fd_ = testing::listenUnix(path_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char byte;
        if (::read(c, &byte, 1) == 1) ++requests_;
        held_.push_back(c);
      }
    });
  }
  ~HungEngine() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  std::string host() const { return "unix://" + path_; }
  int requests() const { return requests_; }

 private:
  std::string path_;
  int fd_ = -1;
  std::atomic<int> requests_{0};
  std::vector<int> held_;  // touched by the thread only until it is joined
  std::thread thread_;
};

TEST(DockerStartupProcess, SignalDuringTheSearchForAnEngineEndsTheProcessAtOnce) {
  processtest::TempDir dir;
  testing::FakeHttpServer server;
  // Three hung candidates: running out their attempts would take three times five seconds.
  HungEngine docker(dir.file("docker.sock"));
  HungEngine container(dir.file("container.sock"));
  HungEngine podman(dir.file("podman.sock"));
  Env env = {{"MOVRA_TOKEN", "tok-123"},     {"MOVRA_URL", server.url()},
             {"MOVRA_ENABLE_HOST", "false"}, {"MOVRA_ENABLE_DOCKER", "true"},
             {"DOCKER_HOST", docker.host()}, {"CONTAINER_HOST", container.host()},
             {"PODMAN_HOST", podman.host()}};
  processtest::Process p(MOVRA_AGENT_BIN, {}, env);
  ASSERT_TRUE(processtest::eventually([&] { return docker.requests() > 0; })) << p.dump();

  p.signal(SIGTERM);
  std::optional<int> status = p.waitExit(10s);  // generous: the signal ends the attempt itself
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM\n" << p.dump();
  EXPECT_EQ(*status, 0) << p.dump();
  EXPECT_NE(p.out().find("Movra Unified Agent stopped"), std::string::npos) << p.dump();
  EXPECT_EQ(p.out().find("Failed to initialize docker agent"), std::string::npos) << p.dump();
  EXPECT_EQ(container.requests(), 0) << p.dump();  // no further candidate was tried
  EXPECT_EQ(server.requestCount(), 0u);
}

}  // namespace
}  // namespace movra
