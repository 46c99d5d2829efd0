#include "dockeragent/stats_source.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace movra::dockeragent {

containerStatsSource::containerStatsSource(statsSource setting, kernelStatsFunc kernel,
                                           Logger logger)
    : setting_(setting), logger_(std::move(logger)) {
  if (setting != statsSource::kEngine) kernel_ = std::move(kernel);
}

kernelStatsFunc containerStatsSource::forPass(std::string_view daemonHost, std::string_view runtime,
                                              std::string_view runtimeVersion) const {
  if (!kernel_) return {};
  if (!isLocalEngine(daemonHost)) {
    // Noted per container like any other fallback; no file of this host is read for it.
    return [host = std::string(daemonHost)](const Context&, int64_t,
                                            const std::string&) -> Result<Stats> {
      return Error::New(fmt::format("engine {} is not on this host", quote(host)));
    };
  }
  if (!podmanReportsAnonMemory(runtime, runtimeVersion)) return kernel_;
  // The same figure as the engine's own document and CLI, whichever source is used.
  return [read = kernel_](const Context& ctx, int64_t pid, const std::string& id) -> Result<Stats> {
    Result<Stats> s = read(ctx, pid, id);
    if (s.ok()) asAnonMemoryDocument(*s);
    return s;
  };
}

void containerStatsSource::startPass() {
  passKernelTried_ = 0;
  passKernelFallbacks_.clear();
}

void containerStatsSource::noteFetch(const ContainerSummary& entry, bool fromKernel,
                                     const Error& kernelErr) {
  if (!kernelErr.ok()) noteFallback(entry, kernelErr);
  passKernelTried_ += fromKernel || !kernelErr.ok() ? 1 : 0;
  if (!kernelErr.ok()) passKernelFallbacks_.push_back(kernelErr);
}

void containerStatsSource::endPass(const std::set<std::string>& active) {
  noteNamespace();
  passKernelFallbacks_.clear();
  std::erase_if(fallbackNoted_, [&](const std::string& id) { return !active.count(id); });
}

void containerStatsSource::noteFallback(const ContainerSummary& entry, const Error& why) {
  if (!fallbackNoted_.insert(entry.Id).second) return;
  // Asked for explicitly, the kernel's counters missing is worth a warning; by default the
  // engine is simply the other source.
  movra::LogEvent event = setting_ == statsSource::kCgroup ? logger_.warn() : logger_.debug();
  event.str("container", clipText(join(entry.Names, ",")))
      .err(why)
      .msg("Container statistics taken from the engine: kernel counters not readable");
}

void containerStatsSource::noteNamespace() {
  const std::vector<Error>& fallbacks = passKernelFallbacks_;
  if (namespaceWarned_ || passKernelTried_ == 0 || fallbacks.size() != passKernelTried_) return;
  // The agent's own container reads "0::/" from inside its namespace and fails for a reason of
  // its own; any container outside it names the cause.
  const Error& cause = errCgroupNamespaceHidden();
  auto hidden = std::find_if(fallbacks.begin(), fallbacks.end(),
                             [&](const Error& e) { return isError(e, cause); });
  if (hidden == fallbacks.end()) return;
  namespaceWarned_ = true;
  logger_.warn()
      .err(*hidden)
      .str("remedy",
           "mount the host's root into the agent's container and set -host-root "
           "(MOVRA_HOST_ROOT), or run the container in the host's cgroup namespace "
           "(docker run --cgroupns host)")
      .msg(
          "Kernel counters unreadable for every container: the agent's cgroup namespace hides "
          "the host's; statistics taken from the engine");
}

}  // namespace movra::dockeragent
