/*
 * Rebuilds swarm tasks and services from container labels alone. One derivation turns containers
 * with a service ID or name label into tasks; the other groups tasks by service, counts their
 * states, then walks the containers again to add image and stack. Both passes of the grouping must
 * choose the key alike, ID before name, or a container would miss its group. Nothing is kept
 * between calls.
 */
#include <charconv>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/strings.h"
#include "dockeragent/swarm_infer_internal.h"

namespace movra::dockeragent {

using agents::docker::Container;
using agents::docker::LabelTable;
using agents::docker::Service;
using agents::docker::Task;

namespace {

// A missing label reads as the empty text; values are used as they are.
std::string label(const LabelTable& labels, std::string_view key) {
  auto it = labels.find(std::string(key));
  return it == labels.end() ? std::string() : it->second;
}

// A time that is present but zero becomes absent, so an unfinished container reports no completion
// at the zero point.
std::optional<Time> unlessZero(const std::optional<Time>& t) {
  if (t && !t->isZero()) return t;
  return std::nullopt;
}

// The grouping key of a task's service: its ID, else its name.
const std::string& serviceKey(const std::string& id, const std::string& name) {
  // The result refers to one of the arguments, so both strings must outlive its use; a temporary
  // would leave it dangling.
  return id.empty() ? name : id;
}

}  // namespace

bool isTaskCompletedState(std::string_view state) {
  std::string s = toLower(state);
  return s == "complete" || s == "completed" || s == "failed" || s == "rejected" || s == "shutdown";
}

int64_t parseSlotLabel(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  // from_chars takes a leading '-' but no '+', so the sign is cut off here and only a minus is put
  // back: "+4" is parsed as "4".
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  // Also stops a second sign: "+-4" leaves "-4" here, which from_chars alone would read as -4.
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Parsed with the sign so that the most negative value still fits.
  std::string signedDigits = (negative ? "-" : "") + std::string(digits);
  int64_t value = 0;
  auto [end, ec] =
      std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
  if (ec != std::errc() || end != signedDigits.data() + signedDigits.size()) return 0;
  return value;
}

std::vector<Task> deriveSwarmTasksFromContainers(const std::vector<Container>& containers,
                                                 const Info& info) {
  std::vector<Task> tasks;
  if (containers.empty()) return tasks;
  tasks.reserve(containers.size());
  for (const Container& c : containers) {
    if (c.Labels.empty()) continue;
    std::string serviceID = label(c.Labels, kLabelServiceID);
    std::string serviceName = label(c.Labels, kLabelServiceName);
    if (serviceID.empty() && serviceName.empty()) continue;  // not a swarm task

    Task t;
    t.ID = label(c.Labels, kLabelTaskID);
    // Without a task label the container's own ID keeps the task identifiable.
    if (t.ID.empty()) t.ID = c.ID;
    t.ServiceID = std::move(serviceID);
    t.ServiceName = std::move(serviceName);
    t.Slot = parseSlotLabel(label(c.Labels, kLabelSlot));
    t.NodeID = label(c.Labels, kLabelNodeID);
    if (t.NodeID.empty()) t.NodeID = info.Swarm.NodeID;
    t.NodeName = label(c.Labels, kLabelNodeName);
    t.DesiredState = label(c.Labels, kLabelDesiredState);
    t.CurrentState = toLower(trimSpaceView(c.State));
    t.Error = label(c.Labels, kLabelTaskError);
    t.Message = label(c.Labels, kLabelTaskMessage);
    t.ContainerID = c.ID;
    t.ContainerName = c.Name;
    t.CreatedAt = c.CreatedAt;
    t.StartedAt = unlessZero(c.StartedAt);
    t.CompletedAt = unlessZero(c.FinishedAt);
    tasks.push_back(std::move(t));
  }
  return tasks;
}

std::vector<Service> deriveSwarmServicesFromData(const std::vector<Task>& tasks,
                                                 const std::vector<Container>& containers) {
  std::vector<Service> services;
  if (tasks.empty()) return services;

  // Aggregates in order of first appearance, found through their key.
  std::vector<aggregate> aggregates;
  // Holds positions rather than pointers, because push_back may move the aggregates. The size
  // stored on insertion is the slot that the push_back below fills, so the two must stay together.
  std::unordered_map<std::string, size_t> byKey;
  for (const Task& t : tasks) {
    const std::string& key = serviceKey(t.ServiceID, t.ServiceName);
    if (key.empty()) continue;
    auto [it, inserted] = byKey.try_emplace(key, aggregates.size());
    if (inserted) {
      aggregate a;
      a.service.ID = key;  // the service ID, or its name when the task has no ID
      a.service.Name = t.ServiceName;
      aggregates.push_back(std::move(a));
    }
    aggregate& a = aggregates[it->second];
    // The last non-empty name wins: "web", "", "web-renamed" ends as "web-renamed".
    if (!t.ServiceName.empty()) a.service.Name = t.ServiceName;
    a.total++;
    if (equalFold(t.CurrentState, "running")) a.running++;
    if (isTaskCompletedState(t.CurrentState)) a.completed++;
  }
  if (aggregates.empty()) return services;

  for (const Container& c : containers) {
    if (c.Labels.empty()) continue;
    // Same choice as serviceKey: a container with an ID label is not matched to a group that was
    // keyed by name.
    std::string key = label(c.Labels, kLabelServiceID);
    if (key.empty()) key = label(c.Labels, kLabelServiceName);
    if (key.empty()) continue;
    auto it = byKey.find(key);
    if (it == byKey.end()) continue;
    Service& s = aggregates[it->second].service;
    if (s.Image.empty()) s.Image = c.Image;
    std::string stack = label(c.Labels, kLabelStackNamespace);
    if (!stack.empty()) {
      // The Stack field keeps the first stack seen while the label takes the last: "one" then
      // "two" gives Stack "one" and label "two".
      if (s.Stack.empty()) s.Stack = stack;
      s.Labels[std::string(kLabelStackNamespace)] = stack;
    }
  }

  services.reserve(aggregates.size());
  for (aggregate& a : aggregates) {
    // The desired count is the number of tasks seen, finished ones included.
    a.service.DesiredTasks = a.total;
    a.service.RunningTasks = a.running;
    a.service.CompletedTasks = a.completed;
    services.push_back(std::move(a.service));
  }
  return services;
}

}  // namespace movra::dockeragent
