// Container resource figures from one engine statistics document: CPU, memory, block I/O.
//
// Pure functions; the CPU tracking that remembers samples between reports is cpuSampleTable's
// (cpu_samples.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/docker/report.h"
#include "dockeragent/engine/engine_types.h"

namespace movra::dockeragent {

// 0 for NaN and for values beyond the largest finite double either way; otherwise val.
double safeFloat(double val);

// Percentage (100 = one CPU fully busy) from the document's current and previous counters
// alone; 0 when they give nothing. A previous sample whose two counters are both 0 is no
// sample: engines send that in one-shot documents, and the ratio of the cumulative counters
// would be the container's average since it started, not its current use.
double calculateCPUPercent(const Stats& stats, int64_t hostCPUs);

struct memoryUsage {
  int64_t usage = 0;
  int64_t limit = 0;
  double percent = 0;
};
// Usage less the page cache ("cache", or on cgroup v2 "inactive_file"; unless that goes
// negative), the limit, and usage/limit in percent
// (not capped at 100; 0 without a limit).
memoryUsage calculateMemoryUsage(const Stats& stats);

// Read and write bytes over all devices; none when both are 0.
std::optional<agents::docker::ContainerBlockIO> summarizeBlockIO(const Stats& stats);

// The first 12 characters of a container ID (the whole ID when shorter).
std::string_view shortContainerID(std::string_view id);

}  // namespace movra::dockeragent
