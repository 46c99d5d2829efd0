// A container's statistics from its cgroup's own counter files, in the engine's statistics
// document (Stats), so that everything after it (CPU methods, memory rule, block I/O) is the
// same whichever source filled it. The engine reads these very files; reading them here spares
// the engine a statistics round trip per container and pass.
//
// Pure parsing and assembly here (fixture text in, documents out); the file reads are in
// cgroup_stats_linux.cc.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dockeragent/engine_types.h"

namespace movra::dockeragent {

// Where a container's statistics come from (-docker-stats-source).
enum class statsSource {
  kAuto,    // the kernel's counters where they can be read, the engine otherwise
  kCgroup,  // the kernel's counters; the engine only when they cannot be read (logged at warn)
  kEngine,  // always the engine
};

// "auto" (also empty), "cgroup" or "engine", any case, trimmed. Error: unsupported stats source
// "<value>": must be auto, cgroup, or engine.
Result<statsSource> parseStatsSource(std::string_view value);

// Kernel counters are only this host's: an engine reached over TCP (or anything but a Unix
// socket) may be another machine.
bool isLocalEngine(std::string_view daemonHost);

// One line of /proc/<pid>/cgroup: "hierarchy-ID:controller,list:/path".
struct cgroupEntry {
  std::string hierarchy;
  std::vector<std::string> controllers;  // empty for the cgroup v2 line
  std::string path;
};
Result<std::vector<cgroupEntry>> parseProcCgroup(std::string_view text);

// A container's counter folders, relative to the cgroup mount base (normally /sys/fs/cgroup).
struct cgroupLocation {
  bool v2 = false;
  std::string cpu;     // v1: the cpuacct hierarchy's folder; v2: the unified folder
  std::string memory;  // v1: the memory hierarchy's folder; v2: the unified folder
  std::string blkio;   // v1: the blkio hierarchy's folder (empty when absent); v2: unified
};

// The folders of the container `id` from its process's cgroup lines: the v1 controllers where
// the host has them (a hybrid host's v2 line holds no controllers), else the v2 line. Each is
// cut after its deepest folder whose name holds the container ID (cgroupfs ".../<id>", systemd
// "docker-<id>.scope", Podman "libpod-<id>", also when the process sits in a leaf below it);
// with no such folder it is an error: a process ID seen from another PID namespace, or reused
// since the inspection, names some other cgroup, which must not be reported as the container's.
Result<cgroupLocation> locateContainerCgroup(const std::vector<cgroupEntry>& entries,
                                             std::string_view id);

// The files of one container's cgroup and the host files the engine's figures need, as read;
// absent: the file could not be read.
struct cgroupFiles {
  bool v2 = false;
  // cgroup v1
  std::optional<std::string> cpuacctUsage;        // cpuacct.usage
  std::optional<std::string> cpuacctUsagePercpu;  // cpuacct.usage_percpu
  std::optional<std::string> memoryUsage;         // memory.usage_in_bytes
  std::optional<std::string> memoryLimit;         // memory.limit_in_bytes
  std::optional<std::string> blkioServiceBytes;   // blkio.throttle.io_service_bytes_recursive
  // cgroup v2
  std::optional<std::string> cpuStat;        // cpu.stat
  std::optional<std::string> memoryCurrent;  // memory.current
  std::optional<std::string> memoryMax;      // memory.max
  std::optional<std::string> ioStat;         // io.stat
  // both
  std::optional<std::string> memoryStat;  // memory.stat
  // the host
  std::optional<std::string> procStat;  // /proc/stat
  std::optional<std::string> meminfo;   // /proc/meminfo
  int64_t clockTicks = 100;             // USER_HZ, the unit of /proc/stat
};

// The statistics document the engine would send for these files: CPU total (and per-CPU on
// v1), the host's CPU counter as the engine computes it (the first seven fields of /proc/stat's
// "cpu" line, in nanoseconds), online CPUs (the "cpuN" lines), memory usage, limit (no larger
// than the host's memory, as the engine reports an unlimited container), the memory.stat
// entries the engine passes on, and block I/O service bytes per device and operation. `read`
// and the previous sample are left for the caller (one-shot: no previous sample). Error when a
// file the figures need is absent or malformed; block I/O files are optional.
Result<Stats> statsFromCgroupFiles(const cgroupFiles& files);

// ---- the parsers, one per file format ----

// A file of one unsigned number (memory.current, cpuacct.usage, ...).
Result<uint64_t> parseCgroupUint(std::string_view text);
// memory.max / memory.limit_in_bytes: "max" is no limit (none).
Result<std::optional<uint64_t>> parseCgroupLimit(std::string_view text);
// Space-separated numbers (cpuacct.usage_percpu).
Result<std::vector<uint64_t>> parseCgroupUintList(std::string_view text);
// "key value" lines (memory.stat, cpu.stat).
Result<std::map<std::string, uint64_t>> parseCgroupFlatKeyed(std::string_view text);
// v1 blkio "major:minor Op value" lines; the closing "Total value" line is left out.
Result<std::vector<BlkioStatEntry>> parseBlkioServiceBytes(std::string_view text);
// v2 io.stat "major:minor rbytes=N wbytes=N ..." lines: "read" and "write" entries per device.
Result<std::vector<BlkioStatEntry>> parseIoStat(std::string_view text);
// "MemTotal:  N kB" of /proc/meminfo, in bytes.
Result<uint64_t> parseMemTotal(std::string_view text);

// /proc/stat and /proc/meminfo are the host's, the same for every container: the kernel writes
// /proc/stat out afresh for each read (a line per CPU), which cost more than all of a container's
// own files. A pass's containers read within kHostFilesReuse of each other share one reading, so
// a container's system CPU counter may be that much older than its own counters; the engine too
// reads the host's counter at its own moment, apart from the container's.
inline constexpr std::chrono::milliseconds kHostFilesReuse{25};

// One container's statistics from the kernel's counters, or why they cannot be had. pid is the
// inspection's State.Pid. Called for several containers at once.
using kernelStatsFunc = std::function<Result<Stats>(int64_t pid, const std::string& id)>;

// The Linux reader: files under root ("/" on the host; the host's root folder when the agent
// runs in a container), /proc/<pid>/cgroup, then the counter files under
// <root>/sys/fs/cgroup. Stats::read is the time of the read.
kernelStatsFunc cgroupStatsReader(std::string root);

}  // namespace movra::dockeragent
