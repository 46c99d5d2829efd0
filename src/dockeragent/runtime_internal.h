// Finding the container engine: candidate addresses, connection and the kind of engine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "dockeragent/agent.h"
#include "dockeragent/engine/engine_client.h"
#include "dockeragent/engine/engine_types.h"

namespace movra::dockeragent {

// What an engine's answer says about it beyond the /info document: a Podman engine marks every
// answer with a Libpod-Api-Version header and a "Server: Libpod/..." header, also on its
// Docker-compatible socket, where /info itself need not name Podman anywhere.
struct runtimeEvidence {
  std::string libpodAPIVersion;  // the Libpod-Api-Version header, "" when absent
  std::string server;            // the Server header, "" when absent
};

// The candidates in trial order, duplicates (same host; "__default__" for the environment
// defaults) dropped. getenv returns a variable's trimmed value ("" when unset); uid fills the
// rootless Podman socket path.
std::vector<runtimeCandidate> buildRuntimeCandidatesFrom(
    const RuntimeKind& preference, const std::function<std::string(const char*)>& getenv,
    unsigned uid);
// From the engine addresses the launcher read into cfg and the real user ID.
// The engine variables of cfg (DOCKER_HOST and the rest of the standard client environment,
// CONTAINER_HOST, PODMAN_HOST) as a lookup: what the launcher read, never the process's.
EnvLookup engineEnvironment(const Config& cfg);
std::vector<runtimeCandidate> buildRuntimeCandidates(const RuntimeKind& preference,
                                                     const Config& cfg);

// "podman" or "docker". Pure. In order: preference podman; endpoint naming podman or libpod;
// InitBinary, ServerVersion, DriverStatus, SecurityOptions naming podman; the Libpod headers;
// else docker.
RuntimeKind detectRuntime(const Info& info, std::string_view endpoint,
                          const RuntimeKind& preference, const runtimeEvidence& evidence = {});

struct connectedEngine {
  std::unique_ptr<EngineClient> client;
  Info info;
  runtimeEvidence evidence;
};

// Limit of one candidate's attempt.
inline constexpr std::chrono::seconds kDiscoveryTimeout{5};

// Builds the client for one candidate and asks GET /info under its own 5-second limit, derived
// from ctx so that the end of the run (a signal) ends the attempt too; the client is closed
// when that fails.
// clientEnv: the standard client environment, applied where the candidate asks for it.
Result<connectedEngine> tryRuntimeCandidate(const Context& ctx, const runtimeCandidate& candidate,
                                            const EnvLookup& clientEnv);

struct connectedRuntime {
  std::unique_ptr<EngineClient> client;
  RuntimeKind kind;
  Info info;
};

// Tries the candidates in order and keeps the first engine that answers and fits the preference.
// Error: "failed to connect to container runtime: <label>: <failure>; ..." or "no container
// runtime endpoints to try". When ctx ends, no further candidate is tried and the error is
// "failed to connect to container runtime: <ctx's error>", wrapping it.
Result<connectedRuntime> connectRuntimeWith(const Context& ctx,
                                            const std::vector<runtimeCandidate>& candidates,
                                            const RuntimeKind& preference,
                                            const EnvLookup& clientEnv, const Logger& logger);

}  // namespace movra::dockeragent
