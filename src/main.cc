// movra-agent: reports this host (and, when enabled, its container engine) to a Movra server.
//
// The table of contents of the process: configuration, logger, signals, modules, wait, exit.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "base/context.h"
#include "base/log.h"
#include "base/task_group.h"
#include "base/url_policy.h"
#include "launcher/config.h"
#include "launcher/host_root.h"
#include "launcher/modules.h"
#include "launcher/process_guard.h"
#include "launcher/redact.h"
#include "launcher/signals.h"
#include "utils/helpers.h"

int main(int argc, char** argv) {
  using namespace movra;
  // Before anything reads the token: no other process of this user may read the environment
  // or memory it sits in.
  const Error guard = launcher::makeNonDumpable();
  tuneAllocatorForLongRun();

  // Configuration. There is no logger yet: what goes wrong here goes to standard error.
  launcher::LoadResult loaded = launcher::loadConfig(
      std::vector<std::string>(argv + 1, argv + argc),
      [](const char* name) { return std::string(utils::GetenvTrim(name)); },
      [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
      });
  if (!loaded.config) {
    std::fputs(loaded.out.c_str(), stdout);
    std::fputs(loaded.err.c_str(), stderr);
    return loaded.exitStatus;
  }
  launcher::Config cfg = std::move(*loaded.config);
  // Kept for the container module's restart after a self-update.
  cfg.ProcessArguments.assign(argv, argv + argc);

  // The one logger, shared by every module; the level is set before any task starts. A server
  // may echo the token back into texts that get logged: no line goes out with it.
  setGlobalLogLevel(cfg.LogLevel);
  // Under -print standard output carries the reports, so the log goes to standard error.
  cfg.Logger = Logger(cfg.LogLevel,
                      launcher::redactingSink(cfg.Print ? 2 : 1,
                                              launcher::loggedSecrets(cfg.APIToken, cfg.MovraURL)));
  const Logger log = cfg.Logger;
  for (const std::string& warning : loaded.warnings) log.warn().msg(warning);
  if (!guard.ok()) log.warn().err(guard).msg("Could not make the process non-dumpable");

  // The first SIGINT or SIGTERM cancels the run. Signals are blocked before any thread starts.
  const Context runCtx = Context::background().withCancel();
  launcher::SignalCatcher signals(runCtx);
  TaskGroup group(runCtx);

  // A module that fails to construct ends the process; a module already running is stopped
  // and joined first so that no thread outlives the logger.
  auto failStart = [&](const Error& err, const char* message) {
    log.fatal().err(err).msg(message);
    runCtx.cancel();
    static_cast<void>(group.wait());  // err is the failure to report
    return 1;
  };

  if (cfg.Print) {
    return launcher::printReports(runCtx, cfg, launcher::hostSource(cfg, log), log);
  }

  log.info()
      .str("version", launcher::Version)
      .str("movra_url", redactUrl(cfg.MovraURL))
      .boolean("host_agent", cfg.EnableHost)
      .boolean("docker_agent", cfg.EnableDocker)
      .msg("Starting Movra Unified Agent");

  // In a container with the host's root mounted, every host fact comes from the host.
  const hostmetrics::Source host = launcher::hostSource(cfg, log);

  if (cfg.EnableHost) {
    Error err = launcher::startHostAgent(group, cfg, host);
    if (!err.ok()) return failStart(err, "Failed to initialize host agent");
  }
  if (cfg.EnableDocker) {
    Error err = launcher::startDockerAgent(group, cfg, host);
    if (!err.ok()) return failStart(err, "Failed to initialize docker agent");
  }

  // The first task error cancels the others. A stop asked for by a signal is a normal stop
  // whatever it cut short (a service manager's stop must not leave the unit failed); without a
  // signal, only a bare cancellation is.
  Error err = group.wait();
  if (!err.ok() && !err.sameAs(Canceled())) {
    if (!signals.received()) {
      log.error().err(err).msg("Agent terminated with error");
      return 1;
    }
    log.debug().err(err).msg("Stop signal cut a report cycle short");
  }
  log.info().msg("Movra Unified Agent stopped");
  return 0;
}
