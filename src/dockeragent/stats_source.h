// Where a pass takes its containers' statistics from (the kernel's counters or the engine), and
// the notes when a container's kernel counters could not be read.
//
// Owned by the report cycle; one writer (the module's own task), no locks.
#pragma once

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "dockeragent/cgroup_stats.h"
#include "dockeragent/engine/engine_types.h"

namespace movra::dockeragent {

class containerStatsSource {
 public:
  // The engine for every container.
  containerStatsSource() = default;
  // kernel is this host's reader; it is not kept when setting is statsSource::kEngine.
  containerStatsSource(statsSource setting, kernelStatsFunc kernel, Logger logger);

  statsSource setting() const { return setting_; }

  // The kernel-counter reader for a pass against the engine at daemonHost of this kind and
  // version; empty when the engine is the source (by setting, or because it is not on this
  // host).
  kernelStatsFunc forPass(std::string_view daemonHost, std::string_view runtime,
                          std::string_view runtimeVersion) const;

  // A pass over the container list: startPass, one noteFetch per container fetched (whether
  // its statistics came from the kernel, and why not when that was tried and failed), then
  // endPass with the containers listed.
  void startPass();
  void noteFetch(const ContainerSummary& entry, bool fromKernel, const Error& kernelErr);
  void endPass(const std::set<std::string>& active);

 private:
  // Logs, once per container, why its statistics came from the engine after all.
  void noteFallback(const ContainerSummary& entry, const Error& why);
  // When the kernel's counters were tried this pass, none could be read, and the cause is one
  // no single container can mend (the agent's cgroup namespace), says so once at warn with the
  // remedy.
  void noteNamespace();

  statsSource setting_ = statsSource::kEngine;
  kernelStatsFunc kernel_;  // empty with statsSource::kEngine
  Logger logger_;
  std::set<std::string> fallbackNoted_;     // container IDs already logged
  bool namespaceWarned_ = false;            // noteNamespace's warning is given once
  size_t passKernelTried_ = 0;              // this pass's kernel counter reads, tried
  std::vector<Error> passKernelFallbacks_;  // and why those that failed did
};

}  // namespace movra::dockeragent
