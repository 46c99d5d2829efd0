// Swarm collection internals: mapping the engine's service and task documents onto report
// records, the container index that links tasks to this cycle's containers, and the fixed
// order of both lists. Pure functions; the Agent's swarm operations (agent.h) use them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agents/docker/report.h"
#include "dockeragent/agent.h"
#include "dockeragent/engine/engine_types.h"

namespace movra::dockeragent {

// "global", "replicated-job", "global-job", "replicated" (tested in this order), else "".
std::string serviceMode(const ServiceModeSpec& mode);

// Every pair of source; empty (left out of the report) when the source is empty.
agents::docker::LabelTable copyStringMap(const StringMap& source);

agents::docker::Service mapSwarmService(const SwarmService& service);

// service: the task's service from the same service list, or nullptr. index links the task to
// its container by the full or the 12-character ID.
agents::docker::Task mapSwarmTask(const SwarmTask& task, const SwarmService* service,
                                  const containerIndex& index);

// Every container under its full ID and, for IDs of 12 or more characters, its first 12; a
// later container with the same key wins. Empty for no containers.
containerIndex buildContainerIndex(const std::vector<agents::docker::Container>& containers);

// The container filed under id, else (for ids longer than 12 characters) under its first 12;
// nullptr when not found. The pointer lives as long as the index is left unchanged.
const agents::docker::Container* lookupContainer(const containerIndex& index, std::string_view id);

// Tasks by ServiceName, Slot (signed), ID; services by Name, ID. Texts compare byte by byte.
void sortSwarmTasks(std::vector<agents::docker::Task>& tasks);
void sortSwarmServices(std::vector<agents::docker::Service>& services);

// The scope a configured one ("auto", "cluster", "node") means on this engine: "auto" is
// "cluster" on a manager; anything unknown is "node".
std::string resolveSwarmScope(const std::string& configured, const Info& info);

// The warn message of a failed manager path.
inline constexpr std::string_view kSwarmFallbackMessage =
    "Failed to collect swarm data from manager; falling back to local inference";

}  // namespace movra::dockeragent
