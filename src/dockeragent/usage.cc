/*
 * Turns an engine statistics document into CPU, memory and block I/O figures. Memory and block I/O
 * need one document only. CPU use is a rate and needs two samples: the pair inside the document is
 * tried first, and when that gives nothing, cpuSampleTable compares the document with the one it
 * stored for the same container. Agent supplies the runtime name and host CPU count for that step,
 * and prunes samples of containers that are no longer active. Percentages count 100 as one fully
 * busy CPU, so they may exceed 100.
 */
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "dockeragent/agent.h"
#include "dockeragent/usage_internal.h"

namespace movra::dockeragent {
namespace {

constexpr double kNanosPerSecond = 1e9;
constexpr int64_t kFailuresBeforeWarning = 10;

// a - b, or a itself when the counter went down (it started again, e.g. after a restart).
uint64_t counterDelta(uint64_t current, uint64_t previous) {
  // Both values are unsigned, so subtracting after a restart would wrap to a huge number. From
  // 50000 down to 2000 the result is 2000.
  return current >= previous ? current - previous : current;
}

// Saturates instead of wrapping, and maps negative counts to 0, which callers treat as "unknown".
uint32_t clampCPUs(int64_t n) {
  if (n <= 0) return 0;
  if (n > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(n);
}

}  // namespace

double safeFloat(double val) {
  if (std::isnan(val)) return 0;
  if (val > std::numeric_limits<double>::max() || val < -std::numeric_limits<double>::max()) {
    return 0;
  }
  return val;
}

std::string_view shortContainerID(std::string_view id) { return id.substr(0, 12); }

double calculateCPUPercent(const Stats& stats, int64_t hostCPUs) {
  const CPUStats& cur = stats.cpu_stats;
  const CPUStats& pre = stats.precpu_stats;
  // Both counters must be 0 for the previous sample to count as absent. A zero usage beside a
  // non-zero system counter is still a usable baseline.
  if (pre.cpu_usage.total_usage == 0 && pre.system_cpu_usage == 0) return 0;
  // Besides rejecting idle or restarted counters, this keeps the unsigned subtractions below from
  // wrapping and the divisor above 0.
  if (cur.cpu_usage.total_usage <= pre.cpu_usage.total_usage ||
      cur.system_cpu_usage <= pre.system_cpu_usage) {
    return 0;
  }
  double totalDelta = static_cast<double>(cur.cpu_usage.total_usage - pre.cpu_usage.total_usage);
  double systemDelta = static_cast<double>(cur.system_cpu_usage - pre.system_cpu_usage);
  uint32_t cpus = cur.online_cpus;
  // The CPU count comes from the first source that has one: online_cpus, the length of the per-CPU
  // list, then the host's count. Usage 100 to 300 over system 1000 to 2000 on 2 CPUs gives 200 /
  // 1000 * 2 * 100 = 40.
  if (cpus == 0) cpus = clampCPUs(static_cast<int64_t>(cur.cpu_usage.percpu_usage.size()));
  if (cpus == 0) cpus = clampCPUs(hostCPUs);
  if (cpus == 0) return 0;
  return safeFloat(totalDelta / systemDelta * cpus * 100);
}

memoryUsage calculateMemoryUsage(const Stats& stats) {
  const MemoryStats& m = stats.memory_stats;
  // Counters above the signed range are no real memory size; they saturate.
  auto toSigned = [](uint64_t v) {
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v);
  };
  memoryUsage out;
  int64_t raw = toSigned(m.usage);
  out.usage = raw;
  // What the engine's own CLI leaves out of used memory: the page cache on cgroup v1, whose
  // counters have "cache"; on cgroup v2 (no "cache") the inactive file pages.
  auto reclaimable = m.stats.find("cache");
  if (reclaimable == m.stats.end()) reclaimable = m.stats.find("inactive_file");
  if (reclaimable != m.stats.end()) {
    out.usage = raw - toSigned(reclaimable->second);  // both non-negative: cannot overflow
    // With usage 1000 and cache 1500 the difference is -500, so the full 1000 is reported instead.
    if (out.usage < 0) out.usage = raw;
  }
  out.limit = toSigned(m.limit);
  out.percent =
      out.limit > 0
          ? safeFloat(static_cast<double>(out.usage) / static_cast<double>(out.limit) * 100)
          : 0;
  return out;
}

std::optional<agents::docker::ContainerBlockIO> summarizeBlockIO(const Stats& stats) {
  agents::docker::ContainerBlockIO io;
  for (const BlkioStatEntry& e : stats.blkio_stats.io_service_bytes_recursive) {
    // Lower-casing puts "Read" and "read" into one sum. Other operations, such as "Total", are
    // skipped because they would count the same bytes again.
    std::string op = toLower(e.op);
    if (op == "read") {
      io.ReadBytes += e.value;
    } else if (op == "write") {
      io.WriteBytes += e.value;
    }
  }
  if (io.ReadBytes == 0 && io.WriteBytes == 0) return std::nullopt;
  return io;
}

// Tries three methods in turn: the document's own pair of samples, the system counter's delta
// since the stored sample, and elapsed time between the two read times. Whichever path is taken,
// the current sample ends up stored under the full ID; the short one is for logs only.
double cpuSampleTable::percent(const std::string& id, const Stats& stats,
                               const cpuSampleContext& pass) {
  const bool podman = pass.runtime == kRuntimePodman;
  const cpuSample current{stats.cpu_stats.cpu_usage.total_usage, stats.cpu_stats.system_cpu_usage,
                          stats.cpu_stats.online_cpus, stats.read};
  const std::string_view cid = shortContainerID(id);

  double percent = calculateCPUPercent(stats, pass.hostCPUs);
  if (percent > 0) {
    // Stored on this path too, so that a later document without a previous sample is measured
    // against the latest reading and not an older one.
    prevContainerCPU_[id] = current;
    logger_.debug()
        .str("container_id", cid)
        .f64("cpu_percent", percent)
        .msg("CPU calculated from PreCPUStats");
    return percent;
  }

  // Only Docker's own documents are expected to carry the previous sample: kernel counters and
  // Podman's one-shot documents never do, and that is no fault worth a warning.
  if (pass.engineSample && !podman && ++preCPUStatsFailures_ == kFailuresBeforeWarning) {
    // The equality test makes this warning appear once per table, since the counter keeps rising
    // past the threshold. Conditions to its left stop calls that are exempt from being counted.
    logger_.warn()
        .str("runtime", pass.runtime)
        .msg(
            "PreCPUStats consistently unavailable from Docker API - using manual CPU tracking "
            "(this is normal for one-shot stats)");
  }

  auto it = prevContainerCPU_.find(id);
  if (it == prevContainerCPU_.end()) {
    prevContainerCPU_.emplace(id, current);
    logger_.debug()
        .str("container_id", cid)
        .u64("total_usage", current.totalUsage)
        .u64("system_usage", current.systemUsage)
        .msg("First CPU sample collected, no previous data for delta calculation");
    return 0;
  }
  // Copied before the entry is overwritten; a reference would make both samples the same and every
  // delta 0.
  const cpuSample previous = it->second;
  it->second = current;

  double totalDelta = static_cast<double>(counterDelta(current.totalUsage, previous.totalUsage));
  // A container that used no CPU time since the last sample is idle, which is a valid 0 and not a
  // failed calculation, so nothing is logged.
  if (totalDelta <= 0) return 0;

  uint32_t cpus = current.onlineCPUs;
  if (cpus == 0) cpus = previous.onlineCPUs;
  if (cpus == 0) cpus = clampCPUs(pass.hostCPUs);
  if (cpus == 0) return 0;

  double systemDelta = static_cast<double>(counterDelta(current.systemUsage, previous.systemUsage));
  // Podman's system counter advances by the host's busy time only, so the ratio to it
  // overstates a container on a mostly idle host many times over: only elapsed time is sound.
  if (!podman && systemDelta > 0) {
    // The system counter covers all CPUs together, hence the factor cpus: 200 / 1000 * 3 * 100 =
    // 60.
    percent = safeFloat(totalDelta / systemDelta * cpus * 100);
    logger_.debug()
        .str("container_id", cid)
        .f64("cpu_percent", percent)
        .f64("total_delta", totalDelta)
        .f64("system_delta", systemDelta)
        .u64("online_cpus", cpus)
        .msg("CPU calculated from system delta");
    return percent;
  }

  const bool prevReadZero = previous.read.isZero();
  const bool currentReadZero = current.read.isZero();
  if (!prevReadZero && !currentReadZero) {
    int64_t ns = current.read.nanosSince(previous.read);
    // Whole seconds and the remainder are converted separately, which keeps the nanoseconds exact
    // for long gaps. 2500000000 ns becomes 2 + 0.5.
    double elapsed = static_cast<double>(ns / 1'000'000'000) +
                     static_cast<double>(ns % 1'000'000'000) / kNanosPerSecond;
    // Equal or backward read times give no usable divisor and fall through to the failure line.
    if (elapsed > 0) {
      // CPU time over wall time: 100 is one CPU fully busy, as for the other methods.
      percent = safeFloat(totalDelta / (elapsed * kNanosPerSecond) * 100);
      logger_.debug()
          .str("container_id", cid)
          .f64("cpu_percent", percent)
          .f64("total_delta", totalDelta)
          .f64("elapsed_seconds", elapsed)
          .u64("online_cpus", cpus)
          .msg("CPU calculated from time-based delta");
      return percent;
    }
  }

  logger_.debug()
      .str("container_id", cid)
      .f64("total_delta", totalDelta)
      .f64("system_delta", systemDelta)
      .boolean("prev_read_zero", prevReadZero)
      .boolean("current_read_zero", currentReadZero)
      .msg("CPU calculation failed: no valid delta method available");
  return 0;
}

void cpuSampleTable::forget(const std::string& id) { prevContainerCPU_.erase(id); }

void cpuSampleTable::prune(const std::set<std::string>& active) {
  if (prevContainerCPU_.empty()) return;
  for (auto it = prevContainerCPU_.begin(); it != prevContainerCPU_.end();) {
    // erase() returns the following iterator, so the loop never advances from an erased entry. An
    // empty active set drops every sample.
    it = active.count(it->first) != 0 ? std::next(it) : prevContainerCPU_.erase(it);
  }
}

std::optional<cpuSample> cpuSampleTable::sample(const std::string& id) const {
  auto it = prevContainerCPU_.find(id);
  if (it == prevContainerCPU_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> cpuSampleTable::ids() const {
  std::vector<std::string> out;
  for (const auto& [id, s] : prevContainerCPU_) out.push_back(id);
  return out;
}

void cpuSampleTable::remember(const std::string& id, const cpuSample& sample) {
  prevContainerCPU_[id] = sample;
}

double Agent::calculateContainerCPUPercent(const std::string& id, const Stats& stats,
                                           bool engineSample) {
  return cpuSamples_.percent(id, stats, {runtime_, identity_.cpuCount(), engineSample});
}

void Agent::pruneStaleCPUSamples(const std::set<std::string>& active) { cpuSamples_.prune(active); }

}  // namespace movra::dockeragent
