// The host report: the document the host agent posts to "/api/agents/host/report".
//
// Plain values, copyable, safe to share read-only between threads. EncodeReport writes the
// keys in field order and leaves out the members the comments below mark as omitted when
// zero (0, empty text, empty list or map).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agents/host/metrics.h"
#include "base/result.h"
#include "base/time.h"

namespace movra::agents::host {

struct AgentInfo {
  std::string ID;               // always written
  std::string Version;          // omitted when empty
  int64_t IntervalSeconds = 0;  // omitted when 0
  std::string Hostname;         // omitted when empty
};

struct HostInfo {
  std::string ID;        // omitted when empty (and so are all members below unless noted)
  std::string Hostname;  // always written
  std::string DisplayName;
  std::string MachineID;
  std::string Platform;
  std::string OSName;
  std::string OSVersion;
  std::string KernelVersion;
  std::string Architecture;
  std::string CPUModel;
  int64_t CPUCount = 0;
  int64_t UptimeSeconds = 0;
  std::vector<double> LoadAverage;
};

struct Metrics {
  double CPUUsagePercent = 0;  // omitted when 0
  MemoryMetric Memory;         // always written, possibly {}
};

// Always written as an object; every map omitted when empty.
struct Sensors {
  std::map<std::string, double> TemperatureCelsius;
  std::map<std::string, double> FanRPM;
  std::map<std::string, double> Additional;
};

struct RAIDDevice {
  std::string Device;
  std::string State;
  int64_t Slot = 0;
};

// Part of the format; this agent never produces one. Only Name, UUID and RebuildSpeed are
// omitted when empty.
struct RAIDArray {
  std::string Device;
  std::string Name;
  std::string Level;
  std::string State;
  int64_t TotalDevices = 0;
  int64_t ActiveDevices = 0;
  int64_t WorkingDevices = 0;
  int64_t FailedDevices = 0;
  int64_t SpareDevices = 0;
  std::string UUID;
  std::vector<RAIDDevice> Devices;
  double RebuildPercent = 0;
  std::string RebuildSpeed;
};

struct Report {
  AgentInfo Agent;
  HostInfo Host;
  host::Metrics Metrics;
  std::vector<Disk> Disks;                // omitted when empty
  std::vector<NetworkInterface> Network;  // omitted when empty
  host::Sensors Sensors;                  // always written
  std::vector<RAIDArray> RAID;            // omitted when empty
  std::vector<std::string> Tags;          // omitted when empty
  Time Timestamp;                         // always written, as UTC with Z
  std::string SequenceID;                 // omitted when empty
};

// The report as one JSON document. Fails with the writer's error when a float is not finite
// ("json: unsupported value: NaN") or the time is outside years 0-9999.
Result<std::string> EncodeReport(const Report& r);

}  // namespace movra::agents::host
