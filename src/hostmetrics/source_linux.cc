#include "hostmetrics/source_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include "base/strings.h"
#include "hostmetrics/zfs_internal.h"

namespace movra::hostmetrics {
namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return Error::New(std::string(what) + " " + path + ": " +
                    std::error_code(err, std::generic_category()).message());
}

// 32-bit builds need 64-bit block counts (_FILE_OFFSET_BITS=64), or statvfs fails with EOVERFLOW
// on a file system of more than 2^32 blocks and the disk goes missing from the report.
static_assert(sizeof(fsblkcnt_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

Result<FsStat> systemStatfs(const std::string& path) {
  struct statvfs st {};
  int rc;
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return sysError("statfs", path, errno);
  return FsStat{st.f_blocks, st.f_bfree, st.f_bavail, st.f_frsize};
}

Result<UnameInfo> systemUname() {
  struct utsname u {};
  if (::uname(&u) != 0) return sysError("uname", "", errno);
  return UnameInfo{u.nodename, u.release, u.machine};
}

Result<ProcStat> readProcStat(const Paths& paths) {
  auto text = readFileCapped(paths.proc("stat"));
  if (!text.ok()) return text.error();
  return parseProcStat(*text);
}

Result<std::vector<double>> sampleCPU(const Paths& paths, const Context& ctx,
                                      std::chrono::nanoseconds window, bool perCPU) {
  auto before = readProcStat(paths);
  if (!before.ok()) return before.error();
  if (ctx.waitFor(window)) return ctx.err();
  auto after = readProcStat(paths);
  if (!after.ok()) return after.error();
  if (!perCPU) return std::vector<double>{cpuBusyPercent(before->Total, after->Total)};
  std::vector<double> out;
  for (size_t i = 0; i < before->PerCPU.size() && i < after->PerCPU.size(); ++i) {
    out.push_back(cpuBusyPercent(before->PerCPU[i], after->PerCPU[i]));
  }
  return out;
}

Result<int> countCPUs(const Paths& paths, bool logical) {
  if (!logical) return Error::New("cpu counts: only logical CPUs are counted");
  if (auto st = readProcStat(paths); st.ok() && !st->PerCPU.empty()) {
    return static_cast<int>(st->PerCPU.size());
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return Error::New("cpu counts: unknown");
  return static_cast<int>(n);
}

template <class T>
Result<T> readAndParse(const std::string& path, Result<T> (*parse)(std::string_view)) {
  auto text = readFileCapped(path);
  if (!text.ok()) return text.error();
  return parse(*text);
}

void addAddress(Interface& iface, const struct ifaddrs* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  std::string_view mask;
  if (a->ifa_addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf) == nullptr) return;
    if (a->ifa_netmask != nullptr) {
      auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
      mask = {reinterpret_cast<const char*>(&m->sin_addr), sizeof m->sin_addr};
    }
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return;
    if (a->ifa_netmask != nullptr) {
      auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
      mask = {reinterpret_cast<const char*>(&m->sin6_addr), sizeof m->sin6_addr};
    }
  }
  iface.Addrs.push_back(std::string(buf) + "/" + std::to_string(prefixLength(mask)));
}

}  // namespace

std::string_view interfaceOfLabel(std::string_view label) {
  // Linux interface names cannot hold ":", so what follows one is an address label's suffix.
  return label.substr(0, label.find(':'));
}

std::vector<Interface> interfacesFromAddrs(const struct ifaddrs* head) {
  std::vector<Interface> out;
  for (auto* a = head; a != nullptr; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    // A labelled IPv4 address ("eth0:1") belongs to its interface, not to one of its own.
    const std::string_view name = interfaceOfLabel(a->ifa_name);
    Interface* iface = nullptr;
    for (auto& i : out) {
      if (i.Name == name) iface = &i;
    }
    if (iface == nullptr) {
      Interface fresh;
      fresh.Name = std::string(name);
      InterfaceFlags f;
      f.Up = (a->ifa_flags & IFF_UP) != 0;
      f.Broadcast = (a->ifa_flags & IFF_BROADCAST) != 0;
      f.Loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
      f.PointToPoint = (a->ifa_flags & IFF_POINTOPOINT) != 0;
      f.Multicast = (a->ifa_flags & IFF_MULTICAST) != 0;
      fresh.Flags = flagNames(f);
      out.push_back(std::move(fresh));
      iface = &out.back();
    }
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_INET:
      case AF_INET6:
        addAddress(*iface, a);
        break;
      case AF_PACKET: {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        size_t len = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
        iface->HardwareAddr = formatMAC({reinterpret_cast<const char*>(ll->sll_addr), len});
        break;
      }
      default:
        break;
    }
  }
  return out;
}

namespace {

Result<std::vector<Interface>> listInterfaces() {
  struct ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return sysError("getifaddrs", "", errno);
  std::vector<Interface> out = interfacesFromAddrs(head);
  ::freeifaddrs(head);
  return out;
}

// The first file of the list that can be read; empty text when none can.
std::string readFirst(const Paths& paths, std::initializer_list<std::string_view> candidates) {
  for (auto c : candidates) {
    if (auto text = readFileCapped(paths.path(c), 64 * 1024); text.ok()) return *text;
  }
  return {};
}

Result<HostInfoStat> readHostInfo(const LinuxOptions& o) {
  auto u = o.uname();
  if (!u.ok()) return u.error();
  HostInfoStat h;
  h.Hostname = hostRootHostname(o.paths);
  if (h.Hostname.empty()) h.Hostname = u->Nodename;
  h.KernelVersion = u->Release;
  h.KernelArch = u->Machine;
  Result<std::string> id = readMachineID(o.paths);
  h.HostID = id.ok() ? *id : "";
  Platform p = platformFromOsRelease(
      parseOsRelease(readFirst(o.paths, {"/etc/os-release", "/usr/lib/os-release"})));
  h.Platform = p.Name;
  h.PlatformFamily = p.Family;
  h.PlatformVersion = p.Version;
  return h;
}

// The mount points the latest mount listing found safe to query without the guard. Shared by
// the source's functions (both agent modules collect at once); a mount point missing from it,
// or from a listing older than the latest, keeps the guard.
struct DirectMounts {
  std::mutex mu;
  std::unordered_set<std::string> mounts;

  void replace(std::unordered_set<std::string> next) {
    std::lock_guard<std::mutex> lock(mu);
    mounts.swap(next);
  }
  bool contains(const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    return mounts.count(m) != 0;
  }
};

// statfs on the calling thread, with the guard's handling of a context already done.
Result<FsStat> unguardedStatfs(const Context& ctx, const std::string& path,
                               const StatfsFunc& statfs) {
  if (auto e = ctx.err(); !e.ok()) return Error::wrap("statfs " + quote(path), e);
  return statfs(path);
}

}  // namespace

Result<std::string> readMachineID(const Paths& paths) {
  for (std::string_view p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = readFileCapped(paths.path(p), 64 * 1024); text.ok()) return trimSpace(*text);
  }
  return Error::New("machine-id not found");
}

std::string hostRootHostname(const Paths& paths) {
  if (!paths.hostInit) return "";
  return trimSpace(readFirst(paths, {"/etc/hostname"}));
}

Result<bool> sharesHostNetwork(const Paths& host, const Paths& own) {
  auto link = [](const std::string& path) -> Result<std::string> {
    char buf[256];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return sysError("readlink", path, errno);
    return std::string(buf, static_cast<size_t>(n));
  };
  auto ownNs = link(own.proc("self/ns/net"));
  auto hostNs = link(host.proc("1/ns/net"));
  if (ownNs.ok() && hostNs.ok()) return *ownNs == *hostNs;
  // The host init's link needs ptrace rights over it; its net/dev is readable by anyone.
  auto names = [](const std::string& path) -> Result<std::vector<std::string>> {
    auto counters = readAndParse(path, parseNetDev);
    if (!counters.ok()) return counters.error();
    std::vector<std::string> out;
    for (const auto& c : *counters) out.push_back(c.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto ownNames = names(own.proc("self/net/dev"));
  if (!ownNames.ok()) return ownNames.error();
  auto hostNames = names(host.proc("1/net/dev"));
  if (!hostNames.ok()) return hostNames.error();
  return *ownNames == *hostNames;
}

Result<std::string> readFileCapped(const std::string& path, size_t maxBytes) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return sysError("open", path, errno);
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return sysError("read", path, e);
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return Error::New("read " + path + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Source linuxSource(LinuxOptions o) {
  if (!o.statfs) o.statfs = systemStatfs;
  if (!o.uname) o.uname = systemUname;
  const Paths p = o.paths;
  auto direct = std::make_shared<DirectMounts>();
  Source s;
  s.cpuCounts = [p](const Context&, bool logical) { return countCPUs(p, logical); };
  s.cpuPercent = [p](const Context& ctx, std::chrono::nanoseconds window, bool perCPU) {
    return sampleCPU(p, ctx, window, perCPU);
  };
  s.loadAvg = [p](const Context&) -> Result<std::optional<LoadAverages>> {
    auto l = readAndParse(p.proc("loadavg"), parseLoadavg);
    if (!l.ok()) return l.error();
    return std::optional<LoadAverages>(*l);
  };
  s.virtualMemory = [p](const Context&) { return readAndParse(p.proc("meminfo"), parseMeminfo); };
  s.diskPartitions = [p, direct](const Context&, bool all) -> Result<std::vector<Partition>> {
    // Container hosts may carry thousands of mounts.
    auto text = readFileCapped(p.ownProc("mountinfo"), 64 << 20);
    if (!text.ok()) return text.error();
    auto parts = parseMountinfo(*text);
    direct->replace(directStatfsMounts(parts));  // the whole table: filtered-out mounts count
    if (!all) {
      std::erase_if(parts,
                    [](const Partition& x) { return x.Device.empty() || x.Device[0] != '/'; });
    }
    return parts;
  };
  s.diskUsage = [p, direct, statfs = o.statfs, budget = o.usageBudget](
                    const Context& ctx, const std::string& mountpoint) -> Result<UsageStats> {
    // A dead network filesystem never returns from statvfs, a local one always does: only the
    // first kind pays for the guard's hand-off to a worker thread.
    const std::string path = p.path(mountpoint);
    auto st = direct->contains(mountpoint) ? unguardedStatfs(ctx, path, statfs)
                                           : guardedStatfs(ctx, path, budget, statfs);
    if (!st.ok()) return st.error();
    return usageFromFsStat(mountpoint, *st);
  };
  s.netInterfaces = [](const Context&) { return listInterfaces(); };
  s.netIOCounters = [p](const Context&,
                        bool perInterface) -> Result<std::vector<InterfaceCounters>> {
    auto c = readAndParse(p.ownProc("net/dev"), parseNetDev);
    if (!c.ok() || perInterface) return c;
    InterfaceCounters all{"all", 0, 0};
    for (const auto& x : *c) {
      all.BytesSent += x.BytesSent;
      all.BytesRecv += x.BytesRecv;
    }
    return std::vector<InterfaceCounters>{all};
  };
  s.queryZpoolStats = fetchZpoolStats;
  s.hostInfo = [o](const Context&) { return readHostInfo(o); };
  s.uptime = [p](const Context&) { return readAndParse(p.proc("uptime"), parseUptime); };
  return s;
}

Source platformSource(std::string_view hostRoot) {
  LinuxOptions o;
  o.paths = hostPaths(hostRoot);
  return linuxSource(std::move(o));
}

}  // namespace movra::hostmetrics
