/*
 * Exercises the Linux host source end to end, mostly against files a test controls instead of the
 * machine it runs on. A test points LinuxOptions at a fixture tree or a temporary folder, replaces
 * uname or statvfs where the answer must be fixed, builds a Source and compares what its
 * operations return with numbers from those files. Interface listing has no root to redirect, so
 * it is tested one level lower, by handing interfacesFromAddrs a hand-linked address list. The
 * readers below the source (machine ID, capped files, files below a folder, namespace comparison)
 * are called directly, with their error texts checked too. One test at the end builds the platform
 * source and reads the live host.
 */
#include "hostmetrics/source_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <sys/stat.h>
#include <unistd.h>
#include <deque>

#include <algorithm>

#include "hostmetrics/collector.h"
#include "hostmetrics/collector_internal.h"
#include "testing/temp_dir.h"

namespace movra::hostmetrics {
namespace {

using namespace std::chrono_literals;

// Builds a source over testdata/proc/<scenario>. Only the root is set, not hostInit, so the host
// name comes from the fake uname and not from the tree's /etc/hostname. Disk usage fails by
// design: a test that needs it must bring its own statfs.
Source fixture(const std::string& scenario) {
  LinuxOptions o;
  // The two literals are joined by the compiler, so MOVRA_TESTDATA_DIR must expand to a string
  // literal.
  o.paths.root = MOVRA_TESTDATA_DIR "/proc/" + scenario;
  o.uname = [] { return Result<UnameInfo>(UnameInfo{"web-1", "6.1.0-18-amd64", "x86_64"}); };
  o.statfs = [](const std::string&) -> Result<FsStat> { return Error::New("not faked"); };
  return linuxSource(o);
}

TEST(LinuxSource, DebianTree) {
  Source s = fixture("debian");
  auto ctx = Context::background();
  // The count has to come from the tree's /proc/stat: countCPUs falls back to sysconf when it
  // finds none there, and that would report the machine running the test.
  EXPECT_EQ(*s.cpuCounts(ctx, true), 4);
  auto l = s.loadAvg(ctx);
  ASSERT_TRUE(l.ok() && l->has_value());
  EXPECT_EQ((*l)->Load15, 0.59);

  auto m = s.virtualMemory(ctx);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->Total, 16314248ull * 1024);
  // Used is not total minus free. That would be 16314248 - 8123456 = 8190792 KiB, while 4078562
  // KiB is expected here.
  EXPECT_EQ(m->Used, (16314248ull - 12235686) * 1024);
  EXPECT_EQ(m->Free, 8123456ull * 1024);
  EXPECT_EQ(m->SwapFree, 1048574ull * 1024);

  EXPECT_EQ(*s.uptime(ctx), 350735u);
  auto c = s.netIOCounters(ctx, true);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->size(), 3u);
  EXPECT_EQ((*c)[1].Name, "eth0");
  EXPECT_EQ((*c)[1].BytesRecv, 987654321u);
  EXPECT_EQ((*c)[2].Name, "docker0");
  EXPECT_EQ((*c)[2].BytesSent, 6000u);

  auto parts = s.diskPartitions(ctx, true);
  ASSERT_TRUE(parts.ok());
  EXPECT_EQ(parts->size(), 21u);
  auto devices = s.diskPartitions(ctx, false);
  ASSERT_TRUE(devices.ok());
  // Reading Device[0] is valid because the listing without "all" erases partitions with an empty
  // device before it looks at the first character.
  for (const auto& p : *devices) EXPECT_EQ(p.Device[0], '/') << p.Device;

  auto h = s.hostInfo(ctx);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->Hostname, "web-1");
  EXPECT_EQ(h->HostID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(h->Platform, "debian");
  EXPECT_EQ(h->PlatformFamily, "debian");
  EXPECT_EQ(h->PlatformVersion, "12");
  EXPECT_EQ(h->KernelVersion, "6.1.0-18-amd64");
  EXPECT_EQ(h->KernelArch, "x86_64");

  // The fixture's counters do not move: an idle window, then cancellation ends the wait.
  auto p = s.cpuPercent(ctx, 1ms, false);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, std::vector<double>{0});
  EXPECT_EQ(s.cpuPercent(ctx, 1ms, true)->size(), 4u);
  // The one-hour window shows that the wait itself is cut short: sampleCPU takes its first sample,
  // waitFor reports the cancellation, and the context's error is returned without a second sample.
  // Were cancellation ignored, the test would hang here.
  auto cancelled = ctx.withCancel();
  cancelled.cancel();
  EXPECT_FALSE(s.cpuPercent(cancelled, 1h, false).ok());
}

TEST(LinuxSource, LegacyTreeFallbacks) {
  Source s = fixture("legacy");
  auto ctx = Context::background();
  EXPECT_EQ(*s.cpuCounts(ctx, true), 1);
  auto m = s.virtualMemory(ctx);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Used, 400000ull * 1024);  // total - free - buffers - cached
  EXPECT_EQ(m->SwapTotal, 0u);

  auto h = s.hostInfo(ctx);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->HostID, "4e1f2b3a9c8d7e6f5a4b3c2d1e0f9a8b");  // /var/lib/dbus, trimmed
  EXPECT_EQ(h->Platform, "rocky");                           // /usr/lib/os-release
  EXPECT_EQ(h->PlatformFamily, "rhel");
  EXPECT_EQ(h->PlatformVersion, "9.3");

  auto l = s.loadAvg(ctx);  // no loadavg file
  ASSERT_FALSE(l.ok());
  // The message has to name the file, so that a failed read can be traced to its path under the
  // root.
  EXPECT_NE(l.error().text().find("/proc/loadavg"), std::string::npos) << l.error().text();
  EXPECT_FALSE(s.uptime(ctx).ok());
  EXPECT_FALSE(s.diskPartitions(ctx, true).ok());
}

// A getifaddrs(3) list built by hand: what the kernel gives for an interface with a labelled
// IPv4 alias.
class IfaddrsFixture {
 public:
  // Adds an AF_PACKET entry, the kind that carries the hardware address. sll_addr holds eight
  // bytes, so mac may not be longer. There is no netmask, as interfacesFromAddrs does not read one
  // for this family.
  void packet(const char* name, unsigned flags, std::initializer_list<unsigned char> mac) {
    sockaddr_ll& ll = packets_.emplace_back();
    ll.sll_family = AF_PACKET;
    ll.sll_halen = static_cast<unsigned char>(mac.size());
    std::copy(mac.begin(), mac.end(), ll.sll_addr);
    add(name, flags, reinterpret_cast<sockaddr*>(&ll), nullptr);
  }
  // Adds an IPv4 entry with its netmask. Both addresses live in v4s_; the reference a stays valid
  // through the second emplace_back because a deque does not move its elements when it grows at
  // the end. A vector could leave it dangling.
  void v4(const char* name, unsigned flags, const char* addr, const char* mask) {
    sockaddr_in& a = v4s_.emplace_back();
    sockaddr_in& m = v4s_.emplace_back();
    a.sin_family = m.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    inet_pton(AF_INET, mask, &m.sin_addr);
    add(name, flags, reinterpret_cast<sockaddr*>(&a), reinterpret_cast<sockaddr*>(&m));
  }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  // Links a new entry to the end of the list. The name is stored as a pointer, not copied, so it
  // must outlive the fixture's use; the tests pass literals. emplace_back zeroes the entry, which
  // leaves ifa_next null and so ends the list until another entry follows.
  void add(const char* name, unsigned flags, sockaddr* addr, sockaddr* mask) {
    ifaddrs& e = entries_.emplace_back();
    e.ifa_name = const_cast<char*>(name);
    e.ifa_flags = flags;
    e.ifa_addr = addr;
    e.ifa_netmask = mask;
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &e;
  }
  std::deque<ifaddrs> entries_;  // stable addresses as the list grows
  std::deque<sockaddr_ll> packets_;
  std::deque<sockaddr_in> v4s_;
};

TEST(InterfacesFromAddrs, LabelledAliasesJoinTheirInterface) {
  const unsigned up = IFF_UP | IFF_BROADCAST;
  IfaddrsFixture f;
  f.packet("d0", up, {0x02, 0, 0, 0, 0, 0xd0});
  f.packet("d1", up, {0x02, 0, 0, 0, 0, 0xd1});
  // The addresses come after both packet entries and alternate between interfaces, so an alias
  // must be matched against every interface found so far, not just the latest.
  f.v4("d0", up, "10.9.0.1", "255.255.255.0");
  f.v4("d0:1", up, "10.9.1.1", "255.255.0.0");
  f.v4("d1:web", up, "10.8.0.1", "255.0.0.0");
  f.v4("d0:2", up, "10.9.2.1", "255.255.255.255");

  std::vector<Interface> got = interfacesFromAddrs(f.head());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "d0");
  EXPECT_EQ(got[0].HardwareAddr, "02:00:00:00:00:d0");
  EXPECT_EQ(got[0].Addrs, (std::vector<std::string>{"10.9.0.1/24", "10.9.1.1/16", "10.9.2.1/32"}));
  EXPECT_EQ(got[1].Name, "d1");
  EXPECT_EQ(got[1].Addrs, (std::vector<std::string>{"10.8.0.1/8"}));

  EXPECT_EQ(interfaceOfLabel("eth0:backup"), "eth0");
  EXPECT_EQ(interfaceOfLabel("eth0"), "eth0");
  EXPECT_TRUE(interfacesFromAddrs(nullptr).empty());
}

// Addresses are written as inet_ntop writes them: every width of each byte.
TEST(InterfacesFromAddrs, DottedDecimal) {
  IfaddrsFixture f;
  std::vector<std::string> want;
  for (int at = 0; at < 4; ++at) {
    // The values sit on both sides of each change in digit count. 100 is the telling one: its
    // middle zero must be written although it is zero, while 9 must get no leading zero. Four
    // positions by nine values make 36 addresses.
    for (int v : {0, 1, 9, 10, 99, 100, 199, 200, 255}) {
      int b[4] = {192, 0, 2, 7};
      b[at] = v;
      want.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                     std::to_string(b[2]) + "." + std::to_string(b[3]));
    }
  }
  for (const std::string& a : want) f.v4("e0", IFF_UP, a.c_str(), "255.255.255.255");
  std::vector<Interface> got = interfacesFromAddrs(f.head());
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].Addrs.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[0].Addrs[i], want[i] + "/32");
}

// A container's view of its host mounted at the fixture root: the container's own mounts,
// interfaces and identity sit beside the host init's and must not leak into what is reported.
TEST(LinuxSource, HostRootReportsTheHostNotTheContainer) {
  const std::string root = MOVRA_TESTDATA_DIR "/proc/hostroot";
  std::vector<std::string> statted;
  LinuxOptions o;
  // The trailing slash must not survive into the paths: the statfs calls below are expected at
  // root + "/boot", with a single slash.
  o.paths = hostPaths(root + "/");
  o.uname = [] { return Result<UnameInfo>(UnameInfo{"c0ffee", "6.1.0-18-amd64", "x86_64"}); };
  // The fake records into a local by reference, so statted has to outlive the source. It receives
  // the path with the root in front, not the mount point as the host names it.
  o.statfs = [&statted](const std::string& path) -> Result<FsStat> {
    statted.push_back(path);
    return FsStat{1000, 400, 300, 4096};
  };
  Source s = linuxSource(o);
  auto ctx = Context::background();

  auto h = s.hostInfo(ctx);
  ASSERT_TRUE(h.ok()) << h.error().text();
  // The tree's /etc/hostname wins over the "c0ffee" that uname gives, because hostPaths marks this
  // as a host root.
  EXPECT_EQ(h->Hostname, "node-7");
  EXPECT_EQ(h->HostID, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(h->Platform, "ubuntu");
  EXPECT_EQ(h->PlatformVersion, "22.04");
  EXPECT_EQ(*s.uptime(ctx), 350735u);

  // Under a host root the counters are read from proc/1/net/dev, not proc/self/net/dev, which
  // would list the container's interfaces.
  auto c = s.netIOCounters(ctx, true);
  ASSERT_TRUE(c.ok()) << c.error().text();
  std::vector<std::string> names;
  for (const auto& x : *c) names.push_back(x.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "enp1s0", "docker0"}));

  std::vector<std::string> mounts;
  for (const auto& d : collectDisks(s, ctx)) {
    mounts.push_back(d.Mountpoint);
    EXPECT_EQ(d.TotalBytes, 1000 * 4096) << d.Mountpoint;
  }
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/boot", "/srv/data"}));
  // Sorted and stripped of repeats, so the check covers which paths were asked for, not how often
  // or in what order.
  std::sort(statted.begin(), statted.end());
  statted.erase(std::unique(statted.begin(), statted.end()), statted.end());
  EXPECT_EQ(statted, (std::vector<std::string>{root + "/", root + "/boot", root + "/srv/data"}));
}

// A host whose identity files are absolute links (NixOS links /etc/os-release into
// /etc/static) and whose mount point links to "/": each must lead into the host's tree, not the
// agent's, which has none of these targets (and whose /proc has no blocks).
TEST(LinuxSource, HostRootLinksResolveOnTheHost) {
  testing::TempDir dir;
  dir.write("etc/static/os-release", "ID=nixos\nVERSION_ID=\"24.05\"\n");
  dir.write("etc/static/hostname", "nix-host\n");
  dir.write("var/lib/fixture/machine-id", "0123456789abcdef0123456789abcdef\n");
  // Also creates the proc folder that the /srv/data link needs as its target inside the tree.
  dir.write("proc/uptime", "100.0 1.0\n");
  ASSERT_EQ(::mkdir((dir.path() + "/srv").c_str(), 0755), 0);
  // A failed ASSERT in this lambda returns from the lambda only; the test carries on after it.
  auto link = [&](const char* target, const char* at) {
    ASSERT_EQ(::symlink(target, (dir.path() + at).c_str()), 0) << at;
  };
  link("/etc/static/os-release", "/etc/os-release");
  link("/etc/static/hostname", "/etc/hostname");
  link("/var/lib/fixture/machine-id", "/etc/machine-id");
  link("/proc", "/srv/data");
  LinuxOptions o;
  o.paths = hostPaths(dir.path());
  o.uname = [] { return Result<UnameInfo>(UnameInfo{"c0ffee", "6.1.0-18-amd64", "x86_64"}); };
  Source s = linuxSource(o);  // the real statvfs
  auto ctx = Context::background();

  auto h = s.hostInfo(ctx);
  ASSERT_TRUE(h.ok()) << h.error().text();
  EXPECT_EQ(h->Hostname, "nix-host");
  EXPECT_EQ(h->HostID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(h->Platform, "nixos");
  EXPECT_EQ(h->PlatformVersion, "24.05");

  // No mount listing has run on this source, so its set of direct mounts is empty and these
  // queries take the guarded path.
  auto root = s.diskUsage(ctx, "/");
  auto data = s.diskUsage(ctx, "/srv/data");
  ASSERT_TRUE(root.ok()) << root.error().text();
  ASSERT_TRUE(data.ok()) << data.error().text();
  EXPECT_GT(data->Total, 0u);  // the temporary tree's file system, not the agent's /proc
  EXPECT_EQ(data->Total, root->Total);
  auto gone = s.diskUsage(ctx, "/srv/none");
  ASSERT_FALSE(gone.ok());
  EXPECT_NE(gone.error().text().find(dir.path() + "/srv/none"), std::string::npos)
      << gone.error().text();
}

TEST(LinuxSource, NoHostRootKeepsTheAgentsOwnFiles) {
  Paths own = hostPaths("");
  EXPECT_EQ(own.ownProc("mountinfo"), "/proc/self/mountinfo");
  EXPECT_EQ(own.path("/etc/machine-id"), "/etc/machine-id");
  Paths host = hostPaths("/host");
  EXPECT_EQ(host.ownProc("net/dev"), "/host/proc/1/net/dev");
  EXPECT_EQ(host.proc("uptime"), "/host/proc/uptime");
}

TEST(SharesHostNetwork, NamespaceLinksThenInterfaceNames) {
  const Paths fixture{MOVRA_TESTDATA_DIR "/proc/hostroot"};
  // No namespace links in the fixture: the container's lo+eth0 against the host's three.
  auto byNames = sharesHostNetwork(hostPaths(fixture.root), fixture);
  ASSERT_TRUE(byNames.ok()) << byNames.error().text();
  EXPECT_FALSE(*byNames);

  testing::TempDir dir;
  dir.write("proc/1/net/dev", "");  // the links win over the (differing) interface names
  dir.write("proc/self/net/dev", "x");
  auto link = [&](const char* at, const char* target) {
    ASSERT_EQ(::symlink(target, (dir.path() + at).c_str()), 0) << at;
  };
  ::mkdir((dir.path() + "/proc/1/ns").c_str(), 0755);
  ::mkdir((dir.path() + "/proc/self/ns").c_str(), 0755);
  // The target need not exist: the link is opened without being followed and only its text is
  // compared.
  link("/proc/1/ns/net", "net:[4026531840]");
  link("/proc/self/ns/net", "net:[4026531840]");
  EXPECT_TRUE(*sharesHostNetwork(hostPaths(dir.path()), Paths{dir.path()}));
  ::unlink((dir.path() + "/proc/self/ns/net").c_str());
  // The old link had to be removed first, since symlink fails when the name is taken.
  link("/proc/self/ns/net", "net:[4026532999]");
  EXPECT_FALSE(*sharesHostNetwork(hostPaths(dir.path()), Paths{dir.path()}));

  // With neither links nor net/dev files to compare, the answer is an error, not "false".
  EXPECT_FALSE(sharesHostNetwork(hostPaths("/nonexistent"), Paths{"/nonexistent"}).ok());
}

TEST(ReadMachineID, FirstReadableFileWinsEvenWhenEmpty) {
  testing::TempDir dir;
  const Paths host{dir.path()};
  dir.write("var/lib/dbus/machine-id", "dbus-id\n");
  EXPECT_EQ(*readMachineID(host), "dbus-id");
  dir.write("etc/machine-id", "  \n");
  // The blank file trims to an empty ID and still wins; the D-Bus file is not tried.
  EXPECT_EQ(*readMachineID(host), "");

  testing::TempDir none;
  EXPECT_EQ(readMachineID(Paths{none.path()}).error().text(), "machine-id not found");
}

TEST(ReadFileCapped, StopsAtTheCap) {
  const std::string path = MOVRA_TESTDATA_DIR "/proc/debian/proc/meminfo";
  EXPECT_TRUE(readFileCapped(path).ok());
  // A file over the cap is an error, not a shortened text.
  auto r = readFileCapped(path, 16);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("larger than 16 bytes"), std::string::npos);
}

// A FIFO in a file's place (under a host root or not) is refused at once, never waited on.
TEST(ReadFileCapped, RefusesWhatIsNotARegularFile) {
  testing::TempDir dir;
  dir.write("proc/stat", "cpu 1 2 3 4 5 6 7 8 0 0\n");
  const std::string fifo = dir.path() + "/proc/meminfo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(readFileCapped(fifo).error().text(), "read " + fifo + ": not a regular file");
  Result<std::string> inRoot = readInRoot(Paths{dir.path()}, "/proc/meminfo");
  ASSERT_FALSE(inRoot.ok());
  EXPECT_EQ(inRoot.error().text(), "read " + fifo + ": not a regular file");
  // A folder can be opened for reading, so it is the regular-file check that refuses it.
  EXPECT_FALSE(readInRoot(Paths{dir.path()}, "/proc").ok());  // a folder
}

// Files below an opened folder: read whole, and resolved with that folder as their root, so a
// link or ".." cannot lead out of it; errors name the file as readInRoot does.
TEST(ReadBelow, StaysInTheFolder) {
  testing::TempDir dir;
  dir.write("sys/fs/cgroup/memory/docker/c/memory.stat", "cache 1\nrss 2\n");
  dir.write("secret", "outside\n");
  const std::string mount = dir.path() + "/sys/fs/cgroup/memory";
  // Resolved with the folder as root, this target means a "secret" inside the cgroup mount, where
  // none was written.
  ASSERT_EQ(::symlink("/secret", (mount + "/docker/c/abs").c_str()), 0);
  ASSERT_EQ(::symlink("../../../../../secret", (mount + "/docker/c/up").c_str()), 0);
  const Paths host{dir.path()};
  Result<FileDescriptor> folder = openInRoot(host.root, "/sys/fs/cgroup/memory", O_PATH);
  ASSERT_TRUE(folder.ok()) << folder.error().text();
  auto read = [&](std::string_view relative) {
    return readBelow(*folder, host, "/sys/fs/cgroup/memory", relative, 1 << 16);
  };
  Result<std::string> stat = read("/docker/c/memory.stat");
  ASSERT_TRUE(stat.ok()) << stat.error().text();
  EXPECT_EQ(*stat, "cache 1\nrss 2\n");
  for (std::string_view escape : {"docker/c/abs", "docker/c/up", "../../../secret"}) {
    Result<std::string> r = read(escape);
    EXPECT_FALSE(r.ok() && *r == "outside\n") << escape;
  }
  EXPECT_EQ(read("docker/c/none").error().text(),
            "open " + mount + "/docker/c/none: No such file or directory");
  EXPECT_FALSE(read("docker").ok());  // a folder
  // Under the agent's own root the name is opened as it stands below the folder.
  Result<FileDescriptor> own = openInRoot("/", mount, O_PATH);
  ASSERT_TRUE(own.ok()) << own.error().text();
  // Under the agent's own root readBelow strips the leading slash, so this opens
  // docker/c/memory.stat below the folder.
  Result<std::string> ownStat = readBelow(*own, Paths{}, mount, "/docker/c/memory.stat", 1 << 16);
  ASSERT_TRUE(ownStat.ok()) << ownStat.error().text();
  EXPECT_EQ(*ownStat, *stat);
}

// The one test that reads the live host.
TEST(LiveHost, Smoke) {
  const Source own = platformSource();
  auto snap = Collect(own, Context::background());
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_GT(snap->Memory.TotalBytes, 0);
  EXPECT_GT(snap->CPUCount, 0);
  // Needs a machine that reports at least one disk.
  EXPECT_FALSE(snap->Disks.empty());
  auto h = own.hostInfo(Context::background());
  ASSERT_TRUE(h.ok());
  EXPECT_FALSE(h->Hostname.empty());
}

}  // namespace
}  // namespace movra::hostmetrics
