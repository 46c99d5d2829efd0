// Swarm tasks and services inferred from the labels that the engine puts on the containers of
// swarm tasks: what a worker (or a manager whose own lists failed) can still say about the swarm.
//
// Pure functions over the cycle's records; they never talk to the engine and never fail. An
// empty result list stands for "nothing to work from" as well as "nothing found": the swarm
// collection treats both alike. Neither orders its output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/docker/report.h"
#include "dockeragent/engine/engine_types.h"

namespace movra::dockeragent {

// Container labels that the engine sets on a swarm task's container.
inline constexpr std::string_view kLabelServiceID = "com.docker.swarm.service.id";
inline constexpr std::string_view kLabelServiceName = "com.docker.swarm.service.name";
inline constexpr std::string_view kLabelTaskID = "com.docker.swarm.task.id";
inline constexpr std::string_view kLabelNodeID = "com.docker.swarm.node.id";
inline constexpr std::string_view kLabelNodeName = "com.docker.swarm.node.name";
inline constexpr std::string_view kLabelDesiredState = "com.docker.swarm.task.desired-state";
inline constexpr std::string_view kLabelSlot = "com.docker.swarm.task.slot";
inline constexpr std::string_view kLabelTaskMessage = "com.docker.swarm.task.message";
inline constexpr std::string_view kLabelTaskError = "com.docker.swarm.task.error";
inline constexpr std::string_view kLabelStackNamespace = "com.docker.stack.namespace";

// True for "complete", "completed", "failed", "rejected" and "shutdown", in any letter case.
bool isTaskCompletedState(std::string_view state);

// One task per container that carries a service ID or service name label, in container order.
// Of info only Swarm.NodeID is read (the node of tasks whose label does not name one).
std::vector<agents::docker::Task> deriveSwarmTasksFromContainers(
    const std::vector<agents::docker::Container>& containers, const Info& info);

// One inferred service while tasks are grouped.
struct aggregate {
  agents::docker::Service service;
  int64_t total = 0;
  int64_t running = 0;
  int64_t completed = 0;
};

// Services grouped from tasks (by service ID, or name when the ID is empty) with their counts;
// image and stack come from the services' containers. Empty when there are no tasks.
std::vector<agents::docker::Service> deriveSwarmServicesFromData(
    const std::vector<agents::docker::Task>& tasks,
    const std::vector<agents::docker::Container>& containers);

// The slot label: an optionally signed decimal integer; 0 for anything else.
int64_t parseSlotLabel(std::string_view text);

}  // namespace movra::dockeragent
