// The CPU samples remembered between reports, one per container, and the percentage they give.
//
// Owned by the report cycle; one writer (the module's own task), no locks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/time.h"
#include "dockeragent/engine/engine_types.h"

namespace movra::dockeragent {

// The last CPU sample remembered for one container.
struct cpuSample {
  uint64_t totalUsage = 0;
  uint64_t systemUsage = 0;
  uint32_t onlineCPUs = 0;
  movra::Time read;
};

// What one figure depends on beyond the document.
struct cpuSampleContext {
  std::string_view runtime;  // the engine's kind: "docker" or "podman"
  int64_t hostCPUs = 0;      // the engine's CPU count
  // The document is the engine's own, which may carry its previous sample; the kernel's
  // counters never do, so their missing one is nothing to warn about.
  bool engineSample = true;
};

class cpuSampleTable {
 public:
  explicit cpuSampleTable(Logger logger = Logger()) : logger_(std::move(logger)) {}

  // The container's CPU percentage (100 = one CPU fully busy): from the document's own previous
  // sample, else from the one remembered from the last report. Whatever the outcome, the
  // document becomes the container's remembered sample. Each method's outcome is logged at
  // debug; the tenth Docker document without a previous sample is a warning, once.
  double percent(const std::string& id, const Stats& stats, const cpuSampleContext& pass);
  // A container whose figure was not taken this pass starts afresh next time.
  void forget(const std::string& id);
  // Forgets every container not in active.
  void prune(const std::set<std::string>& active);

  // What is remembered, for tests and checks.
  std::optional<cpuSample> sample(const std::string& id) const;
  std::vector<std::string> ids() const;
  void remember(const std::string& id, const cpuSample& sample);
  // Docker documents so far without a usable previous sample.
  int64_t preCPUStatsFailures() const { return preCPUStatsFailures_; }

 private:
  Logger logger_;
  std::map<std::string, cpuSample> prevContainerCPU_;
  int64_t preCPUStatsFailures_ = 0;
};

}  // namespace movra::dockeragent
