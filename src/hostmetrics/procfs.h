// The pure parsers of the host's /proc files that the container module uses too, for the
// same files under the same root: one rule per file. No I/O here.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hostmetrics/source.h"

namespace movra::hostmetrics {

// Cumulative CPU times in clock ticks (one "cpu" line of /proc/stat). Guest time is already
// counted inside User and Nice, so it is not read separately.
struct CPUTimes {
  uint64_t User = 0, Nice = 0, System = 0, Idle = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0;
  uint64_t busy() const { return User + Nice + System + Irq + Softirq + Steal; }
  uint64_t total() const { return busy() + Idle + Iowait; }
};

struct ProcStat {
  CPUTimes Total;                // the "cpu" line
  std::vector<CPUTimes> PerCPU;  // the "cpuN" lines, in file order (with perCPUTimes)
  size_t CPUs = 0;               // the number of "cpuN" lines
};

// Error when the "cpu" line is missing or malformed, or with perCPUTimes a "cpuN" line.
// Without perCPUTimes the "cpuN" lines are only counted: most readers need the total alone.
Result<ProcStat> parseProcStat(std::string_view text, bool perCPUTimes = true);
// Busy share between two readings, 0-100; 0 when no time passed. Counters that went backwards
// count as no change.
double cpuBusyPercent(const CPUTimes& before, const CPUTimes& after);

// used = MemTotal - MemAvailable when MemAvailable is present, else
// MemTotal - MemFree - Buffers - Cached (never below 0); free = MemFree;
// percent = used / total * 100; swap from SwapTotal and SwapFree. Values are in kB, or bytes
// when a line has no unit; a line with another unit or a figure that does not fit is skipped.
// Error "parse /proc/meminfo: no MemTotal" when no MemTotal line is left.
Result<MemoryStats> parseMeminfo(std::string_view text);

// Whole seconds since boot: the first field of the first line of /proc/uptime, a finite
// number from 0 up to (not including) 2^64, fraction dropped. Error
// "parse /proc/uptime: malformed <the first line, quoted>".
Result<uint64_t> parseUptime(std::string_view text);

}  // namespace movra::hostmetrics
