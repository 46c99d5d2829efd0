/*
 * Builds the Swarm part of a report: a record of the node's membership, plus service and task
 * lists when these are enabled. On a manager the lists come from the engine's API and are mapped
 * to report types; on a worker, or when the manager's answer fails or is empty, they are derived
 * from the local containers. An index of those containers lets mapped tasks pick up container
 * names, full IDs and missing times. Both lists are sorted at the end, whichever source filled
 * them.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "base/time.h"
#include "dockeragent/collect_internal.h"
#include "dockeragent/engine/engine_client.h"
#include "dockeragent/swarm_infer_internal.h"
#include "dockeragent/swarm_internal.h"

namespace movra::dockeragent {

using agents::docker::Container;
using agents::docker::LabelTable;
using agents::docker::Service;
using agents::docker::ServicePort;
using agents::docker::ServiceUpdate;
using agents::docker::SwarmInfo;
using agents::docker::Task;

namespace {

// Used both for the index's short keys and for cutting an ID at lookup; the two must agree or
// short IDs stop matching.
constexpr size_t kShortIDLength = 12;

std::optional<Time> engineTimeUnlessZero(std::string_view text) {
  Time t = parseTime(text);
  if (t.isZero()) return std::nullopt;
  return t;
}

// The engine's counts are unsigned 64-bit; the report's are signed.
int64_t countToInt(uint64_t n) {
  // Clamps before the cast: 18446744073709551615 becomes 9223372036854775807, where a bare cast
  // would give -1.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(std::min(n, kMax));
}

}  // namespace

// The mode is told by which member is set, not by a name; with none set the result is empty.
std::string serviceMode(const ServiceModeSpec& mode) {
  if (mode.Global) return "global";
  if (mode.ReplicatedJob) return "replicated-job";
  if (mode.GlobalJob) return "global-job";
  if (mode.Replicated) return "replicated";
  return "";
}

LabelTable copyStringMap(const StringMap& source) {
  return LabelTable(source.begin(), source.end());
}

Service mapSwarmService(const SwarmService& in) {
  Service s;
  s.ID = in.ID;
  s.Name = in.Spec.Name;
  if (auto it = in.Spec.Labels.find(std::string(kLabelStackNamespace));
      it != in.Spec.Labels.end()) {
    s.Stack = it->second;
  }
  if (in.Spec.TaskTemplate.ContainerSpec) s.Image = in.Spec.TaskTemplate.ContainerSpec->Image;
  s.Mode = serviceMode(in.Spec.Mode);
  // Without a status from the engine the three counts keep their defaults.
  if (in.ServiceStatus) {
    s.DesiredTasks = countToInt(in.ServiceStatus->DesiredTasks);
    s.RunningTasks = countToInt(in.ServiceStatus->RunningTasks);
    s.CompletedTasks = countToInt(in.ServiceStatus->CompletedTasks);
  }
  s.Labels = copyStringMap(in.Spec.Labels);
  s.EndpointPorts.reserve(in.Endpoint.Ports.size());
  for (const ServiceEndpointPort& p : in.Endpoint.Ports) {
    s.EndpointPorts.push_back(
        ServicePort{p.Name, p.Protocol, p.TargetPort, p.PublishedPort, p.PublishMode});
  }
  if (in.UpdateStatus) {
    ServiceUpdate u;
    u.State = in.UpdateStatus->State;
    u.Message = in.UpdateStatus->Message;
    u.CompletedAt = engineTimeUnlessZero(in.UpdateStatus->CompletedAt);
    s.UpdateStatus = std::move(u);
  }
  s.CreatedAt = engineTimeUnlessZero(in.CreatedAt);
  s.UpdatedAt = engineTimeUnlessZero(in.UpdatedAt);
  return s;
}

// service may be null, which leaves ServiceName empty. Times come from the task's own status
// first, and the container only fills those still missing.
Task mapSwarmTask(const SwarmTask& in, const SwarmService* service, const containerIndex& index) {
  Task t;
  t.ID = in.ID;
  t.ServiceID = in.ServiceID;
  t.Slot = in.Slot;
  t.NodeID = in.NodeID;
  t.DesiredState = in.DesiredState;
  t.CurrentState = in.Status.State;
  t.Error = in.Status.Err;
  t.Message = in.Status.Message;
  t.CreatedAt = parseTime(in.CreatedAt);  // the zero point stays and is written
  if (service) t.ServiceName = service->Spec.Name;
  t.UpdatedAt = engineTimeUnlessZero(in.UpdatedAt);

  // The engine gives one timestamp, that of the current state, so the state decides which field it
  // fills. A task that is neither running nor completed gets neither time from it.
  if (std::optional<Time> stamp = engineTimeUnlessZero(in.Status.Timestamp)) {
    if (in.Status.State == "running") {
      t.StartedAt = stamp;
    } else if (isTaskCompletedState(in.Status.State)) {
      t.CompletedAt = stamp;
    }
  }

  if (in.Status.ContainerStatus && !in.Status.ContainerStatus->ContainerID.empty()) {
    t.ContainerID = in.Status.ContainerStatus->ContainerID;
    if (const Container* c = lookupContainer(index, t.ContainerID)) {
      t.ContainerID = c->ID;  // the full ID, also when the task gave the short one
      t.ContainerName = c->Name;
      // For a completed task the stamp above filled only CompletedAt, so its start comes from the
      // container here.
      if (!t.StartedAt && c->StartedAt) t.StartedAt = c->StartedAt;
      if (!t.CompletedAt && c->FinishedAt) t.CompletedAt = c->FinishedAt;
    }
  }
  return t;
}

// Files each container under its full ID and its first 12 characters, hence room for twice the
// count. If two share a key, the later one replaces the earlier.
containerIndex buildContainerIndex(const std::vector<Container>& containers) {
  containerIndex index;
  if (containers.empty()) return index;
  index.reserve(containers.size() * 2);
  for (const Container& c : containers) {
    index.insert_or_assign(c.ID, c);
    if (c.ID.size() >= kShortIDLength) index.insert_or_assign(c.ID.substr(0, kShortIDLength), c);
  }
  return index;
}

// Tries the ID as given, then its first 12 characters if it is longer. The pointer refers into the
// index and is good only while the index lives unchanged.
const Container* lookupContainer(const containerIndex& index, std::string_view id) {
  if (index.empty()) return nullptr;
  if (auto it = index.find(std::string(id)); it != index.end()) return &it->second;
  if (id.size() > kShortIDLength) {
    if (auto it = index.find(std::string(id.substr(0, kShortIDLength))); it != index.end()) {
      return &it->second;
    }
  }
  return nullptr;
}

// The ID comes last to settle ties, since std::sort does not keep the order of equal elements.
void sortSwarmTasks(std::vector<Task>& tasks) {
  std::sort(tasks.begin(), tasks.end(), [](const Task& a, const Task& b) {
    return std::tie(a.ServiceName, a.Slot, a.ID) < std::tie(b.ServiceName, b.Slot, b.ID);
  });
}

void sortSwarmServices(std::vector<Service>& services) {
  std::sort(services.begin(), services.end(), [](const Service& a, const Service& b) {
    return std::tie(a.Name, a.ID) < std::tie(b.Name, b.ID);
  });
}

// Only "auto" looks at the node's role. "cluster" is kept even on a worker, and any other value
// means "node".
std::string resolveSwarmScope(const std::string& configured, const Info& info) {
  if (configured == "auto") return info.Swarm.ControlAvailable ? "cluster" : "node";
  if (configured == "cluster") return "cluster";
  return "node";
}

std::string Agent::resolvedSwarmScope(const Info& info) const {
  return resolveSwarmScope(cfg_.SwarmScope, info);
}

// An error from either engine call fails the whole result, so services already mapped are dropped
// when the task list cannot be read.
Result<swarmLists> Agent::collectSwarmDataFromManager(const Context& ctx, const Info& info,
                                                      const std::string& scope,
                                                      const containerIndex& index,
                                                      bool includeServices, bool includeTasks) {
  // Fetched even when only tasks are wanted, because tasks carry just a service ID and take their
  // service name from this list.
  Result<std::vector<SwarmService>> engineServices =
      withEngineLimit(ctx, [&](const Context& c) { return docker_->serviceList(c); });
  if (!engineServices.ok()) return engineServices.error();

  // Keys and pointers refer into engineServices, which must stay unchanged while this map is in
  // use.
  std::unordered_map<std::string_view, const SwarmService*> serviceByID;
  serviceByID.reserve(engineServices->size());
  for (const SwarmService& s : *engineServices) serviceByID.emplace(s.ID, &s);

  swarmLists out;
  if (includeServices) {
    out.services.reserve(engineServices->size());
    for (const SwarmService& s : *engineServices) out.services.push_back(mapSwarmService(s));
  }
  // The node-scope trimming further down works from the tasks, so without them the services are
  // returned untrimmed.
  if (!includeTasks) return out;

  std::string nodeFilter;
  if (scope != "cluster") nodeFilter = info.Swarm.NodeID;
  Result<std::vector<SwarmTask>> engineTasks =
      withEngineLimit(ctx, [&](const Context& c) { return docker_->taskList(c, nodeFilter); });
  if (!engineTasks.ok()) return engineTasks.error();

  out.tasks.reserve(engineTasks->size());
  for (const SwarmTask& t : *engineTasks) {
    auto it = serviceByID.find(t.ServiceID);
    out.tasks.push_back(mapSwarmTask(t, it == serviceByID.end() ? nullptr : it->second, index));
  }

  // In node scope only the services that run a task here are reported; a node without any
  // task that names a service still reports them all.
  if (scope == "node" && includeServices && !out.services.empty()) {
    // With services A, B and C and tasks here for A and C, B is removed. The views point into
    // out.tasks, which is not altered meanwhile.
    std::set<std::string_view> here;
    for (const Task& t : out.tasks) {
      if (!t.ServiceID.empty()) here.insert(t.ServiceID);
    }
    if (!here.empty()) {
      std::erase_if(out.services, [&](const Service& s) { return !here.count(s.ID); });
    }
  }
  return out;
}

// Returns no swarm record at all when the engine is unsupported or reports no node ID, state or
// error. A failed manager query is logged and does not fail the collection.
SwarmData Agent::collectSwarmData(const Context& ctx, const Info& info,
                                  const std::optional<std::vector<Container>>& containers) {
  SwarmData out;
  if (!supportsSwarm()) return out;
  const SwarmNodeInfo& sw = info.Swarm;
  std::string swarmError = trimSpace(sw.Error);
  // An error text alone is enough to go on, so that it reaches the report in the record.
  if (sw.NodeID.empty() && sw.LocalNodeState.empty() && swarmError.empty()) return out;

  std::string scope = resolvedSwarmScope(info);
  SwarmInfo record;
  record.NodeID = sw.NodeID;
  record.NodeRole = sw.ControlAvailable ? "manager" : "worker";
  record.LocalState = sw.LocalNodeState;
  record.ControlAvailable = sw.ControlAvailable;
  if (sw.Cluster) {
    record.ClusterID = sw.Cluster->ID;
    record.ClusterName = sw.Cluster->Spec.Name;
  }
  record.Scope = scope;
  record.Error = std::move(swarmError);

  const bool includeServices = cfg_.IncludeServices;
  const bool includeTasks = cfg_.IncludeTasks;
  // A node that is not active still reports its record, but no services or tasks.
  if (sw.LocalNodeState != "active") {
    out.swarm = std::move(record);
    return out;
  }

  // Static, so that the reference below can bind to an empty list without copying containers when
  // some are given.
  static const std::vector<Container> kNoContainers;
  const std::vector<Container>& local = containers ? *containers : kNoContainers;
  containerIndex index = buildContainerIndex(local);

  // Only a manager can answer service and task queries; a worker goes straight to the derivation
  // below.
  if (sw.ControlAvailable && (includeServices || includeTasks)) {
    Result<swarmLists> lists =
        collectSwarmDataFromManager(ctx, info, scope, index, includeServices, includeTasks);
    if (!lists.ok()) {
      logger_.warn().err(lists.error()).msg(kSwarmFallbackMessage);
    } else {
      if (includeServices) out.services = std::move(lists->services);
      if (includeTasks) out.tasks = std::move(lists->tasks);
    }
  }

  // Tasks are derived before services because the service derivation reads out.tasks. Local
  // containers show only this node, so a derived list turns the scope to "node" even if "cluster"
  // was resolved.
  if (includeTasks && out.tasks.empty()) {
    out.tasks = deriveSwarmTasksFromContainers(local, info);
    if (!out.tasks.empty()) scope = "node";
  }
  if (includeServices && out.services.empty()) {
    out.services = deriveSwarmServicesFromData(out.tasks, local);
    if (!out.services.empty()) scope = "node";
  }

  if (includeTasks) sortSwarmTasks(out.tasks);
  if (includeServices) sortSwarmServices(out.services);
  // Set again because the derivation may have changed the scope since the record was filled.
  record.Scope = scope;
  if (!includeServices) out.services.clear();
  if (!includeTasks) out.tasks.clear();
  out.swarm = std::move(record);
  return out;
}

}  // namespace movra::dockeragent
