#include "hostmetrics/source_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "base/strings.h"
#include "hostmetrics/root_fs.h"
#include "hostmetrics/zfs_internal.h"

namespace movra::hostmetrics {
namespace {

Error sysError(std::string_view what, const std::string& path, int err) {
  return osError(std::string(what) + " " + path, err);
}

Result<UnameInfo> systemUname() {
  struct utsname u {};
  if (::uname(&u) != 0) return sysError("uname", "", errno);
  return UnameInfo{u.nodename, u.release, u.machine};
}

Result<ProcStat> readProcStat(const Paths& paths, bool perCPUTimes) {
  auto text = readInRoot(paths, Paths::inRootProc("stat"));
  if (!text.ok()) return text.error();
  return parseProcStat(*text, perCPUTimes);
}

Result<std::vector<double>> sampleCPU(const Paths& paths, const Context& ctx,
                                      std::chrono::nanoseconds window, bool perCPU) {
  auto before = readProcStat(paths, perCPU);
  if (!before.ok()) return before.error();
  if (ctx.waitFor(window)) return ctx.err();
  auto after = readProcStat(paths, perCPU);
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
  if (auto st = readProcStat(paths, false); st.ok() && st->CPUs > 0) {
    return static_cast<int>(st->CPUs);
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return Error::New("cpu counts: unknown");
  return static_cast<int>(n);
}

template <class T>
Result<T> readAndParse(const Paths& paths, const std::string& absolute,
                       Result<T> (*parse)(std::string_view)) {
  auto text = readInRoot(paths, absolute);
  if (!text.ok()) return text.error();
  return parse(*text);
}

// Dotted decimal, as inet_ntop writes it (which formats through printf).
std::string_view formatIPv4(const in_addr& addr, char (&buf)[INET6_ADDRSTRLEN]) {
  unsigned char b[4];
  std::memcpy(b, &addr, sizeof b);
  char* p = buf;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *p++ = '.';
    if (b[i] >= 100) *p++ = static_cast<char>('0' + b[i] / 100);
    if (b[i] >= 10) *p++ = static_cast<char>('0' + b[i] / 10 % 10);
    *p++ = static_cast<char>('0' + b[i] % 10);
  }
  return {buf, static_cast<size_t>(p - buf)};
}

void addAddress(Interface& iface, const struct ifaddrs* a) {
  char buf[INET6_ADDRSTRLEN] = {};
  std::string_view text;
  std::string_view mask;
  if (a->ifa_addr->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    text = formatIPv4(in->sin_addr, buf);
    if (a->ifa_netmask != nullptr) {
      auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
      mask = {reinterpret_cast<const char*>(&m->sin_addr), sizeof m->sin_addr};
    }
  } else {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf) == nullptr) return;
    text = buf;
    if (a->ifa_netmask != nullptr) {
      auto* m = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
      mask = {reinterpret_cast<const char*>(&m->sin6_addr), sizeof m->sin6_addr};
    }
  }
  std::string& out = iface.Addrs.emplace_back();
  out.reserve(text.size() + 4);
  out.append(text).append("/").append(std::to_string(prefixLength(mask)));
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
    // Searched anew for each entry, because push_back may move the elements and leave an older
    // pointer dangling.
    Interface* iface = nullptr;
    for (auto& i : out) {
      if (i.Name == name) iface = &i;
    }
    if (iface == nullptr) {
      // Flags come from the first entry seen for a name; later entries only add addresses or set
      // the hardware address.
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
    // This check follows the creation step so that an interface without an address is still listed
    // by name and flags.
    if (a->ifa_addr == nullptr) continue;
    switch (a->ifa_addr->sa_family) {
      case AF_INET:
      case AF_INET6:
        addAddress(*iface, a);
        break;
      case AF_PACKET: {
        auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
        // sll_addr has room for 8 bytes, but sll_halen may state a longer address, such as the 20
        // bytes of InfiniBand; the smaller of the two keeps the read inside the array.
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
  // Names and addresses are copied into strings here, so the list can be freed right after.
  std::vector<Interface> out = interfacesFromAddrs(head);
  ::freeifaddrs(head);
  return out;
}

// The first file of the list that can be read; empty text when none can.
std::string readFirst(const Paths& paths, std::initializer_list<std::string_view> candidates) {
  for (auto c : candidates) {
    if (auto text = readInRoot(paths, c, 64 * 1024); text.ok()) return *text;
  }
  return {};
}

// Only a failing uname fails the whole answer. An unreadable machine id becomes an empty HostID,
// and a missing os-release gives the parser empty text.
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
  MountSet mounts;

  void replace(MountSet next) {
    std::lock_guard<std::mutex> lock(mu);
    std::swap(mounts, next);
  }
  bool contains(const std::string& m) {
    std::lock_guard<std::mutex> lock(mu);
    return mounts.contains(m);
  }
};

}  // namespace

Result<std::string> readMachineID(const Paths& paths) {
  for (std::string_view p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (auto text = readInRoot(paths, p, 64 * 1024); text.ok()) return trimSpace(*text);
  }
  return Error::New("machine-id not found");
}

std::string hostRootHostname(const Paths& paths) {
  if (!paths.hostInit) return "";
  return trimSpace(readFirst(paths, {"/etc/hostname"}));
}

Result<bool> sharesHostNetwork(const Paths& host, const Paths& own) {
  auto link = [](const Paths& paths, const std::string& absolute) -> Result<std::string> {
    Result<FileDescriptor> fd = openInRoot(paths.root, absolute, O_PATH | O_NOFOLLOW);
    if (!fd.ok()) return fd.error();
    char buf[256];
    ssize_t n = ::readlinkat(fd->get(), "", buf, sizeof buf);
    if (n < 0) return sysError("readlink", paths.path(absolute), errno);
    return std::string(buf, static_cast<size_t>(n));
  };
  auto ownNs = link(own, Paths::inRootProc("self/ns/net"));
  auto hostNs = link(host, Paths::inRootProc("1/ns/net"));
  if (ownNs.ok() && hostNs.ok()) return *ownNs == *hostNs;
  // The host init's link needs ptrace rights over it; its net/dev is readable by anyone.
  auto names = [](const Paths& paths,
                  const std::string& absolute) -> Result<std::vector<std::string>> {
    auto counters = readAndParse(paths, absolute, parseNetDev);
    if (!counters.ok()) return counters.error();
    std::vector<std::string> out;
    for (const auto& c : *counters) out.push_back(c.Name);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto ownNames = names(own, Paths::inRootProc("self/net/dev"));
  if (!ownNames.ok()) return ownNames.error();
  auto hostNames = names(host, Paths::inRootProc("1/net/dev"));
  if (!hostNames.ok()) return hostNames.error();
  return *ownNames == *hostNames;
}

namespace {

// Reads fd to its end (with shortReadEnds, to its first read that returns less than asked);
// name() is the file's name for a message, made only for one.
template <class Name>
Result<std::string> readCapped(const FileDescriptor& fd, const Name& name, size_t maxBytes,
                               bool shortReadEnds = false) {
  // Opened without blocking (a FIFO would wait for a writer, and a pass and the agent's stop
  // with it): only a regular file is read.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return sysError("stat", name(), errno);
  if (!S_ISREG(st.st_mode)) return Error::New("read " + name() + ": not a regular file");
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", name(), errno);
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      return Error::New("read " + name() + ": larger than " + std::to_string(maxBytes) + " bytes");
    }
    out.append(buf, static_cast<size_t>(n));
    if (shortReadEnds && static_cast<size_t>(n) < sizeof buf) break;
  }
  return out;
}

}  // namespace

Result<std::string> readFileCapped(const std::string& path, size_t maxBytes) {
  Result<FileDescriptor> fd = openInRoot("/", path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return fd.error();
  return readCapped(
      *fd, [&] { return path; }, maxBytes);
}

Result<std::string> readInRoot(const Paths& paths, std::string_view absolute, size_t maxBytes) {
  Result<FileDescriptor> fd = openInRoot(paths.root, absolute, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return fd.error();
  return readCapped(
      *fd, [&] { return paths.path(absolute); }, maxBytes);
}

Result<std::string> readBelow(const FileDescriptor& dir, const Paths& paths,
                              std::string_view dirAbsolute, std::string_view relative,
                              size_t maxBytes) {
  auto name = [&] { return paths.path(std::string(dirAbsolute).append("/").append(relative)); };
  int fd;
  if (paths.isOwnRoot()) {
    // As readInRoot opens a file of the agent's own root: a plain open.
    std::string_view rest = relative;
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    fd = rest.empty() ? -ENOENT : openNamed(dir.get(), rest, O_RDONLY | O_NONBLOCK);
  } else {
    fd = openUnder(dir.get(), relative, O_RDONLY | O_NONBLOCK);
  }
  if (fd < 0) return osError("open " + name(), -fd);
  return readCapped(FileDescriptor(fd), name, maxBytes, true);
}

// 32-bit builds need 64-bit block counts (_FILE_OFFSET_BITS=64), or statvfs fails with EOVERFLOW
// on a file system of more than 2^32 blocks and the disk goes missing from the report.
static_assert(sizeof(fsblkcnt_t) == 8, "build with -D_FILE_OFFSET_BITS=64");

namespace {

// statfsInRoot for a root already split into Paths: under the agent's own root the mount point
// is its own path, and no path text is made unless there is an error to tell.
Result<FsStat> statfsUnder(const Paths& p, const std::string& mountpoint) {
  struct statvfs st {};
  int rc;
  if (p.isOwnRoot()) {  // as it always was
    do {
      rc = ::statvfs(mountpoint.c_str(), &st);
    } while (rc != 0 && errno == EINTR);
  } else {
    Result<FileDescriptor> fd = openInRoot(p.root, mountpoint, O_PATH);
    if (!fd.ok()) return Error::wrap("statfs", fd.error());
    do {
      rc = ::fstatvfs(fd->get(), &st);
    } while (rc != 0 && errno == EINTR);
  }
  if (rc != 0) return sysError("statfs", p.path(mountpoint), errno);
  return FsStat{st.f_blocks, st.f_bfree, st.f_bavail, st.f_frsize};
}

}  // namespace

Result<FsStat> statfsInRoot(std::string_view root, const std::string& mountpoint) {
  return statfsUnder(Paths{std::string(root)}, mountpoint);
}

Source linuxSource(LinuxOptions o) {
  if (!o.uname) o.uname = systemUname;
  const Paths p = o.paths;
  auto direct = std::make_shared<DirectMounts>();
  Source s;
  s.paths = p;
  s.cpuCounts = [p](const Context&, bool logical) { return countCPUs(p, logical); };
  s.cpuPercent = [p](const Context& ctx, std::chrono::nanoseconds window, bool perCPU) {
    return sampleCPU(p, ctx, window, perCPU);
  };
  s.loadAvg = [p](const Context&) -> Result<std::optional<LoadAverages>> {
    auto l = readAndParse(p, Paths::inRootProc("loadavg"), parseLoadavg);
    if (!l.ok()) return l.error();
    return std::optional<LoadAverages>(*l);
  };
  s.virtualMemory = [p](const Context&) {
    return readAndParse(p, Paths::inRootProc("meminfo"), parseMeminfo);
  };
  s.diskPartitions = [p, direct](const Context&, bool all) -> Result<PartitionList> {
    // Container hosts may carry thousands of mounts.
    auto text = readInRoot(p, p.inRootOwnProc("mountinfo"), 64 << 20);
    if (!text.ok()) return text.error();
    PartitionList list = parseMountinfo(std::move(*text));
    direct->replace(directStatfsMounts(list.parts));  // the whole table: filtered-out mounts count
    if (!all) {
      std::erase_if(list.parts,
                    [](const Partition& x) { return x.Device.empty() || x.Device[0] != '/'; });
    }
    return list;
  };
  s.diskUsage = [p, direct, statfs = o.statfs, budget = o.usageBudget](
                    const Context& ctx, const std::string& mountpoint) -> Result<UsageStats> {
    // A dead network filesystem never returns from statvfs, a local one always does: only the
    // first kind pays for the guard's hand-off to a worker thread (and for what it needs: the
    // path as its key, a query that outlives this call).
    Result<FsStat> st = [&]() -> Result<FsStat> {
      if (direct->contains(mountpoint)) {
        if (auto e = ctx.err(); !e.ok()) {
          return Error::wrap("statfs " + quote(p.path(mountpoint)), e);
        }
        // The host's mount point, resolved under its root: a link there leads where it does there.
        return statfs ? statfs(p.path(mountpoint)) : statfsUnder(p, mountpoint);
      }
      const StatfsFunc query = statfs ? statfs : [root = p.root, mountpoint](const std::string&) {
        return statfsInRoot(root, mountpoint);
      };
      return guardedStatfs(ctx, p.path(mountpoint), budget, query);
    }();
    if (!st.ok()) return st.error();
    return usageFromFsStat(*st);
  };
  s.netInterfaces = [](const Context&) { return listInterfaces(); };
  s.netIOCounters = [p](const Context&,
                        bool perInterface) -> Result<std::vector<InterfaceCounters>> {
    auto c = readAndParse(p, p.inRootOwnProc("net/dev"), parseNetDev);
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
  s.uptime = [p](const Context&) {
    return readAndParse(p, Paths::inRootProc("uptime"), parseUptime);
  };
  return s;
}

Source platformSource(std::string_view hostRoot) {
  LinuxOptions o;
  o.paths = hostPaths(hostRoot);
  return linuxSource(std::move(o));
}

}  // namespace movra::hostmetrics
