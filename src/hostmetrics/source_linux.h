// The Linux host statistics source: /proc, /etc, statvfs(2), getifaddrs(3), uname(2).
//
// Files are read under a root directory passed as a value, so tests point the source at a
// fixture tree (testdata/proc/<scenario>/); every path under it resolves as on the host whose
// root it is (root_fs.h). statvfs and uname are function references in the options, so tests
// replace them too; network interfaces always come from the live host.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "hostmetrics/paths.h"
#include "hostmetrics/procfs_internal.h"
#include "hostmetrics/root_fs.h"
#include "hostmetrics/source.h"
#include "hostmetrics/usage_guard_internal.h"

struct ifaddrs;

namespace movra::hostmetrics {

struct UnameInfo {
  std::string Nodename;
  std::string Release;
  std::string Machine;
};

struct LinuxOptions {
  Paths paths;
  StatfsFunc statfs;                                               // empty: statfsInRoot
  std::function<Result<UnameInfo>()> uname;                        // empty: uname(2)
  std::chrono::nanoseconds usageBudget = std::chrono::seconds(2);  // per statvfs call
};

// A complete source (queryZpoolStats included). The returned functions copy the options.
// Under a host root (paths.hostInit) the host name is the host's /etc/hostname, since the
// agent's own may be its container's; uname's name stays the fallback.
Source linuxSource(LinuxOptions options = {});

// Contents of <root>/etc/machine-id, else <root>/var/lib/dbus/machine-id, trimmed (even when
// empty): the first that can be read. Error: "machine-id not found".
Result<std::string> readMachineID(const Paths& paths);

// The interface an address of getifaddrs(3) belongs to: its name without an address label's
// ":suffix" ("eth0:1" is eth0).
std::string_view interfaceOfLabel(std::string_view label);

// One entry per interface of the list, in order of first appearance, with its flags, hardware
// address and address texts; labelled aliases join their interface.
std::vector<Interface> interfacesFromAddrs(const struct ifaddrs* head);

// The name in <root>/etc/hostname, trimmed, under a host root (paths.hostInit); empty when the
// root is the agent's own or the file cannot be read.
std::string hostRootHostname(const Paths& paths);

// Whether the agent's network namespace (/proc/self/ns/net) is that of the host's init
// (<root>/proc/1/ns/net). An unprivileged agent may not read the host init's namespace link;
// it then compares the interface names of both net/dev files. own is the agent's own root
// (tests point it at a fixture).
Result<bool> sharesHostNetwork(const Paths& host, const Paths& own = {});

// Reads a whole file, failing when it holds more than maxBytes (sizes under /proc are not
// trustworthy, so the file is read to its end). path is the agent's own; a file under a host
// root is read with readInRoot.
Result<std::string> readFileCapped(const std::string& path, size_t maxBytes = 1 << 20);

// readFileCapped of the file the host names absolute ("/proc/stat"), resolved under the root as
// the host would resolve it (openInRoot, root_fs.h). Errors show paths.path(absolute).
Result<std::string> readInRoot(const Paths& paths, std::string_view absolute,
                               size_t maxBytes = 1 << 20);

// readInRoot of the file at relative below the folder dir, an O_PATH descriptor of the folder
// the host names dirAbsolute under the root (readers of many files below one folder spare the
// kernel the walk down to it): under a host root resolved with that folder as its root, under
// the agent's own a plain open below it, as readInRoot opens there. The file is taken to
// be whole once a read returns less than was asked, as the kernel's one-record files
// (cgroup counters) and regular files are. Errors name the file as readInRoot does.
Result<std::string> readBelow(const FileDescriptor& dir, const Paths& paths,
                              std::string_view dirAbsolute, std::string_view relative,
                              size_t maxBytes);

// statvfs(2) of the mount point the host names mountpoint, resolved under root: it is opened
// there with O_PATH and asked with fstatvfs(2). Under the agent's own root ("/"), a plain
// statvfs(2). This is the statfs of linuxSource when LinuxOptions gives none.
Result<FsStat> statfsInRoot(std::string_view root, const std::string& mountpoint);

}  // namespace movra::hostmetrics
