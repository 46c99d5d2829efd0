// Construction and start of the agent's modules, each as one task of the launcher's group.
//
// Each start function constructs its module from the launcher's Config (whose Logger must be
// set) and, on success, starts a task that logs "<module> module started" and returns what the
// module's Run returns for the group's context. On failure nothing is started and the
// construction error is returned; the caller decides what that means for the process.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "base/task_group.h"
#include "hostagent/agent.h"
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

// The host agent's configuration, field by field from the launcher's.
hostagent::Config hostAgentConfig(const Config& cfg);

Error startHostAgent(TaskGroup& group, const Config& cfg);

// The container module (docker_module.cc).
Error startDockerAgent(TaskGroup& group, const Config& cfg);

}  // namespace movra::launcher
