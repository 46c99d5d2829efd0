// Pure parsers for the Linux source: each takes the text of one /proc (or /etc) file and
// returns plain values. No I/O here; source_linux.cc reads, these parse. Declared for tests;
// those other modules use too are in procfs.h.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hostmetrics/procfs.h"
#include "hostmetrics/source.h"

namespace movra::hostmetrics {

Result<LoadAverages> parseLoadavg(std::string_view text);

// Receive and transmit byte counters per interface; malformed lines are skipped.
Result<std::vector<InterfaceCounters>> parseNetDev(std::string_view text);

// Every mount of /proc/self/mountinfo: device = mount source, type = the field after " - ",
// octal escapes (\040 and the like) decoded. Malformed lines are skipped. The partitions view
// the text, which the list keeps (escapes are decoded in place).
PartitionList parseMountinfo(std::string text);
std::string unescapeMountField(std::string_view field);

// KEY=VALUE lines with shell-style quoting ("..." with backslash escapes, or '...').
std::map<std::string, std::string> parseOsRelease(std::string_view text);
struct Platform {
  std::string Name;     // ID
  std::string Family;   // first word of ID_LIKE, else ID
  std::string Version;  // VERSION_ID
};
Platform platformFromOsRelease(const std::map<std::string, std::string>& osRelease);

// The figures of statvfs(2).
struct FsStat {
  uint64_t Blocks = 0;  // f_blocks
  uint64_t Bfree = 0;   // f_bfree
  uint64_t Bavail = 0;  // f_bavail
  uint64_t Frsize = 0;  // f_frsize
};
// total = Blocks*Frsize, free = Bavail*Frsize (what unprivileged users may still use),
// used = (Blocks - Bfree)*Frsize, percent = used / (used + free) * 100.
UsageStats usageFromFsStat(const FsStat& st);

// Interface helpers for getifaddrs results.
struct InterfaceFlags {
  bool Up = false, Broadcast = false, Loopback = false, PointToPoint = false, Multicast = false;
};
std::vector<std::string> flagNames(const InterfaceFlags& f);
// Lower-case hex pairs joined by ":"; empty for no bytes or all zero bytes.
std::string formatMAC(std::string_view bytes);
// Number of leading one bits of a netmask.
int prefixLength(std::string_view maskBytes);

}  // namespace movra::hostmetrics
