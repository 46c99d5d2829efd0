// The host statistics source: the platform operations that host metrics are built from, as one
// value of replaceable function references.
//
// The launcher builds one platformSource() and hands it to both modules; tests hand in a Source
// with fakes in its members. A Source is only read once built, so copies may be used from
// several tasks at once. Every operation takes the collection context (deadline and
// cancellation) and may fail with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "hostmetrics/paths.h"

namespace movra::hostmetrics {

struct MemoryStats {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  double UsedPercent = 0;
  uint64_t SwapTotal = 0;  // 0 when the platform reports no swap
  uint64_t SwapFree = 0;
};

struct LoadAverages {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
};

// One mount of a listing. Its texts view the listing's text (PartitionList), or text that
// outlives the listing, such as literals.
struct Partition {
  std::string_view Device;  // the mount source, e.g. /dev/sda1, tank/home, tmpfs
  std::string_view Mountpoint;
  std::string_view Fstype;
  std::string_view DeviceID = {};  // "major:minor" of the file system; empty when none is known
  std::string_view Root = {};      // the folder of the file system mounted there: "/" for all of it
};

// A mount listing and the text its partitions view: a host's mount table costs its text once
// rather than a string per field of every mount. Copies share the text.
struct PartitionList {
  PartitionList() = default;
  // Partitions viewing text that outlives the list (literals).
  PartitionList(std::vector<Partition> parts) : parts(std::move(parts)) {}  // NOLINT: implicit
  PartitionList(std::initializer_list<Partition> parts) : parts(parts) {}
  PartitionList(std::shared_ptr<const std::string> text, std::vector<Partition> parts)
      : text(std::move(text)), parts(std::move(parts)) {}

  size_t size() const { return parts.size(); }
  bool empty() const { return parts.empty(); }
  const Partition& operator[](size_t i) const { return parts[i]; }
  auto begin() const { return parts.begin(); }
  auto end() const { return parts.end(); }

  std::shared_ptr<const std::string> text;  // what the views point into; null for literals
  std::vector<Partition> parts;
};

struct UsageStats {
  uint64_t Total = 0;
  uint64_t Free = 0;  // available to unprivileged users
  uint64_t Used = 0;
  double UsedPercent = 0;
};

struct Interface {
  std::string Name;
  std::string HardwareAddr;        // lower-case hex pairs joined by ":", or empty
  std::vector<std::string> Flags;  // "up", "broadcast", "loopback", "pointtopoint", "multicast"
  std::vector<std::string> Addrs;  // address with prefix length: "192.168.1.20/24", "fe80::1/64"
};

struct InterfaceCounters {
  std::string Name;
  uint64_t BytesSent = 0;
  uint64_t BytesRecv = 0;
};

// One ZFS pool's figures from the zpool command.
struct zpoolStats {
  uint64_t Size = 0;
  uint64_t Alloc = 0;
  uint64_t Free = 0;
};
using ZpoolTable = std::map<std::string, zpoolStats>;

struct HostInfoStat {
  std::string Hostname;
  std::string HostID;           // machine identifier, trimmed
  std::string Platform;         // os-release ID, e.g. "debian"
  std::string PlatformFamily;   // first word of ID_LIKE, else ID
  std::string PlatformVersion;  // VERSION_ID
  std::string KernelVersion;    // uname release
  std::string KernelArch;       // uname machine
};

// A complete set of source operations; the platform file builds one.
struct Source {
  // The host the figures describe, where the platform source reads its files. The container
  // module reads its own host facts (machine ID, uptime, cgroup counters) under the same root.
  Paths paths;
  std::function<Result<int>(const Context&, bool logical)> cpuCounts;
  // Busy percentages over the window: one total value, or one per CPU.
  std::function<Result<std::vector<double>>(const Context&, std::chrono::nanoseconds window,
                                            bool perCPU)>
      cpuPercent;
  // nullopt: the platform has no load averages.
  std::function<Result<std::optional<LoadAverages>>(const Context&)> loadAvg;
  std::function<Result<MemoryStats>(const Context&)> virtualMemory;
  std::function<Result<PartitionList>(const Context&, bool all)> diskPartitions;
  std::function<Result<UsageStats>(const Context&, const std::string& mountpoint)> diskUsage;
  std::function<Result<std::vector<Interface>>(const Context&)> netInterfaces;
  std::function<Result<std::vector<InterfaceCounters>>(const Context&, bool perInterface)>
      netIOCounters;
  std::function<Result<ZpoolTable>(const Context&, const std::vector<std::string>& pools)>
      queryZpoolStats;
  std::function<Result<HostInfoStat>(const Context&)> hostInfo;
  std::function<Result<uint64_t>(const Context&)> uptime;  // seconds since boot
};

// The platform's source (defined in the platform file, e.g. source_linux.cc). hostRoot is where
// the host's root file system is mounted when the agent runs in a container ("/host"): every
// host fact then comes from there. Empty: the agent's own host.
Source platformSource(std::string_view hostRoot = "");

}  // namespace movra::hostmetrics
