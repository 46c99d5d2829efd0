/*
 * Holds the process-wide set of host operations and swaps it as a whole. The references start as
 * copies of the platform's functions; currentSource takes a snapshot and installSource writes one
 * back, which is how ScopedSource saves and restores them.
 */
#include "hostmetrics/source.h"

namespace movra::hostmetrics {
namespace {

// Built once, on first use, so the references below do not depend on initialisation order.
const Source& platform() {
  static const Source s = platformSource();
  return s;
}

}  // namespace

// Each reference is its own copy, so replacing one leaves the Source kept in platform() unchanged.
decltype(Source::cpuCounts) cpuCounts = platform().cpuCounts;
decltype(Source::cpuPercent) cpuPercent = platform().cpuPercent;
decltype(Source::loadAvg) loadAvg = platform().loadAvg;
decltype(Source::virtualMemory) virtualMemory = platform().virtualMemory;
decltype(Source::diskPartitions) diskPartitions = platform().diskPartitions;
decltype(Source::diskUsage) diskUsage = platform().diskUsage;
decltype(Source::netInterfaces) netInterfaces = platform().netInterfaces;
decltype(Source::netIOCounters) netIOCounters = platform().netIOCounters;
decltype(Source::queryZpoolStats) queryZpoolStats = platform().queryZpoolStats;
decltype(Source::hostInfo) hostInfo = platform().hostInfo;
decltype(Source::uptime) uptime = platform().uptime;

Source currentSource() {
  // The values are matched to members by position, so this list must follow the order of the
  // members in Source.
  return Source{cpuCounts,       cpuPercent, loadAvg,       virtualMemory,
                diskPartitions,  diskUsage,  netInterfaces, netIOCounters,
                queryZpoolStats, hostInfo,   uptime};
}

void installSource(const Source& s) {
  // A partly filled Source therefore replaces only the operations it sets; an operation cannot be
  // cleared this way.
  if (s.cpuCounts) cpuCounts = s.cpuCounts;
  if (s.cpuPercent) cpuPercent = s.cpuPercent;
  if (s.loadAvg) loadAvg = s.loadAvg;
  if (s.virtualMemory) virtualMemory = s.virtualMemory;
  if (s.diskPartitions) diskPartitions = s.diskPartitions;
  if (s.diskUsage) diskUsage = s.diskUsage;
  if (s.netInterfaces) netInterfaces = s.netInterfaces;
  if (s.netIOCounters) netIOCounters = s.netIOCounters;
  if (s.queryZpoolStats) queryZpoolStats = s.queryZpoolStats;
  if (s.hostInfo) hostInfo = s.hostInfo;
  if (s.uptime) uptime = s.uptime;
}

}  // namespace movra::hostmetrics
