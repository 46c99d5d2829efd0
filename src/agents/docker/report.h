// The container-host report: the document the container agent posts to every server target
// once per report cycle.
//
// Plain records; members carry the report's own field names and appear in the order in which
// they are encoded. Absent is not zero: optional records and points in time are std::optional,
// lists that are written as null when absent are std::optional<std::vector>, lists and label
// tables that are left out when empty are plain containers. Label tables are std::map, so their
// keys come out in ascending byte order whatever order they were filled in.
//
// The host metric records (MemoryMetric, Disk, NetworkInterface) are the host report's own.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agents/host/metrics.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "base/time.h"

namespace movra::agents::docker {

using LabelTable = std::map<std::string, std::string>;  // keys in ascending byte order

struct AgentInfo {
  std::string ID;
  std::string Version;
  int64_t IntervalSeconds = 0;
};

struct SwarmInfo {
  std::string NodeID;
  std::string NodeRole;  // "manager" or "worker"
  std::string LocalState;
  bool ControlAvailable = false;
  std::string ClusterID;
  std::string ClusterName;
  std::string Scope;  // "node" or "cluster"
  std::string Error;
};

struct HostInfo {
  std::string Hostname;
  std::string Name;
  std::string MachineID;
  std::string OS;
  std::string Runtime;  // "docker" or "podman"
  std::string RuntimeVersion;
  std::string KernelVersion;
  std::string Architecture;
  std::string DockerVersion;
  int64_t TotalCPU = 0;
  int64_t TotalMemoryBytes = 0;
  int64_t UptimeSeconds = 0;
  std::optional<SwarmInfo> Swarm;
  double CPUUsagePercent = 0;
  std::vector<double> LoadAverage;
  host::MemoryMetric Memory;
  std::vector<host::Disk> Disks;
  std::vector<host::NetworkInterface> Network;
};

struct ContainerPort {
  int64_t PrivatePort = 0;
  int64_t PublicPort = 0;
  std::string Protocol;
  std::string IP;
};

struct ContainerNetwork {
  std::string Name;
  std::string IPv4;
  std::string IPv6;
};

struct ContainerMount {
  std::string Type;
  std::string Source;
  std::string Destination;
  std::string Mode;
  bool RW = false;
  std::string Propagation;
  std::string Name;
  std::string Driver;
};

struct ContainerBlockIO {
  uint64_t ReadBytes = 0;
  uint64_t WriteBytes = 0;
};

struct PodmanContainer {
  std::string PodName;
  std::string PodID;
  bool Infra = false;
  std::string ComposeProject;
  std::string ComposeService;
  std::string ComposeWorkdir;
  std::string ComposeConfig;  // key "composeConfigHash"
  std::string AutoUpdatePolicy;
  std::string AutoUpdateRestart;
  std::string UserNS;
};

struct Container {
  std::string ID;
  std::string Name;
  std::string Image;
  Time CreatedAt;
  std::string State;
  std::string Status;
  std::string Health;
  double CPUPercent = 0;
  int64_t MemoryUsageBytes = 0;
  int64_t MemoryLimitBytes = 0;
  double MemoryPercent = 0;
  int64_t UptimeSeconds = 0;
  int64_t RestartCount = 0;
  int64_t ExitCode = 0;
  std::optional<Time> StartedAt;
  std::optional<Time> FinishedAt;
  std::vector<ContainerPort> Ports;
  LabelTable Labels;
  std::vector<ContainerNetwork> Networks;
  int64_t WritableLayerBytes = 0;
  int64_t RootFilesystemBytes = 0;
  std::optional<ContainerBlockIO> BlockIO;
  std::vector<ContainerMount> Mounts;
  std::optional<PodmanContainer> Podman;
};

struct ServicePort {
  std::string Name;
  std::string Protocol;
  uint32_t TargetPort = 0;
  uint32_t PublishedPort = 0;
  std::string PublishMode;
};

struct ServiceUpdate {
  std::string State;
  std::string Message;
  std::optional<Time> CompletedAt;
};

struct Service {
  std::string ID;
  std::string Name;
  std::string Stack;
  std::string Image;
  std::string Mode;  // "replicated", "global", "replicated-job", "global-job" or empty
  int64_t DesiredTasks = 0;
  int64_t RunningTasks = 0;
  int64_t CompletedTasks = 0;
  LabelTable Labels;
  std::vector<ServicePort> EndpointPorts;
  std::optional<ServiceUpdate> UpdateStatus;
  std::optional<Time> CreatedAt;
  std::optional<Time> UpdatedAt;
};

struct Task {
  std::string ID;
  std::string ServiceID;
  std::string ServiceName;
  int64_t Slot = 0;
  std::string NodeID;
  std::string NodeName;
  std::string DesiredState;
  std::string CurrentState;
  std::string Error;
  std::string Message;
  std::string ContainerID;
  std::string ContainerName;
  Time CreatedAt;  // always written; the zero point reads "0001-01-01T00:00:00Z"
  std::optional<Time> UpdatedAt;
  std::optional<Time> StartedAt;
  std::optional<Time> CompletedAt;
};

struct Report {
  AgentInfo Agent;
  HostInfo Host;
  // null when containers are not reported, [] when they are and there are none.
  std::optional<std::vector<Container>> Containers;
  std::vector<Service> Services;
  std::vector<Task> Tasks;
  Time Timestamp;  // UTC
};

// The report as one JSON object. Fails on a non-finite float anywhere in it (host metrics are
// written as they are) and on a point in time outside years 0-9999.
Result<std::string> EncodeReport(const Report& report);

// One record as a JSON object at the writer's position; errors are recorded in the writer.
void encode(JsonWriter& w, const Report& v);
void encode(JsonWriter& w, const AgentInfo& v);
void encode(JsonWriter& w, const HostInfo& v);
void encode(JsonWriter& w, const SwarmInfo& v);
void encode(JsonWriter& w, const Container& v);
void encode(JsonWriter& w, const ContainerPort& v);
void encode(JsonWriter& w, const ContainerNetwork& v);
void encode(JsonWriter& w, const ContainerMount& v);
void encode(JsonWriter& w, const ContainerBlockIO& v);
void encode(JsonWriter& w, const PodmanContainer& v);
void encode(JsonWriter& w, const Service& v);
void encode(JsonWriter& w, const ServicePort& v);
void encode(JsonWriter& w, const ServiceUpdate& v);
void encode(JsonWriter& w, const Task& v);

}  // namespace movra::agents::docker
