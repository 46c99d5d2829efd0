/*
 * Turns one host report into JSON by walking its records top down. EncodeReport drives a single
 * JsonWriter through the encoders, and each of them writes one object at the writer's current
 * position, so the caller has to write the key first. The encoders return nothing: a value that
 * cannot be written is recorded in the writer and surfaces only at finish().
 */
#include "agents/host/report.h"

namespace movra::agents::host {
namespace {

// Keys come out in ascending order because std::map iterates that way. An empty map yields {};
// leaving the key out is up to the caller.
void encodeFloatMap(JsonWriter& w, const std::map<std::string, double>& m) {
  w.beginObject();
  for (const auto& [k, v] : m) w.key(k).f64(v);
  w.endObject();
}

void encode(JsonWriter& w, const AgentInfo& a) {
  w.beginObject();
  w.key("id").string(a.ID);
  if (!a.Version.empty()) w.key("version").string(a.Version);
  if (a.IntervalSeconds != 0) w.key("intervalSeconds").i64(a.IntervalSeconds);
  if (!a.Hostname.empty()) w.key("hostname").string(a.Hostname);
  w.endObject();
}

void encode(JsonWriter& w, const HostInfo& h) {
  w.beginObject();
  if (!h.ID.empty()) w.key("id").string(h.ID);
  w.key("hostname").string(h.Hostname);
  if (!h.DisplayName.empty()) w.key("displayName").string(h.DisplayName);
  if (!h.MachineID.empty()) w.key("machineId").string(h.MachineID);
  if (!h.Platform.empty()) w.key("platform").string(h.Platform);
  if (!h.OSName.empty()) w.key("osName").string(h.OSName);
  if (!h.OSVersion.empty()) w.key("osVersion").string(h.OSVersion);
  if (!h.KernelVersion.empty()) w.key("kernelVersion").string(h.KernelVersion);
  if (!h.Architecture.empty()) w.key("architecture").string(h.Architecture);
  if (!h.CPUModel.empty()) w.key("cpuModel").string(h.CPUModel);
  if (h.CPUCount != 0) w.key("cpuCount").i64(h.CPUCount);
  if (h.UptimeSeconds != 0) w.key("uptimeSeconds").i64(h.UptimeSeconds);
  // Tests the number of entries, not their values: {0, 0, 0} from an idle host is still written.
  if (!h.LoadAverage.empty()) {
    w.key("loadAverage").beginArray();
    for (double v : h.LoadAverage) w.f64(v);
    w.endArray();
  }
  w.endObject();
}

void encode(JsonWriter& w, const Metrics& m) {
  w.beginObject();
  // NaN compares unequal to 0, so it passes this test and makes the whole report fail instead of
  // being dropped silently.
  if (m.CPUUsagePercent != 0) w.key("cpuUsagePercent").f64(m.CPUUsagePercent);
  w.key("memory");
  encode(w, m.Memory);
  w.endObject();
}

void encode(JsonWriter& w, const Sensors& s) {
  w.beginObject();
  if (!s.TemperatureCelsius.empty())
    encodeFloatMap(w.key("temperatureCelsius"), s.TemperatureCelsius);
  if (!s.FanRPM.empty()) encodeFloatMap(w.key("fanRpm"), s.FanRPM);
  if (!s.Additional.empty()) encodeFloatMap(w.key("additional"), s.Additional);
  w.endObject();
}

void encode(JsonWriter& w, const RAIDDevice& d) {
  w.beginObject();
  w.key("device").string(d.Device);
  w.key("state").string(d.State);
  w.key("slot").i64(d.Slot);
  w.endObject();
}

void encode(JsonWriter& w, const RAIDArray& a) {
  w.beginObject();
  w.key("device").string(a.Device);
  if (!a.Name.empty()) w.key("name").string(a.Name);
  w.key("level").string(a.Level);
  w.key("state").string(a.State);
  w.key("totalDevices").i64(a.TotalDevices);
  w.key("activeDevices").i64(a.ActiveDevices);
  w.key("workingDevices").i64(a.WorkingDevices);
  w.key("failedDevices").i64(a.FailedDevices);
  w.key("spareDevices").i64(a.SpareDevices);
  if (!a.UUID.empty()) w.key("uuid").string(a.UUID);
  // Unlike the lists in EncodeReport, this one is written even when empty, as [].
  w.key("devices").beginArray();
  for (const RAIDDevice& d : a.Devices) encode(w, d);
  w.endArray();
  w.key("rebuildPercent").f64(a.RebuildPercent);
  if (!a.RebuildSpeed.empty()) w.key("rebuildSpeed").string(a.RebuildSpeed);
  w.endObject();
}

// Has to stay below the RAIDArray encoder: that overload is found by ordinary lookup from here, as
// argument-dependent lookup does not search the unnamed namespace. The Disk and NetworkInterface
// overloads are found through their argument types.
template <class T>
void encodeList(JsonWriter& w, const std::vector<T>& items) {
  w.beginArray();
  for (const T& item : items) encode(w, item);
  w.endArray();
}

}  // namespace

// With 4 disks, 2 interfaces and 3 tags the reservation is 1024 + 160 * 6 + 3 * 32 = 2080 bytes.
Result<std::string> EncodeReport(const Report& r) {
  JsonWriter w;
  // A host report is about 1 kB, and 130-150 bytes per disk or interface: a little more than
  // that, so that the text is rarely copied as it grows and little room is made for nothing.
  w.reserve(1024 + 160 * (r.Disks.size() + r.Network.size()) + r.Tags.size() * 32);
  w.beginObject();
  w.key("agent");
  encode(w, r.Agent);
  w.key("host");
  encode(w, r.Host);
  w.key("metrics");
  encode(w, r.Metrics);
  if (!r.Disks.empty()) encodeList(w.key("disks"), r.Disks);
  if (!r.Network.empty()) encodeList(w.key("network"), r.Network);
  w.key("sensors");
  encode(w, r.Sensors);
  if (!r.RAID.empty()) encodeList(w.key("raid"), r.RAID);
  if (!r.Tags.empty()) {
    w.key("tags").beginArray();
    for (const std::string& t : r.Tags) w.string(t);
    w.endArray();
  }
  w.key("timestamp").time(r.Timestamp.utc());
  if (!r.SequenceID.empty()) w.key("sequenceId").string(r.SequenceID);
  w.endObject();
  return std::move(w).finish();
}

}  // namespace movra::agents::host
