// The container module: configuration, the run-time record and its operations.
//
// New() validates the Config, connects to a Docker or Podman engine and prepares the HTTP clients
// of the server targets; Run() then reports once at once and once per interval until its context
// ends or a server tells the module to stop.
//
// Ownership and threads: the Agent exclusively owns its engine client, HTTP clients and tables.
// Run() and everything it calls (cycles, delivery, commands) run on the caller's task, which is
// the only writer of the changing fields. The Agent also owns the few background tasks it starts
// (update checks, the delayed service stop): they read only fields fixed at construction, and
// Close() or the destructor cancels what can be cancelled and joins them, so no thread outlives
// the Agent or its logger. An Agent is neither copyable nor movable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "agents/docker/reply.h"
#include "agents/docker/report.h"
#include "base/cause_note.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/http.h"
#include "base/log.h"
#include "base/result.h"
#include "base/time.h"
#include "dockeragent/cgroup_stats.h"
#include "dockeragent/command_runner.h"
#include "dockeragent/cpu_samples.h"
#include "dockeragent/delivery_targets.h"
#include "dockeragent/engine/engine_types.h"
#include "dockeragent/host_identity.h"
#include "dockeragent/stats_source.h"
#include "hostmetrics/paths.h"
#include "hostmetrics/source.h"

namespace movra::hostmetrics {
struct Snapshot;
}

namespace movra::dockeragent {

class EngineClient;
struct containerFetch;

#ifndef MOVRA_DOCKER_AGENT_VERSION
#define MOVRA_DOCKER_AGENT_VERSION "dev"
#endif
// The module's build version; "dev" in an unstamped build.
inline constexpr std::string_view Version = MOVRA_DOCKER_AGENT_VERSION;

// Module name: the log component, the systemd service and the User-Agent product.
inline constexpr std::string_view kAgentName = "movra-docker-agent";

// "docker" or "podman" once detected; as a preference also "auto".
using RuntimeKind = std::string;
inline constexpr std::string_view kRuntimeAuto = "auto";
inline constexpr std::string_view kRuntimeDocker = "docker";
inline constexpr std::string_view kRuntimePodman = "podman";

struct Config {
  std::string MovraURL;
  std::string APIToken;
  Duration Interval{0};
  std::string HostnameOverride;
  std::string AgentID;
  bool InsecureSkipVerify = false;
  // PEM CA certificates trusted for every target in addition to the system's; "" none.
  std::string CAFile;
  bool DisableAutoUpdate = false;
  std::vector<TargetConfig> Targets;
  std::vector<std::string> ContainerStates;
  std::string SwarmScope;
  std::string Runtime;
  bool IncludeServices = false;
  bool IncludeTasks = false;
  bool IncludeContainers = false;
  bool CollectDiskMetrics = false;
  int64_t Concurrency = 0;  // engine requests in flight per container pass; <= 0: 128
  std::string StatsSource;  // "auto" (also empty), "cgroup" or "engine"
  // After the first report, tick at this host's own phase of the interval (from its host
  // identifier) instead of one interval after the start.
  bool SpreadReports = true;
  movra::LogLevel LogLevel = movra::LogLevel::kInfo;
  std::optional<movra::Logger> Logger;  // the launcher's shared logger
  // The host reported: its metrics, and under its paths the machine ID, uptime and cgroup
  // counters. The launcher's one source, shared with the host module; by default this host's.
  hostmetrics::Source HostSource = hostmetrics::platformSource();
  // The engine addresses named by the environment (DOCKER_HOST, CONTAINER_HOST, PODMAN_HOST),
  // read once by the launcher; "" when unset. Candidates for the search for an engine.
  std::string DockerHost;
  std::string ContainerHost;
  std::string PodmanHost;
  // The rest of the standard client environment (DOCKER_API_VERSION, DOCKER_CERT_PATH,
  // DOCKER_TLS_VERIFY), read with them; applied with DOCKER_HOST where a candidate asks for it.
  std::string DockerAPIVersion;
  std::string DockerCertPath;
  std::string DockerTLSVerify;
  // The argument list the process was started with, program name included: what the restart
  // after a self-update passes to the new image. Empty: the kernel's record of it.
  std::vector<std::string> ProcessArguments;
  // Where a self-update writes the download first: the system's temporary directory (TMPDIR),
  // read once by the launcher.
  std::string TempDir = "/tmp";
};

// Configurable state words and their canonical engine states ("stopped" is "exited").
extern const std::map<std::string, std::string> allowedContainerStates;

// One engine address to try.
struct runtimeCandidate {
  std::string host;  // empty: the client environment decides
  std::string label;
  bool applyDockerEnv = false;
  bool operator==(const runtimeCandidate&) const = default;
};

// What collectSwarmData found; all empty when the host is in no swarm or is not Docker.
struct SwarmData {
  std::vector<agents::docker::Service> services;
  std::vector<agents::docker::Task> tasks;
  std::optional<agents::docker::SwarmInfo> swarm;
};

// The manager path's lists.
struct swarmLists {
  std::vector<agents::docker::Service> services;
  std::vector<agents::docker::Task> tasks;
};

// Container by full ID and by its first 12 characters; empty when there are no containers.
using containerIndex = std::unordered_map<std::string, agents::docker::Container>;

// Seams for tests: fixed paths, the service name, the engine candidates, host metrics and the
// command runner. The defaults are what the program uses.
struct agentEnvironment {
  std::string systemdService = "movra-docker-agent";
  std::string unraidStartupScript = "/boot/config/go.d/movra-docker-agent.sh";
  std::string logFile = "/var/log/movra-docker-agent.log";
  // The host whose machine ID and uptime are reported: New takes Config::HostSource's paths.
  hostmetrics::Paths host;
  // The clock (in UTC) of report timestamps and container uptimes.
  std::function<Time()> now = &Time::nowUTC;
  Duration delayedStopAfter = std::chrono::seconds(1);
  // Limit of each of the cycle's engine calls that has none of its own (information, container
  // list, service list, task list): an engine that stops answering fails the cycle, not the
  // module.
  Duration engineCallTimeout = std::chrono::seconds(15);
  // How long a failed `systemctl stop` of our own unit waits for the stop signal: systemd sends
  // SIGTERM to systemctl and to this process at once, so systemctl may end first.
  Duration stopSignalGrace = std::chrono::seconds(5);
  // Empty: buildRuntimeCandidates from the Config's engine addresses.
  std::function<std::vector<runtimeCandidate>(const RuntimeKind&)> runtimeCandidates;
  // The host name when Config::HostnameOverride is empty; empty: osHostname(host), that of the
  // host whose root is mounted, else the operating system's.
  std::function<std::string()> hostname;
  // Empty: hostmetrics::Collect from Config::HostSource.
  std::function<Result<hostmetrics::Snapshot>(const Context&)> collectHostMetrics;
  // Empty: cgroupStatsReader(host.root): the counters of the host the engine runs on.
  kernelStatsFunc kernelStats;
  // Samples taken as if by an earlier report, by container ID (tests: a container whose sample
  // predates a state the engine shows now); empty in the program.
  std::map<std::string, cpuSample> earlierCPUSamples;
  // Runs systemctl for the stop procedure.
  commandRunner commands = &runOnPath;
};

class Agent {
 public:
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // ---- construction and life (agent.cc, cycle.cc) ----
  // Reports until ctx ends (returns ctx's error) or a stop (returns success).
  Error Run(const Context& ctx);
  // Cancels and joins the background tasks, closes the engine client. Idempotent.
  Error Close();
  std::shared_ptr<HttpClient> httpClientFor(const TargetConfig& target) const;
  TargetConfig primaryTarget() const;
  // The servers reports go to (the same list as cfg.Targets) and the pause they asked for.
  const deliveryTargets& targets() const { return targets_; }

  // ---- report cycle (cycle.cc) ----
  Error collectOnce(const Context& ctx);
  // What the ticks' phase is taken from: the host identifier, else what it is made of.
  std::string phaseKey() const;
  Result<agents::docker::Report> buildReport(const Context& ctx);

  // ---- delivery (delivery.cc) ----
  // Decides targets().serverWait() afresh.
  Error sendReport(const Context& ctx, const agents::docker::Report& report);
  // retryAfter, when given, receives the wait an overloaded target asked for.
  Error sendReportToTarget(const Context& ctx, const TargetConfig& target,
                           const std::string& payload,
                           std::optional<Duration>* retryAfter = nullptr);

  // ---- control commands (commands.cc) ----
  Error handleCommand(const Context& ctx, const TargetConfig& target,
                      const agents::docker::Command& command);
  Error handleStopCommand(const Context& ctx, const TargetConfig& target,
                          const agents::docker::Command& command);
  Error disableSelf(const Context& ctx);
  Error sendCommandAck(const Context& ctx, const TargetConfig& target, const std::string& commandID,
                       const std::string& status, const std::string& message);

  // ---- self-update (selfupdate.cc) ----
  // Everything it finds is logged. Runs on a task of its own; reads only fixed fields.
  void checkForUpdates(const Context& ctx);
  // Returns only with an error; on success the process image is replaced.
  Error selfUpdate(const Context& ctx);

  // ---- container resource usage (cpu_samples.h) ----
  // cpuSamples.percent for this engine: see cpuSampleContext for engineSample.
  double calculateContainerCPUPercent(const std::string& id, const Stats& stats,
                                      bool engineSample = true);
  void pruneStaleCPUSamples(const std::set<std::string>& active);

  // ---- container collection (collect.cc) ----
  // An empty list, never an absent one, when no container passed.
  Result<std::vector<agents::docker::Container>> collectContainers(const Context& ctx);
  Result<agents::docker::Container> collectContainer(const Context& ctx,
                                                     const ContainerSummary& entry);

  // ---- swarm (swarm.cc) ----
  // Never fails. containers is absent when they were not collected.
  SwarmData collectSwarmData(
      const Context& ctx, const Info& info,
      const std::optional<std::vector<agents::docker::Container>>& containers);
  std::string resolvedSwarmScope(const Info& info) const;
  Result<swarmLists> collectSwarmDataFromManager(const Context& ctx, const Info& info,
                                                 const std::string& scope,
                                                 const containerIndex& index, bool includeServices,
                                                 bool includeTasks);

  // Read-only faces of the private record.
  // The settings as New normalised them; the engine's kind follows each cycle's /info (Podman:
  // no swarm collection from then on).
  const Config& config() const { return cfg_; }
  // The engine's kind, detected at connection and again each cycle.
  const RuntimeKind& runtime() const { return runtime_; }
  // Only Docker has swarms.
  bool supportsSwarm() const { return runtime_ == kRuntimeDocker; }
  // What the host is reported as.
  const hostIdentity& identity() const { return identity_; }
  const cpuSampleTable& cpuSamples() const { return cpuSamples_; }
  const movra::Logger& logger() const { return logger_; }
  const EngineClient& docker() const { return *docker_; }
  const std::string& daemonHost() const { return daemonHost_; }
  const std::string& runtimeVer() const { return runtimeVer_; }
  // At most one HTTP client per verification setting, shared by the targets that use it.
  const std::map<bool, std::shared_ptr<HttpClient>>& httpClients() const { return httpClients_; }
  // The canonical container states to report (empty: all), and in configured order.
  const std::set<std::string>& allowedStates() const { return allowedStates_; }
  const std::vector<std::string>& stateFilters() const { return stateFilters_; }

 private:
  friend Result<std::unique_ptr<Agent>> newAgent(Config config, agentEnvironment env,
                                                 const Context& ctx);
  // The record of one container; writes its CPU sample and reads the clock.
  friend agents::docker::Container buildContainerRecord(Agent& agent, const ContainerSummary& entry,
                                                        const containerFetch& fetch);
  // Tests that change the engine call limit of a running Agent.
  friend class EngineLimits;
  Agent() = default;

  // Starts fn on a background task owned by this Agent (joined by Close or the destructor).
  void startBackground(std::function<void()> fn);

  // Runs call(limited ctx) under the environment's engineCallTimeout; the limit is released when
  // it returns.
  template <class Call>
  auto withEngineLimit(const Context& ctx, Call&& call) const {
    Context limited = ctx.withTimeout(env_.engineCallTimeout);
    CancelOnExit release(limited);
    return call(limited);
  }

  struct backgroundTask {
    std::thread thread;
    std::shared_ptr<bool> done;  // guarded by bgMu_
  };

  std::mutex bgMu_;
  std::vector<backgroundTask> background_;
  std::optional<Context> runCtx_;  // cancelled by Close(): ends update checks; guarded by bgMu_
  // Run's own context, never cancelled by the Agent: the delayed service stop runs under it, so
  // the signal that the stop itself brings about ends a systemctl still waiting for the unit
  // instead of keeping the process alive. Guarded by bgMu_.
  std::optional<Context> moduleCtx_;
  bool closed_ = false;  // guarded by bgMu_
  movra::Logger logger_;
  std::unique_ptr<EngineClient> docker_;
  std::string daemonHost_;  // filled again from the client if ever empty
  std::string runtimeVer_;  // each cycle
  std::map<bool, std::shared_ptr<HttpClient>> httpClients_;
  std::set<std::string> allowedStates_;
  std::vector<std::string> stateFilters_;
  // Containers whose out-of-range members were logged; forgotten when they leave the list.
  std::set<std::string> warnedBadRecords_;
  // The settings; the cycle switches swarm collection off when the engine turns out Podman.
  Config cfg_;
  RuntimeKind runtime_;  // what the cycle learns from the engine
  hostIdentity identity_;
  cpuSampleTable cpuSamples_;
  // Paths, names and replaceable sources (defaults in production); fixed at construction.
  agentEnvironment env_;
  deliveryTargets targets_;
  containerStatsSource stats_;  // where container statistics come from
  CauseNote uptimeNote_;        // why the report's uptime is 0
};

// The server's name for the agent build of this machine's processor; empty: none specific.
std::string determineSelfUpdateArch();

// Validates and normalises config, connects to the engine and builds the Agent. ctx ends the
// search for an engine at once (the launcher passes its run context, so a signal during
// start-up does not wait for every candidate's attempt); the error then wraps ctx's.
Result<std::unique_ptr<Agent>> New(Config config, const Context& ctx = Context::background());
// New with seams replaced (tests).
Result<std::unique_ptr<Agent>> newAgent(Config config, agentEnvironment env,
                                        const Context& ctx = Context::background());

}  // namespace movra::dockeragent
