#include <utility>

#include "base/strings.h"
#include "dockeragent/config_internal.h"
#include "dockeragent/engine/engine_client.h"
#include "dockeragent/runtime_internal.h"
#include "dockeragent/system_internal.h"
#include "hostmetrics/collector.h"
#include "hostmetrics/source_linux.h"

namespace movra::dockeragent {

Result<std::unique_ptr<Agent>> New(Config config, const Context& ctx) {
  agentEnvironment env;
  env.host = config.HostSource.paths;
  return newAgent(std::move(config), std::move(env), ctx);
}

Result<std::unique_ptr<Agent>> newAgent(Config config, agentEnvironment env, const Context& ctx) {
  if (!env.collectHostMetrics) {
    env.collectHostMetrics = [host = config.HostSource](const Context& c) {
      return hostmetrics::Collect(host, c);
    };
  }
  // Targets, falling back to the single configured server; the first one is also the
  // configured server from here on.
  Result<std::vector<TargetConfig>> targets = normalizeTargets(config.Targets);
  if (!targets.ok()) return targets.error();
  if (targets->empty()) {
    std::string url = trimSpace(config.MovraURL);
    std::string token = trimSpace(config.APIToken);
    if (url.empty() || token.empty()) {
      return Error::New("at least one Movra target is required");
    }
    targets = normalizeTargets({TargetConfig{url, token, config.InsecureSkipVerify}});
    if (!targets.ok()) return targets.error();
  }
  config.Targets = *targets;
  config.MovraURL = config.Targets.front().URL;
  config.APIToken = config.Targets.front().Token;
  config.InsecureSkipVerify = config.Targets.front().InsecureSkipVerify;
  // A CA file that cannot serve would fail every exchange: better said once, at start.
  config.CAFile = trimSpace(config.CAFile);
  if (!config.CAFile.empty()) {
    if (Error bad = checkCaFile(config.CAFile); !bad.ok()) return bad;
  }

  // Container states and swarm scope; asking for none of containers, services and tasks
  // means all three.
  Result<std::vector<std::string>> states = normalizeContainerStates(config.ContainerStates);
  if (!states.ok()) return states.error();
  config.ContainerStates = *states;
  Result<std::string> scope = normalizeSwarmScope(config.SwarmScope);
  if (!scope.ok()) return scope.error();
  config.SwarmScope = *scope;
  if (!config.IncludeContainers && !config.IncludeServices && !config.IncludeTasks) {
    config.IncludeContainers = config.IncludeServices = config.IncludeTasks = true;
  }

  // The module logger (the process-wide level is the launcher's).
  movra::Logger logger = config.Logger
                             ? config.Logger->with("component", kAgentName)
                             : movra::Logger(config.LogLevel).with("component", kAgentName);

  // The engine: the first candidate address that answers, and its kind (Podman has no swarm);
  // and where container statistics come from.
  Result<RuntimeKind> preference = normalizeRuntime(config.Runtime);
  if (!preference.ok()) return preference.error();
  Result<statsSource> statsFrom = parseStatsSource(config.StatsSource);
  if (!statsFrom.ok()) return statsFrom.error();
  std::vector<runtimeCandidate> candidates = env.runtimeCandidates
                                                 ? env.runtimeCandidates(*preference)
                                                 : buildRuntimeCandidates(*preference, config);
  Result<connectedRuntime> conn =
      connectRuntimeWith(ctx, candidates, *preference, engineEnvironment(config), logger);
  if (!conn.ok()) return conn.error();
  config.Runtime = conn->kind;
  if (conn->kind == kRuntimePodman) {
    if (config.IncludeServices) {
      logger.warn().msg("Podman runtime detected; disabling Swarm service collection");
    }
    if (config.IncludeTasks) {
      logger.warn().msg("Podman runtime detected; disabling Swarm task collection");
    }
    config.IncludeServices = false;
    config.IncludeTasks = false;
  }
  std::string daemonHost = conn->client->daemonHost();
  logger.info()
      .str("runtime", conn->kind)
      .str("daemon_host", daemonHost)
      .str("version", conn->info.ServerVersion)
      .msg("Connected to container runtime");

  // At most one HTTP client per verification setting, shared by the targets that use it.
  std::map<bool, std::shared_ptr<HttpClient>> clients;
  for (const TargetConfig& t : config.Targets) {
    if (!clients.count(t.InsecureSkipVerify)) {
      clients[t.InsecureSkipVerify] = newHTTPClient(t.InsecureSkipVerify, config.CAFile);
    }
  }

  // Identity: the machine ID (absent is fine) and the host name, unless overridden.
  Result<std::string> machineID = hostmetrics::readMachineID(env.host);
  if (!machineID.ok()) {
    logger.debug().err(machineID.error()).msg("Machine ID unreadable, reported empty");
  }
  std::string hostName = config.HostnameOverride;
  if (hostName.empty()) hostName = env.hostname ? env.hostname() : osHostname(env.host);

  // The agent, holding all of the above.
  std::unique_ptr<Agent> a(new Agent());
  a->docker_ = std::move(conn->client);
  a->daemonHost_ = daemonHost;
  a->runtime_ = conn->kind;
  a->runtimeVer_ = conn->info.ServerVersion;
  a->httpClients_ = std::move(clients);
  a->logger_ = logger;
  a->cpuSamples_ = cpuSampleTable(logger);
  for (const auto& [id, sample] : env.earlierCPUSamples) a->cpuSamples_.remember(id, sample);
  a->identity_ =
      hostIdentity(config.AgentID, machineID.ok() ? *machineID : "", hostName, conn->info.NCPU);
  a->targets_ = deliveryTargets(config.Targets);
  a->allowedStates_ = std::set<std::string>(states->begin(), states->end());
  a->stateFilters_ = *states;
  kernelStatsFunc kernelStats;
  if (*statsFrom != statsSource::kEngine) {
    kernelStats = env.kernelStats ? env.kernelStats : cgroupStatsReader(env.host.root);
  }
  a->stats_ = containerStatsSource(*statsFrom, std::move(kernelStats), logger);
  a->cfg_ = std::move(config);
  a->env_ = std::move(env);
  return a;
}

Agent::~Agent() { (void)Close(); }

Error Agent::Close() {
  std::vector<backgroundTask> tasks;
  {
    std::lock_guard<std::mutex> lock(bgMu_);
    closed_ = true;
    if (runCtx_) runCtx_->cancel();
    tasks.swap(background_);
  }
  for (backgroundTask& t : tasks) {
    if (t.thread.joinable()) t.thread.join();
  }
  if (docker_) docker_->close();
  for (auto& [insecure, client] : httpClients_) {
    if (client) client->closeIdle();
  }
  return Error();
}

void Agent::startBackground(std::function<void()> fn) {
  std::vector<backgroundTask> finished;
  {
    std::lock_guard<std::mutex> lock(bgMu_);
    if (closed_) return;
    for (auto it = background_.begin(); it != background_.end();) {
      if (*it->done) {
        finished.push_back(std::move(*it));
        it = background_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<bool>(false);
    std::thread t([this, done, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> l(bgMu_);
      *done = true;
    });
    background_.push_back(backgroundTask{std::move(t), done});
  }
  for (backgroundTask& t : finished) t.thread.join();
}

std::shared_ptr<HttpClient> Agent::httpClientFor(const TargetConfig& target) const {
  if (auto it = httpClients_.find(target.InsecureSkipVerify); it != httpClients_.end()) {
    return it->second;
  }
  if (auto it = httpClients_.find(false); it != httpClients_.end()) return it->second;
  if (auto it = httpClients_.find(true); it != httpClients_.end()) return it->second;
  return newHTTPClient(target.InsecureSkipVerify, cfg_.CAFile);
}

TargetConfig Agent::primaryTarget() const { return targets_.primary(); }

}  // namespace movra::dockeragent
