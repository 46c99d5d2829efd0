/*
 * Turns the launcher's configuration into the host agent's, then either starts that agent as a
 * task of the group or builds a single report and passes it to the writer. Both paths use the same
 * mapping, so a printed report is built with the settings a sent one would have.
 */
#include <memory>

#include "launcher/modules.h"

namespace movra::launcher {

// A setting added to Config reaches the host agent only once it is copied here.
hostagent::Config hostAgentConfig(const Config& cfg, const hostmetrics::Source& host) {
  hostagent::Config h;
  h.MovraURL = cfg.MovraURL;
  h.APIToken = cfg.APIToken;
  h.Interval = cfg.Interval;
  h.HostnameOverride = cfg.HostnameOverride;
  h.AgentID = cfg.AgentID;
  h.Tags = cfg.Tags;
  h.InsecureSkipVerify = cfg.InsecureSkipVerify;
  h.CAFile = cfg.CAFile;
  h.RunOnce = cfg.Once;
  h.SpreadReports = cfg.SpreadReports;
  h.LogLevel = cfg.LogLevel;
  h.Logger = cfg.Logger;
  h.HostSource = host;
  h.Proxy = cfg.Proxy;
  return h;
}

Error startHostAgent(TaskGroup& group, const Config& cfg, const hostmetrics::Source& host) {
  Result<std::unique_ptr<hostagent::Agent>> agent = hostagent::New(hostAgentConfig(cfg, host));
  if (!agent.ok()) return agent.error();
  startModuleTask(group, std::move(*agent), cfg.Logger, "Host agent module started");
  return Error();
}

Error printHostReport(const Context& ctx, const Config& cfg, const hostmetrics::Source& host,
                      const ReportWriter& write) {
  hostagent::Config h = hostAgentConfig(cfg, host);
  // -print allows an empty token; one that was given is kept.
  if (h.APIToken.empty()) h.APIToken = std::string(kPrintOnlyToken);
  Result<std::unique_ptr<hostagent::Agent>> agent = hostagent::New(std::move(h));
  if (!agent.ok()) return Error::wrap("host agent", agent.error());
  Result<std::string> doc = (*agent)->BuildEncodedReport(ctx);
  if (!doc.ok()) return Error::wrap("host agent", doc.error());
  write(*doc + "\n");
  return Error();
}

}  // namespace movra::launcher
