// The file reads of the cgroup statistics source: /proc/<pid>/cgroup, the container's counter
// files and the host's /proc/stat and /proc/meminfo, all under one root.
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/time.h"
#include "dockeragent/cgroup_stats.h"
#include "hostmetrics/source_linux.h"

namespace movra::dockeragent {

namespace {

// Counter files are a few kB at most; memory.stat is the largest.
constexpr size_t kMaxCgroupFileBytes = 64 << 10;

std::optional<std::string> readOptional(const hostmetrics::Paths& paths,
                                        const std::string& absolute) {
  Result<std::string> text = hostmetrics::readInRoot(paths, absolute, kMaxCgroupFileBytes);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

struct hostFiles {
  std::mutex mu;
  std::chrono::steady_clock::time_point readAt;
  bool valid = false;
  std::optional<std::string> procStat;
  std::optional<std::string> meminfo;

  void into(const hostmetrics::Paths& paths, cgroupFiles& f) {
    std::lock_guard<std::mutex> lock(mu);
    auto now = std::chrono::steady_clock::now();
    if (!valid || now - readAt >= kHostFilesReuse) {
      procStat = readOptional(paths, hostmetrics::Paths::inRootProc("stat"));
      meminfo = readOptional(paths, hostmetrics::Paths::inRootProc("meminfo"));
      readAt = now;
      valid = true;
    }
    f.procStat = procStat;
    f.meminfo = meminfo;
  }
};

Result<Stats> readCgroupStats(const hostmetrics::Paths& paths, long clockTicks, hostFiles& host,
                              int64_t pid, const std::string& id) {
  if (pid <= 0) return Error::New("no process ID");
  Result<std::string> procCgroup = hostmetrics::readInRoot(
      paths, hostmetrics::Paths::inRootProc(fmt::format("{}/cgroup", pid)), kMaxCgroupFileBytes);
  if (!procCgroup.ok()) return procCgroup.error();
  Result<std::vector<cgroupEntry>> entries = parseProcCgroup(*procCgroup);
  if (!entries.ok()) return Error::wrap(fmt::format("/proc/{}/cgroup", pid), entries.error());
  Result<cgroupLocation> loc = locateContainerCgroup(*entries, id);
  if (!loc.ok()) return loc.error();

  auto file = [&](const std::string& folder, const char* name) {
    return readOptional(paths, "/sys/fs/cgroup/" + folder + "/" + name);
  };
  cgroupFiles f;
  f.v2 = loc->v2;
  f.clockTicks = clockTicks;
  if (!f.v2) {
    f.cpuacctUsage = file(loc->cpu, "cpuacct.usage");
    f.cpuacctUsagePercpu = file(loc->cpu, "cpuacct.usage_percpu");
    f.memoryUsage = file(loc->memory, "memory.usage_in_bytes");
    f.memoryLimit = file(loc->memory, "memory.limit_in_bytes");
    if (!loc->blkio.empty()) {
      f.blkioServiceBytes = file(loc->blkio, "blkio.throttle.io_service_bytes_recursive");
    }
  } else {
    f.cpuStat = file(loc->cpu, "cpu.stat");
    f.memoryCurrent = file(loc->memory, "memory.current");
    f.memoryMax = file(loc->memory, "memory.max");
    f.ioStat = file(loc->blkio, "io.stat");
  }
  f.memoryStat = file(loc->memory, "memory.stat");
  host.into(paths, f);
  Time read = Time::nowUTC();
  Result<Stats> stats = statsFromCgroupFiles(f);
  if (!stats.ok()) return stats.error();
  stats->read = read;
  return stats;
}

}  // namespace

kernelStatsFunc cgroupStatsReader(std::string root) {
  long hz = ::sysconf(_SC_CLK_TCK);
  hostmetrics::Paths paths{std::move(root)};
  auto host = std::make_shared<hostFiles>();
  return [paths, hz, host](int64_t pid, const std::string& id) {
    return readCgroupStats(paths, hz > 0 ? hz : 100, *host, pid, id);
  };
}

}  // namespace movra::dockeragent
