// Host metrics: one snapshot of CPU, memory, load, disks and network interfaces.
//
// Collect keeps no state between calls and only reads the source references (source.h), so it
// may run in several tasks at once (both agent modules do) without a lock.
#pragma once

#include <cstdint>
#include <vector>

#include "agents/host/metrics.h"
#include "base/context.h"
#include "base/result.h"
#include "hostmetrics/source.h"

namespace movra::hostmetrics {

struct Snapshot {
  double CPUUsagePercent = 0;       // busy share of all CPUs over the sampling window, 0-100
  int CPUCount = 0;                 // logical CPUs; 0 when the count fails
  std::vector<double> LoadAverage;  // [1 min, 5 min, 15 min], or empty
  agents::host::MemoryMetric Memory;
  std::vector<agents::host::Disk> Disks;                // sorted by mount point
  std::vector<agents::host::NetworkInterface> Network;  // sorted by name
};

// One full collection under a 10 s deadline derived from ctx. Takes at least the 1 s CPU window.
// The only error is "memory stats: <source error>"; other failures leave their part empty.
Result<Snapshot> Collect(const Context& ctx);

// 0 when total is 0, else used / total * 100.
double calculatePercent(uint64_t total, uint64_t used);
// Clamps to [0, 100]; NaN passes through unchanged.
double clampPercent(double v);

}  // namespace movra::hostmetrics
