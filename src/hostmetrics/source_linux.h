// The Linux host statistics source: /proc, /etc, statvfs(2), getifaddrs(3), uname(2).
//
// Files are read under a root directory passed as a value, so tests point the source at a
// fixture tree (testdata/proc/<scenario>/). The system calls that cannot be redirected by a
// root (statvfs, uname) are function references in the options, so tests replace them too;
// network interfaces always come from the live host.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hostmetrics/procfs_internal.h"
#include "hostmetrics/source.h"
#include "hostmetrics/usage_guard_internal.h"

struct ifaddrs;

namespace movra::hostmetrics {

// Absolute paths of the host joined under a root: Paths{"/tmp/fx"}.proc("stat") is
// "/tmp/fx/proc/stat". The default root "/" gives the paths unchanged.
struct Paths {
  std::string root = "/";
  std::string path(std::string_view absolute) const;
  std::string proc(std::string_view relative) const;
};

struct UnameInfo {
  std::string Nodename;
  std::string Release;
  std::string Machine;
};

struct LinuxOptions {
  Paths paths;
  StatfsFunc statfs;                                               // empty: statvfs(2)
  std::function<Result<UnameInfo>()> uname;                        // empty: uname(2)
  std::chrono::nanoseconds usageBudget = std::chrono::seconds(2);  // per statvfs call
};

// A complete source (queryZpoolStats included). The returned functions copy the options.
Source linuxSource(LinuxOptions options = {});

// The interface an address of getifaddrs(3) belongs to: its name without an address label's
// ":suffix" ("eth0:1" is eth0).
std::string_view interfaceOfLabel(std::string_view label);

// One entry per interface of the list, in order of first appearance, with its flags, hardware
// address and address texts; labelled aliases join their interface.
std::vector<Interface> interfacesFromAddrs(const struct ifaddrs* head);

// Reads a whole file, failing when it holds more than maxBytes (sizes under /proc are not
// trustworthy, so the file is read to its end).
Result<std::string> readFileCapped(const std::string& path, size_t maxBytes = 1 << 20);

}  // namespace movra::hostmetrics
