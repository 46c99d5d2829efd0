// Typed engine documents: the members of the engine's answers that the container agent reads,
// by the engine's own member names. Everything else the engine sends is ignored.
//
// Members the engine may leave out read as their zero value; those whose absence means
// something (a health record, sizes, network settings, swarm cluster, service status, ...) are
// std::optional. Points in time stay the engine's text (callers read them with parseTime),
// except the statistics document's `read`, which is decoded.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace movra::dockeragent {

using StringMap = std::map<std::string, std::string>;

// GET /info

struct SwarmClusterSpec {
  std::string Name;
};

struct SwarmCluster {
  std::string ID;
  SwarmClusterSpec Spec;
};

struct SwarmNodeInfo {
  std::string NodeID;
  std::string NodeAddr;
  std::string LocalNodeState;  // "inactive", "pending", "active", "error", "locked"
  bool ControlAvailable = false;
  std::string Error;
  std::optional<SwarmCluster> Cluster;
};

struct Info {
  std::string ID;
  std::string Name;
  std::string ServerVersion;
  std::string OperatingSystem;
  std::string KernelVersion;
  std::string Architecture;
  int64_t NCPU = 0;
  int64_t MemTotal = 0;
  std::vector<std::pair<std::string, std::string>> DriverStatus;  // (name, value)
  std::string InitBinary;
  std::vector<std::string> SecurityOptions;
  SwarmNodeInfo Swarm;
};

// GET /version: the range of API versions the engine speaks.

struct EngineVersion {
  std::string ApiVersion;     // the newest
  std::string MinAPIVersion;  // the oldest it still accepts
};

// GET /containers/json

struct ContainerSummaryPort {
  std::string IP;
  uint16_t PrivatePort = 0;
  uint16_t PublicPort = 0;
  std::string Type;  // "tcp", "udp", "sctp"

  bool operator==(const ContainerSummaryPort&) const = default;
};

struct ContainerSummary {
  std::string Id;
  std::vector<std::string> Names;  // each normally begins with "/"
  std::string Image;
  int64_t Created = 0;  // Unix seconds
  std::string State;
  std::string Status;
  std::vector<ContainerSummaryPort> Ports;
  StringMap Labels;
  // Members left at their zero value because the engine's value was out of their range, one
  // text per member ("member \"Ports[0].PrivatePort\": 70000 out of range ..."); the rest of
  // the entry is still good.
  std::vector<std::string> Omitted;

  bool operator==(const ContainerSummary&) const = default;
};

// GET /containers/{id}/json

struct ContainerHealth {
  std::string Status;

  bool operator==(const ContainerHealth&) const = default;
};

struct ContainerState {
  std::string Status;
  bool Running = false;
  bool Paused = false;
  bool Restarting = false;
  int64_t ExitCode = 0;
  int64_t Pid = 0;  // the container's first process as the engine sees it; 0 when not running
  std::string StartedAt;
  std::string FinishedAt;
  std::optional<ContainerHealth> Health;

  bool operator==(const ContainerState&) const = default;
};

struct ContainerMountPoint {
  std::string Type;
  std::string Name;
  std::string Source;
  std::string Destination;
  std::string Driver;
  std::string Mode;
  bool RW = false;
  std::string Propagation;

  bool operator==(const ContainerMountPoint&) const = default;
};

struct EndpointSettings {
  std::string IPAddress;
  std::string GlobalIPv6Address;

  bool operator==(const EndpointSettings&) const = default;
};

struct ContainerNetworkSettings {
  std::map<std::string, EndpointSettings> Networks;

  bool operator==(const ContainerNetworkSettings&) const = default;
};

struct ContainerInspect {
  std::string Id;
  std::string Name;
  ContainerState State;
  int64_t RestartCount = 0;
  std::optional<int64_t> SizeRw;      // present only when sizes were asked for
  std::optional<int64_t> SizeRootFs;  // present only when sizes were asked for
  std::vector<ContainerMountPoint> Mounts;
  std::optional<ContainerNetworkSettings> NetworkSettings;

  bool operator==(const ContainerInspect&) const = default;
};

// GET /containers/{id}/stats (one document)

struct CPUUsage {
  uint64_t total_usage = 0;
  std::vector<uint64_t> percpu_usage;
};

struct CPUStats {
  CPUUsage cpu_usage;
  uint64_t system_cpu_usage = 0;
  uint32_t online_cpus = 0;
};

// Named counters ("cache", ...) in the order of their names, as a map keeps them: a few dozen,
// filled once per document and asked for a few by name, so one sorted vector rather than a
// block per entry.
class CounterMap {
 public:
  using value_type = std::pair<std::string, uint64_t>;
  using const_iterator = std::vector<value_type>::const_iterator;
  using iterator = const_iterator;

  CounterMap() = default;
  CounterMap(std::initializer_list<value_type> entries) {
    for (const value_type& e : entries) (*this)[e.first] = e.second;
  }

  // The counter of that name, made (0) where there is none.
  uint64_t& operator[](std::string_view name) {
    auto it = lowerBound(name);
    if (it == entries_.end() || it->first != name) it = entries_.emplace(it, name, 0);
    return it->second;
  }
  // For names that come in order: one after every name held.
  void appendLast(std::string_view name, uint64_t value) {
    if (!entries_.empty() && !(entries_.back().first < name)) {
      (*this)[name] = value;
      return;
    }
    entries_.emplace_back(name, value);
  }
  const_iterator find(std::string_view name) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                               [](const value_type& e, std::string_view n) { return e.first < n; });
    return it != entries_.end() && it->first == name ? it : entries_.end();
  }
  size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
  const uint64_t& at(std::string_view name) const {
    auto it = find(name);
    if (it == end()) throw std::out_of_range("no counter " + std::string(name));
    return it->second;
  }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }
  void reserve(size_t n) { entries_.reserve(n); }
  bool operator==(const CounterMap&) const = default;

 private:
  std::vector<value_type>::iterator lowerBound(std::string_view name) {
    return std::lower_bound(entries_.begin(), entries_.end(), name,
                            [](const value_type& e, std::string_view n) { return e.first < n; });
  }

  std::vector<value_type> entries_;
};

struct MemoryStats {
  uint64_t usage = 0;
  uint64_t limit = 0;
  CounterMap stats;  // named counters ("cache", ...)
};

struct BlkioStatEntry {
  uint64_t major = 0;
  uint64_t minor = 0;
  std::string op;
  uint64_t value = 0;
};

struct BlkioStats {
  std::vector<BlkioStatEntry> io_service_bytes_recursive;
};

struct Stats {
  Time read;  // the zero point when the engine left it unset
  CPUStats cpu_stats;
  CPUStats precpu_stats;
  MemoryStats memory_stats;
  BlkioStats blkio_stats;
};

// GET /services

struct ReplicatedModeSpec {
  uint64_t Replicas = 0;
};

struct ReplicatedJobModeSpec {
  uint64_t MaxConcurrent = 0;
  uint64_t TotalCompletions = 0;
};

// One alternative is normally present; presence is what the mode is read from.
struct ServiceModeSpec {
  std::optional<ReplicatedModeSpec> Replicated;
  bool Global = false;
  std::optional<ReplicatedJobModeSpec> ReplicatedJob;
  bool GlobalJob = false;
};

struct ServiceContainerSpec {
  std::string Image;
};

struct ServiceTaskTemplate {
  std::optional<ServiceContainerSpec> ContainerSpec;
};

struct ServiceSpec {
  std::string Name;
  StringMap Labels;
  ServiceModeSpec Mode;
  ServiceTaskTemplate TaskTemplate;
};

struct ServiceEndpointPort {
  std::string Name;
  std::string Protocol;
  uint32_t TargetPort = 0;
  uint32_t PublishedPort = 0;
  std::string PublishMode;
};

struct ServiceEndpoint {
  std::vector<ServiceEndpointPort> Ports;
};

struct ServiceStatusCounts {
  uint64_t RunningTasks = 0;
  uint64_t DesiredTasks = 0;
  uint64_t CompletedTasks = 0;
};

struct ServiceUpdateStatus {
  std::string State;
  std::string Message;
  std::string CompletedAt;  // empty when absent
};

struct SwarmService {
  std::string ID;
  std::string CreatedAt;
  std::string UpdatedAt;
  ServiceSpec Spec;
  ServiceEndpoint Endpoint;
  std::optional<ServiceUpdateStatus> UpdateStatus;
  std::optional<ServiceStatusCounts> ServiceStatus;  // only with status=true
};

// GET /tasks

struct TaskContainerStatus {
  std::string ContainerID;
};

struct TaskStatus {
  std::string Timestamp;
  std::string State;
  std::string Message;
  std::string Err;
  std::optional<TaskContainerStatus> ContainerStatus;
};

struct SwarmTask {
  std::string ID;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string ServiceID;
  int64_t Slot = 0;  // 0 for global tasks
  std::string NodeID;
  std::string DesiredState;
  TaskStatus Status;
};

}  // namespace movra::dockeragent
