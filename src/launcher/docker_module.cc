#include <memory>

#include "agents/docker/report.h"
#include "dockeragent/agent.h"
#include "launcher/modules.h"

namespace movra::launcher {

namespace {

// Field by field from the launcher's configuration; targets, container states and the runtime
// stay empty so the module applies its own defaults. Tags are not the module's business.
dockeragent::Config dockerAgentConfig(const Config& cfg, const hostmetrics::Source& host) {
  dockeragent::Config d;
  d.MovraURL = cfg.MovraURL;
  d.APIToken = cfg.APIToken;
  d.Interval = cfg.Interval;
  d.HostnameOverride = cfg.HostnameOverride;
  d.AgentID = cfg.AgentID;
  d.InsecureSkipVerify = cfg.InsecureSkipVerify;
  d.CAFile = cfg.CAFile;
  d.DisableAutoUpdate = true;
  d.SwarmScope = "node";
  d.IncludeServices = true;
  d.IncludeTasks = true;
  d.IncludeContainers = true;
  d.CollectDiskMetrics = true;
  d.Concurrency = cfg.DockerConcurrency;
  d.StatsSource = cfg.DockerStatsSource;
  d.LogLevel = cfg.LogLevel;
  d.Logger = cfg.Logger;
  d.HostSource = host;
  d.SpreadReports = cfg.SpreadReports;
  d.DockerHost = cfg.DockerHost;
  d.ContainerHost = cfg.ContainerHost;
  d.PodmanHost = cfg.PodmanHost;
  d.DockerAPIVersion = cfg.DockerAPIVersion;
  d.DockerCertPath = cfg.DockerCertPath;
  d.DockerTLSVerify = cfg.DockerTLSVerify;
  d.ProcessArguments = cfg.ProcessArguments;
  d.TempDir = cfg.TempDir;
  return d;
}

}  // namespace

// One report cycle instead of the loop, for -once.
struct OnceDockerAgent {
  std::unique_ptr<dockeragent::Agent> agent;
  Error Run(const Context& ctx) {
    Error err = agent->collectOnce(ctx);
    (void)agent->Close();
    return isError(err, dockeragent::ErrStopRequested()) ? Error() : err;
  }
};

Error startDockerAgent(TaskGroup& group, const Config& cfg, const hostmetrics::Source& host) {
  // Under the group's context, so that a signal during the search for an engine ends it.
  const Context& ctx = group.context();
  Result<std::unique_ptr<dockeragent::Agent>> agent =
      dockeragent::New(dockerAgentConfig(cfg, host), ctx);
  // Stopped before it started: a normal stop, not a failed construction.
  if (!agent.ok() && !ctx.err().ok() && isContextError(agent.error())) return Error();
  if (!agent.ok()) return agent.error();
  if (cfg.Once) {
    auto once = std::make_unique<OnceDockerAgent>(OnceDockerAgent{std::move(*agent)});
    startModuleTask(group, std::move(once), cfg.Logger, "Docker agent module started");
    return Error();
  }
  startModuleTask(group, std::move(*agent), cfg.Logger, "Docker agent module started");
  return Error();
}

Error printDockerReport(const Context& ctx, const Config& cfg, const hostmetrics::Source& host,
                        const ReportWriter& write) {
  dockeragent::Config d = dockerAgentConfig(cfg, host);
  if (d.APIToken.empty()) d.APIToken = std::string(kPrintOnlyToken);
  Result<std::unique_ptr<dockeragent::Agent>> agent = dockeragent::New(std::move(d));
  if (!agent.ok()) return Error::wrap("docker agent", agent.error());
  Result<agents::docker::Report> report = (*agent)->buildReport(ctx);
  (void)(*agent)->Close();
  if (!report.ok()) return Error::wrap("docker agent", report.error());
  Result<std::string> doc = agents::docker::EncodeReport(*report);
  if (!doc.ok()) return Error::wrap("docker agent", doc.error());
  write(*doc + "\n");
  return Error();
}

}  // namespace movra::launcher
