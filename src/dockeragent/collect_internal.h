// Container collection: helpers of Agent::collectContainers / collectContainer (collect.cc).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/docker/report.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "dockeragent/cgroup_stats.h"
#include "dockeragent/engine/engine_types.h"

namespace movra::dockeragent {

class Agent;
class EngineClient;

// Bound on one container's engine calls (inspection and statistics together).
inline constexpr std::chrono::seconds kContainerCollectTimeout{15};
// Engine requests in flight during a pass when no concurrency is configured.
inline constexpr int64_t kDefaultCollectConcurrency = 128;

// The container name: the first name without its one leading "/"; "" for no names.
std::string trimLeadingSlash(const std::vector<std::string>& names);

// The container's names for a log line: all of them joined by ",", cut like any peer text
// (clipText), since an engine may hand over a name of any length.
std::string loggedNames(const ContainerSummary& entry);

// An engine time text; the zero Time when empty, the zero text or unreadable.
Time parseTime(std::string_view value);

// Podman pod, compose and auto-update labels; none when no deciding label is set.
std::optional<agents::docker::PodmanContainer> extractPodmanMetadata(const StringMap& labels);

// A list entry's Created as the report's point in time, in the local zone; the zero Time (and
// a text in omitted) when it lies outside the years a report can carry.
Time createdAt(int64_t created, std::vector<std::string>& omitted);

// What the engine said about one container: its inspection and, when it was running or paused,
// one statistics document. err is set (and the rest unusable) when a call failed.
struct containerFetch {
  Error err;
  ContainerInspect inspect;
  std::optional<Stats> stats;
  Error kernelErr;          // why the kernel's counters were tried but the engine's statistics used
  bool fromKernel = false;  // stats were read from the kernel's counters
};

// The engine calls of one container, under their own limit derived from ctx. With `kernel`,
// the statistics come from the kernel's counters, and from the engine only when those cannot
// be read. Safe to run for several containers at once (EngineClient is thread-safe); touches no
// Agent state.
containerFetch fetchContainer(const Context& ctx, const EngineClient& engine, const std::string& id,
                              bool withSizes,
                              std::chrono::nanoseconds limit = kContainerCollectTimeout,
                              const kernelStatsFunc& kernel = {});

// True when the fetch still lacks the engine's statistics: the inspection succeeded, the
// container runs or is paused, and the kernel's counters were not had.
bool needsStats(const containerFetch& f);

// Workers of a pass's inspections (and kernel counter reads), at most.
inline constexpr size_t kInspectionWorkers = 8;

// fetchContainer for every entry, at most `concurrency` requests at once (1: one after
// another): the inspections on at most kInspectionWorkers threads first, then the engine's
// statistics where still needed, a container's inspection and statistics together under one
// limit. Results in entry order.
std::vector<containerFetch> fetchContainers(
    const Context& ctx, const EngineClient& engine,
    const std::vector<const ContainerSummary*>& entries, bool withSizes, size_t concurrency,
    const kernelStatsFunc& kernel = {}, std::chrono::nanoseconds limit = kContainerCollectTimeout);

// The record of one container from what was fetched for it, in the order a pass needs: the CPU
// sample (calculateContainerCPUPercent) is written or deleted here, and the disk-metrics debug
// line logged. Runs on the pass's task.
agents::docker::Container buildContainerRecord(Agent& agent, const ContainerSummary& entry,
                                               const containerFetch& fetch);

}  // namespace movra::dockeragent
