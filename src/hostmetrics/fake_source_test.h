// A source whose every operation fails, so a test fakes exactly what it uses and nothing reads
// the live host.
#pragma once

#include "hostmetrics/source.h"

namespace movra::hostmetrics {

// Tests call this first and then overwrite the members they need. An operation added to Source
// needs its own line here, or it would not return the "not faked" error like the rest.
inline Source unfakedSource() {
  // Captured by value below, since the lambdas outlive this function. Their explicit return types
  // turn the plain Error into the Result each operation returns.
  auto no = [] { return Error::New("not faked"); };
  Source s;
  s.cpuCounts = [no](const Context&, bool) -> Result<int> { return no(); };
  s.cpuPercent = [no](const Context&, std::chrono::nanoseconds,
                      bool) -> Result<std::vector<double>> { return no(); };
  s.loadAvg = [no](const Context&) -> Result<std::optional<LoadAverages>> { return no(); };
  s.virtualMemory = [no](const Context&) -> Result<MemoryStats> { return no(); };
  s.diskPartitions = [no](const Context&, bool) -> Result<PartitionList> { return no(); };
  s.diskUsage = [no](const Context&, const std::string&) -> Result<UsageStats> { return no(); };
  s.netInterfaces = [no](const Context&) -> Result<std::vector<Interface>> { return no(); };
  s.netIOCounters = [no](const Context&, bool) -> Result<std::vector<InterfaceCounters>> {
    return no();
  };
  s.queryZpoolStats = [no](const Context&, const std::vector<std::string>&) -> Result<ZpoolTable> {
    return no();
  };
  s.hostInfo = [no](const Context&) -> Result<HostInfoStat> { return no(); };
  s.uptime = [no](const Context&) -> Result<uint64_t> { return no(); };
  return s;
}

}  // namespace movra::hostmetrics
