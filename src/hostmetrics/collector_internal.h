// Internals of Collect, declared for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agents/host/metrics.h"
#include "base/context.h"
#include "base/result.h"
#include "hostmetrics/collector.h"
#include "hostmetrics/source.h"

namespace movra::hostmetrics {

// Busy percentage of all CPUs over a 1 s window, clamped to [0, 100]; 0 when the source gives
// no value. Source errors are returned as they are.
Result<double> collectCPUUsage(const Source& source, const Context& ctx);

// Interfaces with at least one non-empty address and no loopback flag, with byte counters when
// available, sorted by name. Never fails; the source's failures are added to failures when
// given.
std::vector<agents::host::NetworkInterface> collectNetwork(
    const Source& source, const Context& ctx, std::vector<PartFailure>* failures = nullptr);

// Any flag equal to "loopback", ignoring letter case.
bool isLoopback(const std::vector<std::string>& flags);

// One mounted ZFS dataset as the partition listing shows it.
struct zfsDatasetUsage {
  std::string Pool;
  std::string Dataset;
  std::string Mountpoint;
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
};

// The disk inventory: one entry per distinct sized mount point (read-only images left out) and
// one per ZFS pool, sorted by mount point. Never fails; the failures of the partition list, of
// each usage and of the pool figures are added to failures when given.
std::vector<agents::host::Disk> collectDisks(const Source& source, const Context& ctx,
                                             std::vector<PartFailure>* failures = nullptr);

}  // namespace movra::hostmetrics
