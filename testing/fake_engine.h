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
// Beyond the captures, a test may give the engine a description of its own (setInfo) and a
// container list (setContainerList), or load a scenario: a folder with the list
// ("containers.json"), each container's inspection ("inspect-<name>.json") and statistics
// ("stats-<name>.json", or "stats-<name>-<n>.json" for the n-th request; past the last of a
// series, its second), with failures, a gate and a delay per inspection put in on demand:
//
//   movra::testing::FakeEngine engine(FakeEngine::kDockerNoSwarm);  // own temporary folder
//   engine.loadScenario(MOVRA_TESTDATA_DIR "/dockeragent/collect/docker");
//   engine.failStats("fx-running", FakeReply::json(500, R"({"message":"boom"})"));
//
// Thread-safety: as FakeHttpServer. Handlers run on the server's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_http_server.h"
#include "testing/temp_dir.h"

namespace movra::testing {

class FakeEngine {
 public:
  enum Flavor { kDocker, kDockerNoSwarm, kPodman };

  // Listens at socketPath; fixtures are read from testdataDir ("" = this tree's testdata/).
  FakeEngine(std::string socketPath, Flavor flavor, std::string testdataDir = "");
  // Listens at "engine.sock" in a temporary folder of its own.
  explicit FakeEngine(Flavor flavor);
  // As above, with no containers and infoJSON as its /info: an engine as the test describes it.
  FakeEngine(Flavor flavor, std::string infoJSON);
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

  // GET /info answers with this document (the engine's headers stay the flavor's).
  void setInfo(std::string infoJSON);
  // GET /containers/json answers with this list, whatever the filters.
  void setContainerList(nlohmann::json list);

  // Serves the scenario in folder (see above) for the list, inspections and statistics. The
  // flavor's captured containers are routed first, so scenarios go with kDockerNoSwarm.
  void loadScenario(const std::string& folder);
  // The ID of the scenario's container of that name ("" when there is none).
  std::string idOf(const std::string& name) const;
  // Merges patch into the list's entries of that name (JSON merge patch).
  void editEntry(const std::string& name, const nlohmann::json& patch);
  // The container's inspection or statistics answer with reply instead, until clearFailures().
  void failInspect(const std::string& name, FakeReply reply);
  void failStats(const std::string& name, FakeReply reply);
  void clearFailures();
  // The next n inspections wait until all n have arrived (at most 10 s): n in flight at once.
  void gateInspections(size_t n);
  // Every inspection answers after d.
  void delayInspections(std::chrono::milliseconds d);

  std::vector<RecordedRequest> requests() const { return server_->requests(); }
  // The requests whose path ends with suffix ("/stats").
  std::vector<RecordedRequest> requests(const std::string& suffix) const;
  void clearRequests() { server_->clearRequests(); }

  // A fixture file's content (relative to testdata/engine/).
  std::string fixture(const std::string& relative) const;
  // Parses a captured whole answer ("HTTP/1.1 404 Not Found", headers, blank line, body).
  static FakeReply replyFromCapture(const std::string& capture);

 private:
  FakeEngine(std::unique_ptr<TempDir> ownDir, Flavor flavor);
  FakeReply withHeaders(FakeReply reply) const;
  // The refusal of a request whose version prefix is below the minimum, if it is.
  std::optional<FakeReply> refuseOldVersion(const RecordedRequest& req) const;
  void loadPresets();
  FakeReply scenarioAnswer(const RecordedRequest& req);

  struct Scenario;
  Flavor flavor_;
  std::unique_ptr<TempDir> ownDir_;  // when the engine made its own folder
  std::string dir_;
  std::unique_ptr<FakeHttpServer> server_;
  mutable std::mutex mu_;
  bool libpod_ = false;
  std::string apiVersion_ = "1.41";
  std::string minAPIVersion_;  // "" accepts every version
  std::string serverHeader_;
  std::string libpodVersion_ = "4.3.1";
  std::unique_ptr<Scenario> scenario_;  // the list, and a loaded scenario's containers
};

}  // namespace movra::testing
