// Which source a pass takes its container statistics from, and the note when a container's
// kernel counters could not be read.
#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"
#include "dockeragent/agent.h"

namespace movra::dockeragent {

kernelStatsFunc Agent::kernelStatsForPass() const {
  if (!kernelStats) return {};
  if (!isLocalEngine(daemonHost)) {
    // Noted per container like any other fallback; no file of this host is read for it.
    return [host = daemonHost](const Context&, int64_t, const std::string&) -> Result<Stats> {
      return Error::New(fmt::format("engine {} is not on this host", quote(host)));
    };
  }
  if (!podmanReportsAnonMemory(runtime, runtimeVer)) return kernelStats;
  // The same figure as the engine's own document and CLI, whichever source is used.
  return [read = kernelStats](const Context& ctx, int64_t pid,
                              const std::string& id) -> Result<Stats> {
    Result<Stats> s = read(ctx, pid, id);
    if (s.ok()) asAnonMemoryDocument(*s);
    return s;
  };
}

void Agent::noteStatsFallback(const ContainerSummary& entry, const Error& why) {
  if (!statsFallbackNoted.insert(entry.Id).second) return;
  // Asked for explicitly, the kernel's counters missing is worth a warning; by default the
  // engine is simply the other source.
  movra::LogEvent event = statsFrom == statsSource::kCgroup ? logger.warn() : logger.debug();
  event.str("container", clipText(join(entry.Names, ",")))
      .err(why)
      .msg("Container statistics taken from the engine: kernel counters not readable");
}

void Agent::noteStatsPass(size_t kernelTried, const std::vector<Error>& fallbacks) {
  if (statsNamespaceWarned || kernelTried == 0 || fallbacks.size() != kernelTried) return;
  // The agent's own container reads "0::/" from inside its namespace and fails for a reason of
  // its own; any container outside it names the cause.
  const Error& cause = errCgroupNamespaceHidden();
  auto hidden = std::find_if(fallbacks.begin(), fallbacks.end(),
                             [&](const Error& e) { return isError(e, cause); });
  if (hidden == fallbacks.end()) return;
  statsNamespaceWarned = true;
  logger.warn()
      .err(*hidden)
      .str("remedy",
           "mount the host's root into the agent's container and set -host-root "
           "(MOVRA_HOST_ROOT), or run the container in the host's cgroup namespace "
           "(docker run --cgroupns host)")
      .msg(
          "Kernel counters unreadable for every container: the agent's cgroup namespace hides "
          "the host's; statistics taken from the engine");
}

void Agent::pruneStatsFallbackNotes(const std::set<std::string>& active) {
  std::erase_if(statsFallbackNoted, [&](const std::string& id) { return !active.count(id); });
}

}  // namespace movra::dockeragent
