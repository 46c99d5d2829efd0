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
  std::shared_ptr<hostagent::Agent> shared = std::move(*agent);
  group.start([shared, logger = cfg.Logger](const Context& ctx) {
    logger.info().msg("Host agent module started");
    return shared->Run(ctx);
  });
  return Error();
}

}  // namespace movra::launcher
