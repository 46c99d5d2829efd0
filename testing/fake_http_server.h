// FakeHttpServer: an in-process HTTP/1.1 server for tests, on its own threads.
//
// It listens on 127.0.0.1 with an ephemeral port, or on a Unix socket path, records every
// request it receives, and answers each with the reply of the first matching route (or the
// default reply: 200 with an empty body). Every connection gets its own thread, so idle
// keep-alive connections never hold up new ones.
//
//   movra::testing::FakeHttpServer server;                      // or FakeHttpServer(sockPath)
//   server.route("POST", "/api/agents/host/report", [](const RecordedRequest& r) {
//     return FakeReply::code(204);
//   });
//   server.route("GET", "/containers/[^/]+/json", [](const RecordedRequest&) {
//     return FakeReply::json(200, R"({"Id":"abc"})");
//   });
//   ... client.send(ctx, {.method = "POST", .url = server.url() + "/api/agents/host/report"});
//   ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
//   EXPECT_EQ(server.requests()[0].header("X-API-Token"), "secret");
//
// Replies may wait before answering (`delay`, cut short when the server stops), close the
// connection without any reply (`closeConnection`), or write raw bytes instead of a formatted
// reply and then close (`raw`: for malformed or unusual status lines).
//
// Thread-safety: route(), setDefault() and every accessor may be called from any thread while
// requests are served. Handlers run on the server's threads, several at once. The destructor
// stops the server and joins its threads; it must not run inside a handler.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"

namespace movra::testing {

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path, without the query
  std::string query;   // raw query string after "?", "" when none
  std::string target;  // raw request target as sent ("/a%20b?x=1")
  std::vector<HttpHeader> headers;
  std::string body;

  // First header value with this name (case-insensitive); empty when missing.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // A decoded query parameter (the first of that name); empty when missing.
  std::string param(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
};

struct FakeReply {
  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool closeConnection = false;        // drop the connection without writing anything
  std::optional<std::string> raw;      // written verbatim to the connection, which then closes

  static FakeReply code(int status);  // that status, no body
  static FakeReply json(int status, std::string body);
  static FakeReply text(int status, std::string body);
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeHttpServer {
 public:
  // Listens on 127.0.0.1 with an ephemeral port.
  FakeHttpServer();
  // Listens on a Unix socket at path (created; removed again by the destructor).
  explicit FakeHttpServer(std::string unixSocketPath);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:PORT"; "http://localhost" for a Unix socket server.
  std::string url() const;
  int port() const;                       // 0 for a Unix socket server
  const std::string& socketPath() const;  // "" for a TCP server

  // Adds a route: method ("*" for any) and an ECMAScript regular expression that must match the
  // whole decoded path. Routes are tried in the order added; a later route with the same method
  // and pattern replaces the earlier one.
  void route(std::string method, std::string pathPattern, FakeHandler handler);
  // The reply when no route matches.
  void setDefault(FakeHandler handler);
  void setDefaultReply(FakeReply reply);

  // Every request received so far, in arrival order.
  std::vector<RecordedRequest> requests() const;
  size_t requestCount() const;
  // Waits until at least n requests have arrived; false on time-out.
  bool waitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  void clearRequests();

  // The largest number of requests that were being handled at the same time.
  size_t maxConcurrentRequests() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace movra::testing
