#include <memory>

#include "dockeragent/agent.h"
#include "launcher/modules.h"

namespace movra::launcher {

namespace {

// Field by field from the launcher's configuration; targets, container states and the runtime
// stay empty so the module applies its own defaults. Tags are not the module's business.
dockeragent::Config dockerAgentConfig(const Config& cfg) {
  dockeragent::Config d;
  d.MovraURL = cfg.MovraURL;
  d.APIToken = cfg.APIToken;
  d.Interval = cfg.Interval;
  d.HostnameOverride = cfg.HostnameOverride;
  d.AgentID = cfg.AgentID;
  d.InsecureSkipVerify = cfg.InsecureSkipVerify;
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
  d.HostRoot = cfg.HostRoot;
  return d;
}

}  // namespace

Error startDockerAgent(TaskGroup& group, const Config& cfg) {
  Result<std::unique_ptr<dockeragent::Agent>> agent = dockeragent::New(dockerAgentConfig(cfg));
  if (!agent.ok()) return agent.error();
  startModuleTask(group, std::move(*agent), cfg.Logger, "Docker agent module started");
  return Error();
}

}  // namespace movra::launcher
