// Which source a pass takes its container statistics from, and the note when a container's
// kernel counters could not be read.
#include <fmt/format.h>

#include "base/strings.h"
#include "dockeragent/agent.h"

namespace movra::dockeragent {

kernelStatsFunc Agent::kernelStatsForPass() const {
  if (!kernelStats) return {};
  if (isLocalEngine(daemonHost)) return kernelStats;
  // Noted per container like any other fallback; no file of this host is read for it.
  return [host = daemonHost](int64_t, const std::string&) -> Result<Stats> {
    return Error::New(fmt::format("engine {} is not on this host", quote(host)));
  };
}

void Agent::noteStatsFallback(const ContainerSummary& entry, const Error& why) {
  if (!statsFallbackNoted.insert(entry.Id).second) return;
  // Asked for explicitly, the kernel's counters missing is worth a warning; by default the
  // engine is simply the other source.
  movra::LogEvent event = statsFrom == statsSource::kCgroup ? logger.warn() : logger.debug();
  event.str("container", join(entry.Names, ","))
      .err(why)
      .msg("Container statistics taken from the engine: kernel counters not readable");
}

void Agent::pruneStatsFallbackNotes(const std::set<std::string>& active) {
  std::erase_if(statsFallbackNoted, [&](const std::string& id) { return !active.count(id); });
}

}  // namespace movra::dockeragent
