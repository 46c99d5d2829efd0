/*
 * Builds an ordered list of engine addresses from the preference and the launcher's configuration,
 * then walks it until an engine answers /info and its detected kind fits the preference. Each
 * attempt owns its own client, which ends up either inside the returned connectedRuntime or closed
 * before the next address is tried. Failed attempts are kept as text, so that the final error
 * explains each of them. No state outlives a call, and the engine variables come from Config
 * through a lookup.
 */
#include <fmt/format.h>

#include <map>
#include <set>

#include "base/strings.h"
#include "dockeragent/runtime_internal.h"
#include "dockeragent/system_internal.h"

namespace movra::dockeragent {

std::vector<runtimeCandidate> buildRuntimeCandidatesFrom(
    const RuntimeKind& preference, const std::function<std::string(const char*)>& getenv,
    unsigned uid) {
  std::vector<runtimeCandidate> out;
  std::set<std::string> keys;
  auto add = [&](std::string host, std::string label, bool applyDockerEnv) {
    std::string key = host.empty() ? "__default__" : host;
    if (!keys.insert(key).second) return;
    out.push_back(runtimeCandidate{std::move(host), std::move(label), applyDockerEnv});
  };
  add("", "environment defaults", true);
  // The variables are added whatever the preference is; an engine of the wrong kind behind one of
  // them is turned down only after it has answered, in connectRuntimeWith.
  if (std::string v = getenv("DOCKER_HOST"); !v.empty()) add(v, "DOCKER_HOST", true);
  if (std::string v = getenv("CONTAINER_HOST"); !v.empty()) add(v, "CONTAINER_HOST", false);
  if (std::string v = getenv("PODMAN_HOST"); !v.empty()) add(v, "PODMAN_HOST", false);
  bool podman = preference == kRuntimePodman || preference == kRuntimeAuto;
  bool docker = preference == kRuntimeDocker || preference == kRuntimeAuto;
  if (podman) {
    add(fmt::format("unix:///run/user/{}/podman/podman.sock", uid), "podman rootless socket",
        false);
    add("unix:///run/podman/podman.sock", "podman system socket", false);
  }
  if (docker) add("unix:///var/run/docker.sock", "default docker socket", true);
  return out;
}

EnvLookup engineEnvironment(const Config& cfg) {
  // std::less<> lets find() take the const char* name without building a string for each lookup.
  std::map<std::string, std::string, std::less<>> named = {
      {"DOCKER_HOST", cfg.DockerHost},          {"CONTAINER_HOST", cfg.ContainerHost},
      {"PODMAN_HOST", cfg.PodmanHost},          {"DOCKER_API_VERSION", cfg.DockerAPIVersion},
      {"DOCKER_CERT_PATH", cfg.DockerCertPath}, {"DOCKER_TLS_VERIFY", cfg.DockerTLSVerify},
  };
  // The map moves into the closure, so the lookup stays valid after cfg is gone. An unknown name
  // reads like an unset variable: "".
  return [named = std::move(named)](const char* name) {
    auto it = named.find(name);
    return it == named.end() ? std::string() : it->second;
  };
}

std::vector<runtimeCandidate> buildRuntimeCandidates(const RuntimeKind& preference,
                                                     const Config& cfg) {
  return buildRuntimeCandidatesFrom(preference, engineEnvironment(cfg), realUserID());
}

RuntimeKind detectRuntime(const Info& info, std::string_view endpoint,
                          const RuntimeKind& preference, const runtimeEvidence& evidence) {
  const RuntimeKind podman(kRuntimePodman);
  // Preference podman settles the kind without a look at the answer. Preference docker does not:
  // the marks below are still checked, so that the caller can turn down a Podman engine.
  if (preference == kRuntimePodman) return podman;
  if (containsFold(endpoint, "podman") || containsFold(endpoint, "libpod")) return podman;
  if (containsFold(info.InitBinary, "podman")) return podman;
  if (containsFold(info.ServerVersion, "podman")) return podman;
  for (const auto& [name, value] : info.DriverStatus) {
    if (containsFold(name, "podman") || containsFold(value, "podman")) return podman;
  }
  for (const std::string& opt : info.SecurityOptions) {
    if (containsFold(opt, "podman")) return podman;
  }
  // Podman's own headers: the only mark of a Podman engine on a socket path without its name.
  if (!trimSpace(evidence.libpodAPIVersion).empty() || containsFold(evidence.server, "libpod")) {
    return podman;
  }
  return RuntimeKind(kRuntimeDocker);
}

Result<connectedEngine> tryRuntimeCandidate(const Context& parent,
                                            const runtimeCandidate& candidate,
                                            const EnvLookup& clientEnv) {
  std::vector<EngineOption> options{withAPIVersionNegotiation()};
  if (candidate.applyDockerEnv) options.push_back(fromEnv(clientEnv));
  // An empty host adds no address option, which leaves the choice to the options before it and the
  // client's default.
  if (!candidate.host.empty()) options.push_back(withHost(candidate.host));
  Result<std::unique_ptr<EngineClient>> client = EngineClient::create(options);
  if (!client.ok()) return client.error();

  Context ctx = parent.withTimeout(kDiscoveryTimeout);
  CancelOnExit release(ctx);
  Result<EngineInfo> answer = (*client)->info(ctx);
  if (!answer.ok()) {
    (*client)->close();
    return answer.error();
  }
  // Ownership of the client passes to the caller here, who must close it if the engine is not
  // kept.
  return connectedEngine{std::move(*client), std::move(answer->info),
                         runtimeEvidence{answer->libpodAPIVersion, answer->server}};
}

Result<connectedRuntime> connectRuntimeWith(const Context& ctx,
                                            const std::vector<runtimeCandidate>& candidates,
                                            const RuntimeKind& preference,
                                            const EnvLookup& clientEnv, const Logger& logger) {
  std::vector<std::string> attempts;
  for (const runtimeCandidate& c : candidates) {
    Result<connectedEngine> engine = tryRuntimeCandidate(ctx, c, clientEnv);
    // Checked before the attempt's own result, because an attempt cut short by the end of the run
    // would otherwise be listed as a failure of this address. ctx is the parent context, so one
    // candidate's 5-second timeout does not end the loop. An engine that answered at that very
    // moment is closed.
    if (Error stopped = ctx.err(); !stopped.ok()) {
      if (engine.ok()) engine->client->close();
      return Error::wrap("failed to connect to container runtime", stopped);
    }
    if (!engine.ok()) {
      attempts.push_back(fmt::format("{}: {}", c.label, engine.error().text()));
      continue;
    }
    // Asked of the client, since c.host is empty for the environment defaults.
    std::string endpoint = engine->client->daemonHost();
    RuntimeKind kind = detectRuntime(engine->info, endpoint, preference, engine->evidence);
    // Auto takes either kind. With preference docker, a Podman engine behind CONTAINER_HOST is
    // recorded as "CONTAINER_HOST: detected podman runtime", closed, and the next address is
    // tried.
    if (preference == kRuntimeAuto || kind == preference) {
      logger.debug()
          .str("host", endpoint)
          .str("runtime", kind)
          .msg("Connected to container runtime");
      logger.debug()
          .str("host", endpoint)
          .str("apiVersion", engine->client->apiVersion())
          .msg("Engine API version in use");
      return connectedRuntime{std::move(engine->client), kind, std::move(engine->info)};
    }
    attempts.push_back(fmt::format("{}: detected {} runtime", c.label, kind));
    engine->client->close();
  }
  // A pass that does not return adds an entry to attempts, so the list is empty here only when
  // there were no candidates.
  if (!attempts.empty()) {
    return Error::New(
        fmt::format("failed to connect to container runtime: {}", join(attempts, "; ")));
  }
  return Error::New("no container runtime endpoints to try");
}

}  // namespace movra::dockeragent
