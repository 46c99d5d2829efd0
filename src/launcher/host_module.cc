#include <memory>

#include "launcher/modules.h"

namespace movra::launcher {

hostagent::Config hostAgentConfig(const Config& cfg) {
  hostagent::Config h;
  h.MovraURL = cfg.MovraURL;
  h.APIToken = cfg.APIToken;
  h.Interval = cfg.Interval;
  h.HostnameOverride = cfg.HostnameOverride;
  h.AgentID = cfg.AgentID;
  h.Tags = cfg.Tags;
  h.InsecureSkipVerify = cfg.InsecureSkipVerify;
  h.RunOnce = false;
  h.LogLevel = cfg.LogLevel;
  h.Logger = cfg.Logger;
  return h;
}

Error startHostAgent(TaskGroup& group, const Config& cfg) {
  Result<std::unique_ptr<hostagent::Agent>> agent = hostagent::New(hostAgentConfig(cfg));
  if (!agent.ok()) return agent.error();
  startModuleTask(group, std::move(*agent), cfg.Logger, "Host agent module started");
  return Error();
}

}  // namespace movra::launcher
