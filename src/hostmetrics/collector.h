// Host metrics: one snapshot of CPU, memory, load, disks and network interfaces.
//
// Collect keeps no state between calls and only reads the source it is given (source.h), so it
// may run in several tasks at once (both agent modules do) without a lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agents/host/metrics.h"
#include "base/cause_note.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/result.h"
#include "hostmetrics/source.h"

namespace movra::hostmetrics {

// A part of a snapshot that the source could not fill, and why. part names it: "cpu count",
// "cpu usage", "load average", "disk partitions", "disk usage <mount point>", "zfs pools",
// "network interfaces", "network counters".
struct PartFailure {
  std::string part;
  Error cause;
};

struct Snapshot {
  double CPUUsagePercent = 0;       // busy share of all CPUs over the sampling window, 0-100
  int CPUCount = 0;                 // logical CPUs; 0 when the count fails
  std::vector<double> LoadAverage;  // [1 min, 5 min, 15 min], or empty
  agents::host::MemoryMetric Memory;
  std::vector<agents::host::Disk> Disks;                // sorted by mount point
  std::vector<agents::host::NetworkInterface> Network;  // sorted by name
  // The parts left empty or zero and their causes; for the log, never reported.
  std::vector<PartFailure> Failures;
};

// One full collection from source under a 10 s deadline derived from ctx. Takes at least the
// 1 s CPU window. The only error is "memory stats: <source error>"; other failures leave their
// part empty and are listed in Snapshot::Failures.
Result<Snapshot> Collect(const Source& source, const Context& ctx);

// Writes the failures of successive snapshots to a log at debug, once per cause (a CauseNote
// per part): a part that fails as it failed in the last snapshot is not written again; one
// whose cause changed, or that fails again after a snapshot without its failure, is. One per
// cycle loop; not for concurrent use.
class FailureLog {
 public:
  void note(const Logger& log, const std::vector<PartFailure>& failures);

 private:
  std::map<std::string, CauseNote> notes_;  // the parts that failed in the last snapshot
};

// 0 when total is 0, else used / total * 100.
double calculatePercent(uint64_t total, uint64_t used);
// Clamps to [0, 100]; NaN passes through unchanged.
double clampPercent(double v);

}  // namespace movra::hostmetrics
