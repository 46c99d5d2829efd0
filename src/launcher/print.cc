#include <unistd.h>

#include "base/files.h"
#include "launcher/modules.h"

namespace movra::launcher {

int printReports(const Context& ctx, const Config& cfg, const hostmetrics::Source& host,
                 const Logger& log) {
  const ReportWriter toStdout = [](std::string_view doc) { (void)writeAll(STDOUT_FILENO, doc); };
  int status = 0;
  auto print = [&](Error err) {
    if (err.ok()) return;
    log.error().err(err).msg("Failed to print report");
    status = 1;
  };
  if (cfg.EnableHost) print(printHostReport(ctx, cfg, host, toStdout));
  if (cfg.EnableDocker) print(printDockerReport(ctx, cfg, host, toStdout));
  return status;
}

}  // namespace movra::launcher
