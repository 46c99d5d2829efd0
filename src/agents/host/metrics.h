// Metric records shared by the host report and the container-host report, with their JSON
// encoders. Plain values: copyable, no invariants, safe to share read-only between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"

namespace movra::agents::host {

struct MemoryMetric {
  int64_t TotalBytes = 0;
  int64_t UsedBytes = 0;
  int64_t FreeBytes = 0;
  double Usage = 0;  // percent
  int64_t SwapTotal = 0;
  int64_t SwapUsed = 0;
  bool operator==(const MemoryMetric&) const = default;
};

struct Disk {
  std::string Device;
  std::string Mountpoint;
  std::string Filesystem;
  std::string Type;
  int64_t TotalBytes = 0;
  int64_t UsedBytes = 0;
  int64_t FreeBytes = 0;
  double Usage = 0;  // percent
  bool operator==(const Disk&) const = default;
};

struct NetworkInterface {
  std::string Name;
  std::string MAC;  // lower-case hex pairs joined by ":", empty when the interface has none
  std::vector<std::string> Addresses;  // "192.168.1.20/24", "fe80::1/64"
  uint64_t RXBytes = 0;
  uint64_t TXBytes = 0;
  std::optional<int64_t> SpeedMbps;  // part of the format; never filled by this agent
  bool operator==(const NetworkInterface&) const = default;
};

// Each writes one JSON object (keys in field order, zero values left out except "name" of an
// interface). A non-finite Usage is recorded as the writer's encoding error.
void encode(JsonWriter& w, const MemoryMetric& m);
void encode(JsonWriter& w, const Disk& d);
void encode(JsonWriter& w, const NetworkInterface& n);

}  // namespace movra::agents::host
