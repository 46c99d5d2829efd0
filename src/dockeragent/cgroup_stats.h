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

#include "base/context.h"
#include "base/result.h"
#include "dockeragent/engine/engine_types.h"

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
  // v2: the folders from the process's own up to the container's, each of whose memory.max
  // caps the container (crun puts the limit on the leaf below Podman's scope).
  std::vector<std::string> limitFolders;
};

// True when a folder name is one the engines give the container `id` (64 hex digits): "<id>"
// (cgroupfs), "docker-<id>.scope", "libpod-<id>.scope", "libpod-<id>" (Podman's cgroupfs),
// "crio-<id>.scope", "crio-<id>", "cri-containerd-<id>.scope". Not "libpod-conmon-<id>.scope",
// the engine's monitor, nor any other name that merely holds the ID.
bool namesContainer(std::string_view folder, std::string_view id);

// The folders of the container `id` from its process's cgroup lines: the v1 controllers where
// the host has them (a hybrid host's v2 line holds no controllers), else the v2 line. Each is
// cut after its deepest folder that namesContainer (the process may sit in a leaf below it);
// with no such folder it is an error: a process ID seen from another PID namespace, or reused
// since the inspection, names some other cgroup, which must not be reported as the container's.
// A v2 path must be the host's (see hostCgroupPath).
Result<cgroupLocation> locateContainerCgroup(const std::vector<cgroupEntry>& entries,
                                             std::string_view id);

// A v2 path of /proc/<pid>/cgroup, which the kernel writes relative to the reader's cgroup
// namespace ("/../docker-<id>.scope" from inside a container's private namespace), as a path of
// the host's hierarchy: nsRoot is the reader's namespace root there ("" or "/" for the host's
// own namespace). An error when ".." climbs above the host's root or, with the host's own
// namespace, above it at all: the path is outside what the reader can see.
Result<std::string> hostCgroupPath(std::string_view nsRoot, std::string_view path);

// Why every container's kernel counters fail while the agent sits in a cgroup namespace of its
// own and cannot see the host's hierarchy; wrapped into each container's error.
const Error& errCgroupNamespaceHidden();

// The files of one container's cgroup and the host files the engine's figures need, as read;
// absent: the file could not be read.
struct cgroupFiles {
  bool v2 = false;
  // cgroup v1
  std::optional<std::string> cpuacctUsage;        // cpuacct.usage; else the sum of:
  std::optional<std::string> cpuacctUsagePercpu;  // cpuacct.usage_percpu
  std::optional<std::string> memoryUsage;         // memory.usage_in_bytes
  std::optional<std::string> memoryLimit;         // memory.limit_in_bytes
  std::optional<std::string> blkioServiceBytes;   // blkio.throttle.io_service_bytes_recursive
  // cgroup v2
  std::optional<std::string> cpuStat;        // cpu.stat
  std::optional<std::string> memoryCurrent;  // memory.current
  std::optional<std::string> memoryMax;      // memory.max
  // memory.max of the folders below the container's down to the process's, where readable
  std::vector<std::string> leafMemoryMax;
  std::optional<std::string> ioStat;  // io.stat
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

// The host's figures of the document, from /proc/stat and /proc/meminfo (absent: not readable),
// each with the error statsFromCgroupFiles gives for it: worked out once for all the containers
// that share one reading of the host's files.
struct cgroupHostCPU {
  uint64_t systemUsage = 0;  // nanoseconds
  uint32_t onlineCPUs = 0;
};
struct cgroupHostFigures {
  Result<cgroupHostCPU> cpu;
  Result<uint64_t> memTotal;
};
cgroupHostFigures hostFiguresFromFiles(const std::optional<std::string>& procStat,
                                       const std::optional<std::string>& meminfo,
                                       int64_t clockTicks);
// statsFromCgroupFiles with the host's figures worked out already (files' procStat, meminfo
// and clockTicks are not read).
Result<Stats> statsFromCgroupFiles(const cgroupFiles& files, const cgroupHostFigures& host);

// ---- the parsers, one per file format ----

// A file of one unsigned number (memory.current, cpuacct.usage, ...).
Result<uint64_t> parseCgroupUint(std::string_view text);
// memory.max / memory.limit_in_bytes: "max" is no limit (none).
Result<std::optional<uint64_t>> parseCgroupLimit(std::string_view text);
// Space-separated numbers (cpuacct.usage_percpu).
Result<std::vector<uint64_t>> parseCgroupUintList(std::string_view text);
// "key value" lines (memory.stat, cpu.stat).
Result<std::map<std::string, uint64_t>> parseCgroupFlatKeyed(std::string_view text);
// The same lines, each handed to fn as it is read (no map, no copy of the key); the error of
// parseCgroupFlatKeyed for the first bad line.
Error eachCgroupKeyed(std::string_view text,
                      const std::function<void(std::string_view, uint64_t)>& fn);
// v1 blkio "major:minor Op value" lines; the closing "Total value" line is left out.
Result<std::vector<BlkioStatEntry>> parseBlkioServiceBytes(std::string_view text);
// v2 io.stat "major:minor rbytes=N wbytes=N ..." lines: "read" and "write" entries per device.
Result<std::vector<BlkioStatEntry>> parseIoStat(std::string_view text);
// "MemTotal:  N kB" of /proc/meminfo, in bytes, read as the host source reads it
// (hostmetrics::parseMeminfo).
Result<uint64_t> parseMemTotal(std::string_view text);

// /proc/stat and /proc/meminfo are the host's, the same for every container: the kernel writes
// /proc/stat out afresh for each read (a line per CPU), which cost more than all of a container's
// own files. A pass's containers read within kHostFilesReuse of each other share one reading, so
// a container's system CPU counter may be that much older than its own counters; the engine too
// reads the host's counter at its own moment, apart from the container's.
inline constexpr std::chrono::milliseconds kHostFilesReuse{25};

// Podman before 5 reports a cgroup v2 container's memory as memory.stat "anon" alone (what
// `podman stats` shows), in a document whose memory_stats is {usage, limit} only; later Podman
// and Docker send memory.current with the memory.stat entries (used = current - inactive_file).
// True for a Podman engine of that version (ServerVersion "4.3.1"); an unreadable version
// counts as a current one.
bool podmanReportsAnonMemory(std::string_view runtime, std::string_view serverVersion);
// Turns a cgroup v2 statistics document of statsFromCgroupFiles into what such a Podman sends;
// a v1 document (no "anon" entry) is left alone.
void asAnonMemoryDocument(Stats& s);

// One container's statistics from the kernel's counters, or why they cannot be had. pid is the
// inspection's State.Pid. Called for several containers at once; gives up with the context's
// error once it is done (the container's limit covers these reads too).
using kernelStatsFunc =
    std::function<Result<Stats>(const Context& ctx, int64_t pid, const std::string& id)>;

// The Linux reader: files under root ("/" on the host; the host's root folder when the agent
// runs in a container), /proc/<pid>/cgroup, then the counter files under
// <root>/sys/fs/cgroup. Stats::read is the time of the read. Every file is opened without
// blocking and must be a regular file (a FIFO put in a counter's place must not stall a pass).
//
// ownCgroupMount is the agent's own cgroup v2 mount (its namespace's root): in a private
// cgroup namespace, the kernel writes other processes' paths relative to it, and the folder of
// the same inode in the host's tree (<root>/sys/fs/cgroup) places them in the host's hierarchy.
kernelStatsFunc cgroupStatsReader(std::string root, std::string ownCgroupMount = "/sys/fs/cgroup");

}  // namespace movra::dockeragent
