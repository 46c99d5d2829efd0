// FakeEngine: a container engine for tests, on a Unix socket, answering with real captured
// documents from testdata/engine/ (Docker 20.10 as a swarm manager, the same Docker outside a
// swarm, Podman 4.3 through its Docker-compatible API).
//
//   movra::testing::TempDir dir;
//   movra::testing::FakeEngine engine(dir.path() + "/engine.sock", FakeEngine::kDocker);
//   auto client = EngineClient::create({withHost(engine.host())});
//   ... engine.requests()[0].path == "/v1.41/info"
//
// Every route accepts paths with or without a "/v<version>" prefix. Every answer carries the
// captured engine's headers (Api-Version, Server; for Podman also Libpod-Api-Version), which
// setLibpodHeaders() and setAPIVersion() change. Preset routes:
//   GET /_ping, /info, /containers/json (the full list, whatever the filters),
//   /containers/{id or name}/json and /stats for the captured containers listed below,
//   /services, /tasks (Docker swarm: the captured lists; otherwise the engine's refusal);
//   an unknown container gets the engine's 404 reply.
// Docker: inspect fx-mounts, fx-healthy, fx-created; stats fx-blkio, fx-exited.
// Podman: inspect fx-running; stats fx-running (stats-fx-running-1).
// serve()/handle() add or replace routes (a later route with the same method and pattern wins).
//
// Thread-safety: as FakeHttpServer. Handlers run on the server's threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http_server.h"

namespace movra::testing {

class FakeEngine {
 public:
  enum Flavor { kDocker, kDockerNoSwarm, kPodman };

  // Listens at socketPath; fixtures are read from testdataDir ("" = this tree's testdata/).
  FakeEngine(std::string socketPath, Flavor flavor, std::string testdataDir = "");
  ~FakeEngine();
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  // "unix://<socket path>".
  std::string host() const;
  const std::string& socketPath() const;
  FakeHttpServer& server() { return *server_; }

  // Adds (or drops) the Libpod-Api-Version header and the "Server: Libpod/..." text on every
  // answer. On by default for kPodman, off otherwise.
  void setLibpodHeaders(bool on);
  // The Api-Version header of every answer ("1.41" by default; "" leaves it out).
  void setAPIVersion(std::string version);
  // Serves GET /version with this range of API versions, and refuses every versioned request
  // below minAPIVersion as Docker 29 does: 400 and "client version 1.41 is too old. Minimum
  // supported API version is 1.44, please upgrade your client to a newer version".
  void setVersionRange(std::string apiVersion, std::string minAPIVersion);
  // An engine that speaks like Docker 29: Api-Version 1.52, minimum 1.44.
  void emulateDocker29();

  // An answer with the engine's headers for GET paths matching pattern (ECMAScript, whole
  // path after the optional version prefix).
  void serve(const std::string& pattern, int status, std::string body,
             std::string contentType = "application/json");
  // As serve(), with the body of a fixture (relative to testdata/engine/).
  void serveFixture(const std::string& pattern, const std::string& fixture, int status = 200);
  // A handler of its own; the engine's headers are added to its reply.
  void handle(const std::string& method, const std::string& pattern, FakeHandler handler);

  std::vector<RecordedRequest> requests() const { return server_->requests(); }
  void clearRequests() { server_->clearRequests(); }

  // A fixture file's content (relative to testdata/engine/).
  std::string fixture(const std::string& relative) const;
  // Parses a captured whole answer ("HTTP/1.1 404 Not Found", headers, blank line, body).
  static FakeReply replyFromCapture(const std::string& capture);

 private:
  FakeReply withHeaders(FakeReply reply) const;
  // The refusal of a request whose version prefix is below the minimum, if it is.
  std::optional<FakeReply> refuseOldVersion(const RecordedRequest& req) const;
  void loadPresets();

  Flavor flavor_;
  std::string dir_;
  std::unique_ptr<FakeHttpServer> server_;
  mutable std::mutex mu_;
  bool libpod_ = false;
  std::string apiVersion_ = "1.41";
  std::string minAPIVersion_;  // "" accepts every version
  std::string serverHeader_;
  std::string libpodVersion_ = "4.3.1";
};

}  // namespace movra::testing
