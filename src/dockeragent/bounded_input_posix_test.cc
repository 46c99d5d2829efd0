// No server reply can make the container module collect without bound or wait forever: a huge
// body is refused at the reply cap (and the transfer cut short), a trickling one is ended by
// the exchange's time limit. The server here is a raw socket, so the test itself never holds
// the huge body in memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "dockeragent/agent_test_support.h"
#include "dockeragent/config_internal.h"

namespace movra::dockeragent {
namespace {

using namespace std::chrono_literals;

// Answers every connection with 200 and a body of `bodyBytes`, sent in 64 KiB pieces or, when
// trickling, one byte every 100 ms. Counts what it managed to write.
class RawReplyServer {
 public:
  RawReplyServer(size_t bodyBytes, bool trickle) : bodyBytes_(bodyBytes), trickle_(trickle) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawReplyServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  size_t bodyBytesWritten() const { return written_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      answer(conn);
      close(conn);
    }
  }

  void answer(int conn) {
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !stop_) {
      ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(bodyBytes_) + "\r\n\r\n";
    if (!sendAll(conn, head)) return;
    const std::string piece(trickle_ ? 1 : 64 * 1024, ' ');
    for (size_t sent = 0; sent < bodyBytes_ && !stop_; sent += piece.size()) {
      if (!sendAll(conn, piece)) return;
      written_ += piece.size();
      if (trickle_) std::this_thread::sleep_for(100ms);
    }
  }

  bool sendAll(int conn, std::string_view data) {
    while (!data.empty()) {
      if (stop_) return false;
      pollfd p{conn, POLLOUT, 0};
      if (poll(&p, 1, 50) == 0) continue;
      ssize_t n = send(conn, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;  // the client hung up
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  size_t bodyBytes_;
  bool trickle_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> written_{0};
  std::thread thread_;
};

class BoundedReplies : public ::testing::Test {
 protected:
  Error send(const std::string& url) {
    Config cfg = testsupport::testConfig("", logs_);
    cfg.Targets.push_back({url, "tok", false});
    auto agent = newAgent(cfg, testsupport::testEnvironment(engine_.host(), root_.path()));
    if (!agent.ok()) return agent.error();
    agents::docker::Report report;
    report.Containers.emplace();
    return (*agent)->sendReport(Context::background(), report);
  }

  testing::FakeEngine engine_{testing::FakeEngine::kDockerNoSwarm, testsupport::kDockerInfo};
  testing::TempDir root_;
  testsupport::LogCapture logs_;
};

TEST_F(BoundedReplies, HugeBodyIsRefusedAtTheCapAndNotRead) {
  constexpr size_t kHuge = 100u << 20;
  RawReplyServer server(kHuge, /*trickle=*/false);
  Error err = send(server.url());
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.text().find("exceeds " + std::to_string(kMaxServerReplyBytes) + " bytes"),
            std::string::npos)
      << err.text();
  // The client hung up at the cap: what got through is the cap plus the sockets' buffers.
  EXPECT_LT(server.bodyBytesWritten(), kHuge / 4);
}

TEST_F(BoundedReplies, TricklingBodyIsEndedByTheExchangeLimit) {
  RawReplyServer server(1000, /*trickle=*/true);  // 100 s at one byte per 100 ms
  Error err = send(server.url());
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(isError(err, DeadlineExceeded())) << err.text();
  EXPECT_LT(server.bodyBytesWritten(), 1000u);
}

}  // namespace
}  // namespace movra::dockeragent
