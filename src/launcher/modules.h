// Construction and start of the agent's modules, each as one task of the launcher's group.
//
// Each start function constructs its module from the launcher's Config (whose Logger must be
// set) and the one host source (host_root.h) and, on success, starts a task that logs "<module>
// module started" and returns what the module's Run returns for the group's context. On failure
// nothing is started and the construction error is returned; the caller decides what that means for
// the process.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "hostagent/agent.h"
#include "hostmetrics/source.h"
#include "launcher/config.h"

namespace movra::launcher {

// Starts a constructed module as one task: it logs `started`, then returns what the module's
// Run returns for the group's context. The task shares ownership of the module.
template <class ModuleAgent>
void startModuleTask(TaskGroup& group, std::unique_ptr<ModuleAgent> agent, const Logger& logger,
                     std::string started) {
  std::shared_ptr<ModuleAgent> shared = std::move(agent);
  group.start([shared, logger, started = std::move(started)](const Context& ctx) {
    logger.info().msg(started);
    return shared->Run(ctx);
  });
}

// The host agent's configuration, field by field from the launcher's (RunOnce from Once).
hostagent::Config hostAgentConfig(const Config& cfg, const hostmetrics::Source& host);

// With cfg.Once the task sends one report and returns its error.
Error startHostAgent(TaskGroup& group, const Config& cfg, const hostmetrics::Source& host);

// The container module (docker_module.cc). With cfg.Once the task runs one report cycle and
// returns its error (a stop the server asks for counts as success).
Error startDockerAgent(TaskGroup& group, const Config& cfg, const hostmetrics::Source& host);

// Where -print writes: one JSON document per call, newline included.
using ReportWriter = std::function<void(std::string_view document)>;

// -print: builds each enabled module's report once (host first), writes each through write,
// and sends nothing. Construction and build errors are returned (wrapped with the module:
// "host agent: ...", "docker agent: ..."); the other module still prints.
Error printHostReport(const Context& ctx, const Config& cfg, const hostmetrics::Source& host,
                      const ReportWriter& write);
Error printDockerReport(const Context& ctx, const Config& cfg, const hostmetrics::Source& host,
                        const ReportWriter& write);

// -print for the enabled modules, reports to standard output; the errors are logged at error
// ("Failed to print report"). The process's exit status: 0 when every report was printed.
int printReports(const Context& ctx, const Config& cfg, const hostmetrics::Source& host,
                 const Logger& log);

// The token a module is constructed with under -print, where none is needed: nothing is sent.
inline constexpr std::string_view kPrintOnlyToken = "print-only-no-token";

}  // namespace movra::launcher
