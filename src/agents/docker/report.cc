/*
 * Turns a report tree into one JSON text. EncodeReport creates the writer and calls the encode
 * overload for the root, which calls the overloads of its members in turn; all of them append to
 * that same writer, so the order of the statements is the order of the keys in the text. Each
 * overload writes exactly one value, opening and closing its own object. An optional member is
 * left out together with its key, so the test has to come before the key is written.
 */
#include "agents/docker/report.h"

#include <string_view>
#include <utility>

namespace movra::agents::docker {
namespace {

// Which encode runs is settled by the element type T when the template is instantiated, through
// argument-dependent lookup. A new element type therefore needs its own overload, declared in the
// type's namespace or the writer's.
template <class T>
void encodeList(JsonWriter& w, const std::vector<T>& items) {
  w.beginArray();
  for (const T& item : items) encode(w, item);
  w.endArray();
}

// Writes the key unconditionally, so leaving a member out is the caller's decision. Callers with
// an optional member test it first and pass the dereferenced value.
template <class T>
void field(JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  encode(w, value);
}

template <class T>
void listField(JsonWriter& w, std::string_view key, const std::vector<T>& items) {
  w.key(key);
  encodeList(w, items);
}

// Label names become the object's keys, in the table's own iteration order. A label with an empty
// value is still written, since its presence alone can carry meaning.
void labelsField(JsonWriter& w, std::string_view key, const LabelTable& labels) {
  w.key(key).beginObject();
  for (const auto& [k, v] : labels) w.key(k).string(v);
  w.endObject();
}

}  // namespace

// Containers has three states and the reader can tell them apart: unset is null, set but empty is
// [], otherwise the list. Services and tasks have no such distinction: an empty list simply has no
// key.
void encode(JsonWriter& w, const Report& v) {
  w.beginObject();
  field(w, "agent", v.Agent);  // always written
  field(w, "host", v.Host);    // always written
  if (v.Containers) {          // always written: null when absent, [] when empty
    listField(w, "containers", *v.Containers);
  } else {
    w.key("containers").null();
  }
  if (!v.Services.empty()) listField(w, "services", v.Services);  // empty
  if (!v.Tasks.empty()) listField(w, "tasks", v.Tasks);           // empty
  w.key("timestamp").time(v.Timestamp);                           // always written
  w.endObject();
}

// Nothing is left out here: an empty ID or a zero interval still appears under its key.
void encode(JsonWriter& w, const AgentInfo& v) {
  w.beginObject();
  w.key("id").string(v.ID);
  w.key("version").string(v.Version);
  w.key("intervalSeconds").i64(v.IntervalSeconds);
  w.endObject();
}

// Only hostname and memory are unconditional. For the rest, an empty string or a zero means no
// key, so a reader can't tell a true zero from a figure that was not obtained.
void encode(JsonWriter& w, const HostInfo& v) {
  w.beginObject();
  w.key("hostname").string(v.Hostname);
  if (!v.Name.empty()) w.key("name").string(v.Name);
  if (!v.MachineID.empty()) w.key("machineId").string(v.MachineID);
  if (!v.OS.empty()) w.key("os").string(v.OS);
  if (!v.Runtime.empty()) w.key("runtime").string(v.Runtime);
  if (!v.RuntimeVersion.empty()) w.key("runtimeVersion").string(v.RuntimeVersion);
  if (!v.KernelVersion.empty()) w.key("kernelVersion").string(v.KernelVersion);
  if (!v.Architecture.empty()) w.key("architecture").string(v.Architecture);
  if (!v.DockerVersion.empty()) w.key("dockerVersion").string(v.DockerVersion);
  if (v.TotalCPU != 0) w.key("totalCpu").i64(v.TotalCPU);
  if (v.TotalMemoryBytes != 0) w.key("totalMemoryBytes").i64(v.TotalMemoryBytes);
  if (v.UptimeSeconds != 0) w.key("uptimeSeconds").i64(v.UptimeSeconds);
  if (v.Swarm) field(w, "swarm", *v.Swarm);
  // An exact zero is dropped, but NaN compares unequal to zero and would reach the writer. Figures
  // have to be finite before they get here, because a non-finite one makes the report fail to
  // encode.
  if (v.CPUUsagePercent != 0) w.key("cpuUsagePercent").f64(v.CPUUsagePercent);
  // The test is on the whole list, not on its elements: averages of 0, 0.1 and 0.05 give three
  // entries, so positions keep their meaning.
  if (!v.LoadAverage.empty()) {
    w.key("loadAverage").beginArray();
    for (double x : v.LoadAverage) w.f64(x);
    w.endArray();
  }
  field(w, "memory", v.Memory);  // always written
  if (!v.Disks.empty()) listField(w, "disks", v.Disks);
  if (!v.Network.empty()) listField(w, "network", v.Network);
  w.endObject();
}

// With every member empty or false this writes {}. The host still carries its "swarm" key then,
// because that key depends only on whether Swarm is set.
void encode(JsonWriter& w, const SwarmInfo& v) {
  w.beginObject();
  if (!v.NodeID.empty()) w.key("nodeId").string(v.NodeID);
  if (!v.NodeRole.empty()) w.key("nodeRole").string(v.NodeRole);
  if (!v.LocalState.empty()) w.key("localState").string(v.LocalState);
  // Only true is ever written; a missing key stands for false.
  if (v.ControlAvailable) w.key("controlAvailable").boolean(true);
  if (!v.ClusterID.empty()) w.key("clusterId").string(v.ClusterID);
  if (!v.ClusterName.empty()) w.key("clusterName").string(v.ClusterName);
  if (!v.Scope.empty()) w.key("scope").string(v.Scope);
  if (!v.Error.empty()) w.key("error").string(v.Error);
  w.endObject();
}

void encode(JsonWriter& w, const Container& v) {
  w.beginObject();
  w.key("id").string(v.ID);
  w.key("name").string(v.Name);
  w.key("image").string(v.Image);
  w.key("createdAt").time(v.CreatedAt);
  w.key("state").string(v.State);
  w.key("status").string(v.Status);
  if (!v.Health.empty()) w.key("health").string(v.Health);
  w.key("cpuPercent").f64(v.CPUPercent);
  w.key("memoryUsageBytes").i64(v.MemoryUsageBytes);
  w.key("memoryLimitBytes").i64(v.MemoryLimitBytes);
  w.key("memoryPercent").f64(v.MemoryPercent);
  w.key("uptimeSeconds").i64(v.UptimeSeconds);
  w.key("restartCount").i64(v.RestartCount);
  // Written even when zero, since 0 is a meaningful exit code. The same goes for the usage
  // figures, uptime and restart count above.
  w.key("exitCode").i64(v.ExitCode);
  if (v.StartedAt) w.key("startedAt").time(*v.StartedAt);
  if (v.FinishedAt) w.key("finishedAt").time(*v.FinishedAt);
  if (!v.Ports.empty()) listField(w, "ports", v.Ports);
  if (!v.Labels.empty()) labelsField(w, "labels", v.Labels);
  if (!v.Networks.empty()) listField(w, "networks", v.Networks);
  if (v.WritableLayerBytes != 0) w.key("writableLayerBytes").i64(v.WritableLayerBytes);
  if (v.RootFilesystemBytes != 0) w.key("rootFilesystemBytes").i64(v.RootFilesystemBytes);
  // Depends on BlockIO being set, not on its counters: a set value with both counters at zero
  // gives "blockIo":{}, which differs from no key at all.
  if (v.BlockIO) field(w, "blockIo", *v.BlockIO);
  if (!v.Mounts.empty()) listField(w, "mounts", v.Mounts);
  if (v.Podman) field(w, "podman", *v.Podman);
  w.endObject();
}

// A port without a public side has no "publicPort" key: private port 80 over tcp with no IP gives
// {"privatePort":80,"protocol":"tcp"}.
void encode(JsonWriter& w, const ContainerPort& v) {
  w.beginObject();
  w.key("privatePort").i64(v.PrivatePort);
  if (v.PublicPort != 0) w.key("publicPort").i64(v.PublicPort);
  w.key("protocol").string(v.Protocol);
  if (!v.IP.empty()) w.key("ip").string(v.IP);
  w.endObject();
}

void encode(JsonWriter& w, const ContainerNetwork& v) {
  w.beginObject();
  w.key("name").string(v.Name);
  if (!v.IPv4.empty()) w.key("ipv4").string(v.IPv4);
  if (!v.IPv6.empty()) w.key("ipv6").string(v.IPv6);
  w.endObject();
}

void encode(JsonWriter& w, const ContainerMount& v) {
  w.beginObject();
  if (!v.Type.empty()) w.key("type").string(v.Type);
  if (!v.Source.empty()) w.key("source").string(v.Source);
  if (!v.Destination.empty()) w.key("destination").string(v.Destination);
  if (!v.Mode.empty()) w.key("mode").string(v.Mode);
  // Unlike the other flags in these objects, this one is written for false too, so a read-only
  // mount is stated outright.
  w.key("rw").boolean(v.RW);
  if (!v.Propagation.empty()) w.key("propagation").string(v.Propagation);
  if (!v.Name.empty()) w.key("name").string(v.Name);
  if (!v.Driver.empty()) w.key("driver").string(v.Driver);
  w.endObject();
}

// Each counter is dropped on its own: 4096 bytes read and none written gives {"readBytes":4096}.
// The counters go through the unsigned writer call, so large values are not turned negative.
void encode(JsonWriter& w, const ContainerBlockIO& v) {
  w.beginObject();
  if (v.ReadBytes != 0) w.key("readBytes").u64(v.ReadBytes);
  if (v.WriteBytes != 0) w.key("writeBytes").u64(v.WriteBytes);
  w.endObject();
}

void encode(JsonWriter& w, const PodmanContainer& v) {
  w.beginObject();
  if (!v.PodName.empty()) w.key("podName").string(v.PodName);
  if (!v.PodID.empty()) w.key("podId").string(v.PodID);
  if (v.Infra) w.key("infra").boolean(true);
  if (!v.ComposeProject.empty()) w.key("composeProject").string(v.ComposeProject);
  if (!v.ComposeService.empty()) w.key("composeService").string(v.ComposeService);
  if (!v.ComposeWorkdir.empty()) w.key("composeWorkdir").string(v.ComposeWorkdir);
  // The key differs from the member's name, as does "userNamespace" for UserNS below; renaming a
  // member must not change the key.
  if (!v.ComposeConfig.empty()) w.key("composeConfigHash").string(v.ComposeConfig);
  if (!v.AutoUpdatePolicy.empty()) w.key("autoUpdatePolicy").string(v.AutoUpdatePolicy);
  if (!v.AutoUpdateRestart.empty()) w.key("autoUpdateRestart").string(v.AutoUpdateRestart);
  if (!v.UserNS.empty()) w.key("userNamespace").string(v.UserNS);
  w.endObject();
}

void encode(JsonWriter& w, const Service& v) {
  w.beginObject();
  w.key("id").string(v.ID);
  w.key("name").string(v.Name);
  if (!v.Stack.empty()) w.key("stack").string(v.Stack);
  if (!v.Image.empty()) w.key("image").string(v.Image);
  if (!v.Mode.empty()) w.key("mode").string(v.Mode);
  // The three counts are tested separately. A service that wants 3 tasks and runs none carries
  // "desiredTasks":3 and no "runningTasks", so a reader has to take a missing count as zero.
  if (v.DesiredTasks != 0) w.key("desiredTasks").i64(v.DesiredTasks);
  if (v.RunningTasks != 0) w.key("runningTasks").i64(v.RunningTasks);
  if (v.CompletedTasks != 0) w.key("completedTasks").i64(v.CompletedTasks);
  if (!v.Labels.empty()) labelsField(w, "labels", v.Labels);
  if (!v.EndpointPorts.empty()) listField(w, "endpointPorts", v.EndpointPorts);
  if (v.UpdateStatus) field(w, "updateStatus", *v.UpdateStatus);
  if (v.CreatedAt) w.key("createdAt").time(*v.CreatedAt);
  if (v.UpdatedAt) w.key("updatedAt").time(*v.UpdatedAt);
  w.endObject();
}

void encode(JsonWriter& w, const ServicePort& v) {
  w.beginObject();
  if (!v.Name.empty()) w.key("name").string(v.Name);
  if (!v.Protocol.empty()) w.key("protocol").string(v.Protocol);
  if (v.TargetPort != 0) w.key("targetPort").u64(v.TargetPort);
  if (v.PublishedPort != 0) w.key("publishedPort").u64(v.PublishedPort);
  if (!v.PublishMode.empty()) w.key("publishMode").string(v.PublishMode);
  w.endObject();
}

void encode(JsonWriter& w, const ServiceUpdate& v) {
  w.beginObject();
  if (!v.State.empty()) w.key("state").string(v.State);
  if (!v.Message.empty()) w.key("message").string(v.Message);
  if (v.CompletedAt) w.key("completedAt").time(*v.CompletedAt);
  w.endObject();
}

void encode(JsonWriter& w, const Task& v) {
  w.beginObject();
  w.key("id").string(v.ID);
  if (!v.ServiceID.empty()) w.key("serviceId").string(v.ServiceID);
  if (!v.ServiceName.empty()) w.key("serviceName").string(v.ServiceName);
  // Slot 0 stands for no slot and has no key.
  if (v.Slot != 0) w.key("slot").i64(v.Slot);
  if (!v.NodeID.empty()) w.key("nodeId").string(v.NodeID);
  if (!v.NodeName.empty()) w.key("nodeName").string(v.NodeName);
  if (!v.DesiredState.empty()) w.key("desiredState").string(v.DesiredState);
  if (!v.CurrentState.empty()) w.key("currentState").string(v.CurrentState);
  if (!v.Error.empty()) w.key("error").string(v.Error);
  if (!v.Message.empty()) w.key("message").string(v.Message);
  if (!v.ContainerID.empty()) w.key("containerId").string(v.ContainerID);
  if (!v.ContainerName.empty()) w.key("containerName").string(v.ContainerName);
  w.key("createdAt").time(v.CreatedAt);  // always written
  if (v.UpdatedAt) w.key("updatedAt").time(*v.UpdatedAt);
  if (v.StartedAt) w.key("startedAt").time(*v.StartedAt);
  if (v.CompletedAt) w.key("completedAt").time(*v.CompletedAt);
  w.endObject();
}

// The overloads return nothing, so a failure while encoding can reach the caller only through the
// Result of finish(). The reserved size is a starting guess and not a limit: 10 containers give
// 4096 + 15360 = 19456 bytes, and an unset list gives 4096.
Result<std::string> EncodeReport(const Report& report) {
  JsonWriter w;
  // About 1.2 kB a container with its labels, mounts and networks, so the text is rarely copied
  // as it grows.
  w.reserve(4096 + 1536 * (report.Containers ? report.Containers->size() : 0));
  encode(w, report);
  // finish() is called on the writer as an rvalue, so it has to come last; the writer is not used
  // again.
  return std::move(w).finish();
}

}  // namespace movra::agents::docker
