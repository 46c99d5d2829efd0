/*
 * Builds the host source under the configured root and, when a root is set, logs a warning if the
 * network seen may not be the host's.
 */
#include "hostmetrics/source.h"
#include "hostmetrics/source_linux.h"
#include "launcher/host_root.h"

namespace movra::launcher {

hostmetrics::Source hostSource(const Config& cfg, const Logger& log) {
  hostmetrics::Source source = hostmetrics::platformSource(cfg.HostRoot);
  if (cfg.HostRoot.empty()) return source;
  Result<bool> shared = hostmetrics::sharesHostNetwork(source.paths);
  // Failing to find out is reported apart from a clear "no"; in both cases the source is still
  // returned.
  if (!shared.ok()) {
    log.warn()
        .str("hostRoot", cfg.HostRoot)
        .err(shared.error())
        .msg("Cannot tell whether the agent runs in the host's network namespace");
  } else if (!*shared) {
    log.warn()
        .str("hostRoot", cfg.HostRoot)
        .msg(
            "Host root is set but the agent is not in the host's network namespace; network "
            "interfaces are the container's (run with the host network)");
  }
  return source;
}

}  // namespace movra::launcher
