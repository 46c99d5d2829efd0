/*
 * Runs the cgroup statistics code against stored file trees and literal file texts, so no engine
 * has to be running. The first tests take the steps one at a time: parsing the cgroup lines,
 * matching a folder to a container ID, moving a namespace path into the host's hierarchy and
 * parsing counter files. The CgroupStatsReader tests then go through the whole path, from a
 * process ID and container ID to a Stats, with a tree standing where the host's root would be.
 * Readers keep found folders and the namespace root between calls, so it matters where a test
 * shares one reader and where it makes a new one. The last test builds Stats from texts in memory,
 * without any tree.
 */
#include "dockeragent/cgroup_stats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "dockeragent/usage_internal.h"
#include "testing/temp_dir.h"

namespace movra::dockeragent {
namespace {

// The IDs have the full 64 hex digits because locateContainerCgroup refuses anything shorter. They
// also occur in folder names of the fixture trees, so changing one here means renaming folders
// there.
const std::string kDockerID = "9f52644f74205bc4e007a12f01919570c3696e39cf785d49b4f6fc02bb1558c9";
const std::string kSystemdID = "5d3b1c2a8e9f4a7b6c1d0e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b";
const std::string kPodmanID = "0b68e4ee679fe2d678c2b2396e19e0731e1d62a458df4d12e1c8e737403c84f9";

// The result is handed to cgroupStatsReader as its root, so /proc/4242/cgroup is then looked up as
// proc/4242/cgroup inside the named tree.
std::string tree(const std::string& name) {
  return std::string(MOVRA_TESTDATA_DIR) + "/dockeragent/cgroup/" + name;
}

// The host files of every fixture tree: 1889501 ticks without steal, two CPUs, 24680664 kB.
constexpr uint64_t kSystemNanos = 18895010000000;
// The ull suffix keeps the product in 64 bits: 24680664 * 1024 is 25272999936, more than 32 bits
// hold.
constexpr uint64_t kMemTotal = 24680664ull * 1024;
// Has no time limit, so a read that fails with it failed because of the files. The one test of an
// expired limit derives its own context from it.
const Context kBackground = Context::background();

// An empty setting means auto, and blanks around the word and its letter case do not count. An
// unknown word has to be an error that lists the accepted ones rather than fall back to auto
// unnoticed.
TEST(StatsSource, Setting) {
  EXPECT_EQ(*parseStatsSource(""), statsSource::kAuto);
  EXPECT_EQ(*parseStatsSource(" Auto "), statsSource::kAuto);
  EXPECT_EQ(*parseStatsSource("CGROUP"), statsSource::kCgroup);
  EXPECT_EQ(*parseStatsSource("engine"), statsSource::kEngine);
  Result<statsSource> bad = parseStatsSource("kernel");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "unsupported stats source \"kernel\": must be auto, cgroup, or engine");
  // The counters come from this host's own files, so they can describe an engine's containers only
  // if that engine runs here. A tcp or ssh address does not show that.
  EXPECT_TRUE(isLocalEngine("unix:///run/docker.sock"));
  EXPECT_FALSE(isLocalEngine("tcp://10.0.0.5:2376"));
  EXPECT_FALSE(isLocalEngine("ssh://host"));
}

// Each case goes from the text of /proc/<pid>/cgroup to the folders readCounters opens. The paths
// are already the host's own, since the translation by unifiedHostPath is not part of this test.
TEST(LocateContainerCgroup, FindsTheContainersFolders) {
  const std::string& id = kDockerID;
  struct Case {
    const char* name;
    std::string procCgroup;
    cgroupLocation want;
  };
  // A v1 folder starts with the line's controllers field, which is also the mount's name:
  // "3:cpu,cpuacct:/system.slice/x" gives "cpu,cpuacct/system.slice/x", and readCounters splits it
  // at the first slash. A v2 folder starts with the slash itself, being below the single unified
  // mount. With cpu and cpuacct mounted apart, the CPU folder is the cpuacct one. An empty blkio
  // folder is allowed and makes readCounters skip that file.
  std::vector<Case> cases = {
      {"v1 cgroupfs, controllers mounted apart, the hybrid v2 line ignored",
       "4:memory:/docker/" + id + "\n2:cpuacct:/docker/" + id + "\n1:cpu:/docker/" + id +
           "\n7:blkio:/docker/" + id + "\n0::/docker/" + id + "\n",
       {false, "cpuacct/docker/" + id, "memory/docker/" + id, "blkio/docker/" + id, {}}},
      {"v1 systemd driver, cpu and cpuacct together, no blkio",
       "6:memory:/system.slice/docker-" + id + ".scope\n3:cpu,cpuacct:/system.slice/docker-" + id +
           ".scope\n0::/\n",
       {false,
        "cpu,cpuacct/system.slice/docker-" + id + ".scope",
        "memory/system.slice/docker-" + id + ".scope",
        "",
        {}}},
      {"v2 crun under the systemd manager: the process in a leaf below the scope",
       "0::/machine.slice/libpod-" + id + ".scope/container\n",
       {true,
        "/machine.slice/libpod-" + id + ".scope",
        "/machine.slice/libpod-" + id + ".scope",
        "/machine.slice/libpod-" + id + ".scope",
        {"/machine.slice/libpod-" + id + ".scope/container",
         "/machine.slice/libpod-" + id + ".scope"}}},
      {"v2 Podman's cgroupfs manager",
       "0::/libpod_parent/libpod-" + id + "\n",
       {true,
        "/libpod_parent/libpod-" + id,
        "/libpod_parent/libpod-" + id,
        "/libpod_parent/libpod-" + id,
        {"/libpod_parent/libpod-" + id}}},
      {"v2 Kubernetes with CRI-O, Docker-in-Docker's inner container",
       "0::/kubepods.slice/kubepods-pod1.slice/crio-" + id + ".scope/docker/" + id + "\n",
       {true,
        "/kubepods.slice/kubepods-pod1.slice/crio-" + id + ".scope/docker/" + id,
        "/kubepods.slice/kubepods-pod1.slice/crio-" + id + ".scope/docker/" + id,
        "/kubepods.slice/kubepods-pod1.slice/crio-" + id + ".scope/docker/" + id,
        {"/kubepods.slice/kubepods-pod1.slice/crio-" + id + ".scope/docker/" + id}}},
  };
  for (const Case& c : cases) {
    Result<std::vector<cgroupEntry>> entries = parseProcCgroup(c.procCgroup);
    ASSERT_TRUE(entries.ok()) << c.name << ": " << entries.error().text();
    Result<cgroupLocation> loc = locateContainerCgroup(*entries, id);
    ASSERT_TRUE(loc.ok()) << c.name << ": " << loc.error().text();
    EXPECT_EQ(loc->v2, c.want.v2) << c.name;
    EXPECT_EQ(loc->cpu, c.want.cpu) << c.name;
    EXPECT_EQ(loc->memory, c.want.memory) << c.name;
    EXPECT_EQ(loc->blkio, c.want.blkio) << c.name;
    // The order counts as well: the process's leaf comes first, then the folders above it up to
    // the container's own. readCounters reads memory.max in each of them except the one equal to
    // the memory folder, which it has read already.
    EXPECT_EQ(loc->limitFolders, c.want.limitFolders) << c.name;
  }
}

// The whole folder name must match one of the known forms. A substring test would also accept
// "libpod-conmon-<id>.scope", a neighbouring cgroup that carries the ID but does not hold the
// container's processes.
TEST(LocateContainerCgroup, OnlyTheEnginesFolderNamesMatch) {
  const std::string& id = kDockerID;
  for (const std::string& folder :
       {id, "docker-" + id + ".scope", "libpod-" + id + ".scope", "libpod-" + id,
        "crio-" + id + ".scope", "crio-" + id, "cri-containerd-" + id + ".scope"}) {
    EXPECT_TRUE(namesContainer(folder, id)) << folder;
  }
  // Several of these are near misses of an accepted form: "docker-<id>" lacks the ".scope" that
  // goes with that prefix, "<id>.scope" lacks the prefix, and the last is the ID cut to its first
  // 12 digits.
  for (const std::string& folder :
       {"libpod-conmon-" + id + ".scope", "docker-" + id, "x" + id, id + ".scope",
        "docker-" + id + ".scope.bak", "cri-containerd-" + id, id.substr(0, 12)}) {
    EXPECT_FALSE(namesContainer(folder, id)) << folder;
  }
  // An engine may answer with any ID; only a full one names a folder.
  EXPECT_FALSE(namesContainer("c", "c"));
  // The one-letter ID occurs inside "victim", so this also guards against matching by substring.
  EXPECT_FALSE(namesContainer("victim", "c"));
  // Folder and ID are equal here and still do not match, since only lower-case hex digits make an
  // ID.
  std::string upper = id;
  upper[0] = 'F';
  EXPECT_FALSE(namesContainer(upper, upper));
  Result<std::vector<cgroupEntry>> victim = parseProcCgroup("0::/victim\n");
  ASSERT_TRUE(victim.ok());
  // The ID is checked before any folder is compared, so the message is about the ID and not about
  // "/victim".
  EXPECT_EQ(locateContainerCgroup(*victim, "c").error().text(),
            "container ID \"c\" is not 64 hex digits");
}

// A process ID alone proves nothing, as the number may belong to another process by the time it is
// read or in another PID namespace. The folder name is what ties the counters to the container,
// and a mismatch must give an error, never another cgroup's figures.
TEST(LocateContainerCgroup, RefusesWhatIsNotTheContainer) {
  const std::string& id = kDockerID;
  struct Case {
    const char* name;
    std::string procCgroup;
    std::string wantError;
  };
  // The second case has a CPU folder that matches and a memory folder that does not: one good
  // folder is not enough, or the result would mix two cgroups' figures.
  std::vector<Case> cases = {
      {"a process of another PID namespace with the same number",
       "4:memory:/user.slice\n2:cpuacct:/user.slice\n0::/user.slice\n",
       "cgroup \"/user.slice\" does not name the container"},
      {"memory elsewhere than CPU", "4:memory:/other\n2:cpuacct:/docker/" + id + "\n",
       "cgroup \"/other\" does not name the container"},
      {"v2 at the root", "0::/\n", "cgroup \"/\" does not name the container"},
      {"Podman's monitor, not the container", "0::/machine.slice/libpod-conmon-" + id + ".scope\n",
       "cgroup \"/machine.slice/libpod-conmon-" + id + ".scope\" does not name the container"},
      {"v1 without memory", "2:cpuacct:/docker/" + id + "\n",
       "cgroup v1 without both the cpuacct and the memory controller"},
      {"only named hierarchies", "1:name=systemd:/docker/" + id + "\n",
       "no cgroup v1 cpuacct or cgroup v2 line"},
  };
  for (const Case& c : cases) {
    Result<std::vector<cgroupEntry>> entries = parseProcCgroup(c.procCgroup);
    // The text has to parse, so that the error checked below comes from the search for folders and
    // not from the parser.
    ASSERT_TRUE(entries.ok()) << c.name;
    Result<cgroupLocation> loc = locateContainerCgroup(*entries, id);
    ASSERT_FALSE(loc.ok()) << c.name;
    EXPECT_EQ(loc.error().text(), c.wantError) << c.name;
  }
  // An empty file is an error too, not a list without entries.
  EXPECT_FALSE(parseProcCgroup("").ok());
  EXPECT_EQ(parseProcCgroup("garbage\n").error().text(),
            "cgroup line \"garbage\": want id:controllers:path");
}

// Inside a cgroup namespace the kernel writes paths relative to the namespace's root, with a "/.."
// for each level above it. The first argument is that root as the host names it; "" and "/" both
// mean that no translation is needed.
TEST(HostCgroupPath, PlacesNamespacePathsInTheHostsHierarchy) {
  const std::string agent = "/system.slice/docker-" + kSystemdID + ".scope";
  EXPECT_EQ(*hostCgroupPath("", "/system.slice/x.scope"), "/system.slice/x.scope");
  EXPECT_EQ(*hostCgroupPath("/", "/"), "/");
  EXPECT_EQ(*hostCgroupPath(agent, "/"), agent);  // the agent's own container
  // The ".." takes off the agent's own scope, which leaves /system.slice, and the rest is appended
  // to that.
  EXPECT_EQ(*hostCgroupPath(agent, "/../docker-b.scope"), "/system.slice/docker-b.scope");
  EXPECT_EQ(*hostCgroupPath(agent, "/../../machine.slice/libpod-c.scope/container"),
            "/machine.slice/libpod-c.scope/container");
  // Both paths climb past the top of the hierarchy: "" has no level to leave, and the agent's root
  // has two where the path climbs three. The error must be recognisable as
  // errCgroupNamespaceHidden, not just any failure.
  for (auto [root, path] :
       {std::pair<std::string, std::string>{"", "/../docker-b.scope"}, {agent, "/../../../etc"}}) {
    Result<std::string> above = hostCgroupPath(root, path);
    ASSERT_FALSE(above.ok()) << path;
    EXPECT_TRUE(isError(above.error(), errCgroupNamespaceHidden())) << path;
  }
  EXPECT_FALSE(hostCgroupPath("", "relative").ok());
}

// Counter files end in a newline, so the parsers have to trim it, while a sign, a fraction or an
// empty text is refused. A limit differs from a plain counter in that "max" is valid and gives no
// value.
TEST(CgroupParsers, NumbersListsAndTables) {
  EXPECT_EQ(*parseCgroupUint("323584\n"), 323584u);
  EXPECT_EQ(parseCgroupUint("-1\n").error().text(), "counter: invalid number \"-1\"");
  EXPECT_EQ(parseCgroupUint("").error().text(), "counter: invalid number \"\"");
  // Two layers are at work: the outer Result is fine, and the optional inside it is empty, which
  // stands for no limit.
  EXPECT_EQ(*parseCgroupLimit("max\n"), std::nullopt);
  EXPECT_EQ(*parseCgroupLimit("67108864\n"), std::optional<uint64_t>(67108864));
  EXPECT_EQ(*parseCgroupUintList("1 2  3 \n"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(parseCgroupUintList("1 x").ok());
  EXPECT_EQ(*parseCgroupFlatKeyed("cache 8\n\nrss 9\n"),
            (std::map<std::string, uint64_t>{{"cache", 8}, {"rss", 9}}));
  EXPECT_EQ(parseCgroupFlatKeyed("cache\n").error().text(), "line \"cache\": want key and value");
  EXPECT_EQ(parseCgroupFlatKeyed("cache 1.5\n").error().text(), "cache: invalid number \"1.5\"");
  // Fields split at any blank run, the line's own ends trimmed; a later line of a key wins.
  EXPECT_EQ(*parseCgroupFlatKeyed(" cache\t\v 8 \r\nrss 9\ncache 7"),
            (std::map<std::string, uint64_t>{{"cache", 7}, {"rss", 9}}));
  EXPECT_EQ(parseCgroupFlatKeyed("rss 9\ncache 1 2\n").error().text(),
            "line \"cache 1 2\": want key and value");
  // The figure is in kB, so 2 becomes 2 * 1024 = 2048 bytes. The line is found by its key,
  // wherever it stands, and another unit is refused rather than misread.
  EXPECT_EQ(*parseMemTotal("MemFree: 1 kB\nMemTotal:  2 kB\n"), 2048u);
  EXPECT_FALSE(parseMemTotal("MemTotal: 2 MB\n").ok());
}

TEST(CgroupParsers, BlockIO) {
  Result<std::vector<BlkioStatEntry>> v1 =
      parseBlkioServiceBytes("8:0 Read 10\n8:0 Write 20\n8:0 Total 30\nTotal 30\n");
  ASSERT_TRUE(v1.ok());
  // Four lines give three entries: each device's own Total is kept, but the closing "Total 30"
  // names no device and is dropped.
  ASSERT_EQ(v1->size(), 3u);
  EXPECT_EQ((*v1)[1].op, "Write");
  EXPECT_EQ((*v1)[1].value, 20u);
  EXPECT_EQ(parseBlkioServiceBytes("8:0 Read\n").error().text(),
            "blkio line \"8:0 Read\": want major:minor op value");
  EXPECT_TRUE(parseBlkioServiceBytes("").ok());

  Result<std::vector<BlkioStatEntry>> v2 =
      parseIoStat("8:0 rbytes=5 wbytes=6 rios=1 wios=1 dbytes=0 dios=0\n253:1 wbytes=7\n");
  ASSERT_TRUE(v2.ok());
  // Each device gives a read and a write entry in that order, and the other keys are dropped.
  // Entries 0 and 1 are therefore of 8:0, and 2 and 3 of 253:1, even though that line has no
  // rbytes.
  ASSERT_EQ(v2->size(), 4u);
  EXPECT_EQ((*v2)[0].major, 8u);
  EXPECT_EQ((*v2)[0].op, "read");
  EXPECT_EQ((*v2)[0].value, 5u);
  EXPECT_EQ((*v2)[3].minor, 1u);
  EXPECT_EQ((*v2)[3].value, 7u);
  EXPECT_EQ((*v2)[2].value, 0u);  // no rbytes: nothing read
  EXPECT_EQ(parseIoStat("8:0 rbytes=x\n").error().text(), "rbytes: invalid number \"x\"");
  // The device has to be given by its numbers; a name such as "sda" is refused.
  EXPECT_FALSE(parseIoStat("sda rbytes=1\n").ok());
}

// The whole way on cgroup v1: the folders come from the process's cgroup file, the counters from
// three controllers' folders, and the CPU time and memory total from the host's files.
TEST(CgroupStatsReader, CgroupV1Docker) {
  Result<Stats> s = cgroupStatsReader(tree("v1-docker"))(kBackground, 4242, kDockerID);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_FALSE(s->read.isZero());
  // The sum of the per-CPU counters: readCounters asks for cpuacct.usage only when
  // cpuacct.usage_percpu cannot be read.
  EXPECT_EQ(s->cpu_stats.cpu_usage.total_usage, 38706252u);
  EXPECT_EQ(s->cpu_stats.cpu_usage.percpu_usage.size(), 15u);
  // At 100 ticks a second one tick is 10 ms, so 1889501 ticks are 18895010000000 ns. The reader
  // takes the rate from sysconf, so the figure holds on machines that report 100.
  EXPECT_EQ(s->cpu_stats.system_cpu_usage, kSystemNanos);
  // Counted from the host's /proc/stat, not from the 15 per-CPU counters, which may include CPUs
  // that are not online.
  EXPECT_EQ(s->cpu_stats.online_cpus, 2u);
  EXPECT_EQ(s->precpu_stats.system_cpu_usage, 0u);  // one-shot: no previous sample
  EXPECT_EQ(s->memory_stats.usage, 323584u);
  EXPECT_EQ(s->memory_stats.limit, kMemTotal);  // unlimited: the host's memory
  EXPECT_EQ(s->memory_stats.stats.at("cache"), 8192u);
  EXPECT_EQ(s->memory_stats.stats.size(), 7u);
  EXPECT_EQ(s->blkio_stats.io_service_bytes_recursive.size(), 12u);  // 6 ops, 2 devices
  // Through the unchanged figures: usage less the cache; reads and writes of both devices.
  EXPECT_EQ(calculateMemoryUsage(*s).usage, 323584 - 8192);
  std::optional<agents::docker::ContainerBlockIO> io = summarizeBlockIO(*s);
  ASSERT_TRUE(io.has_value());
  // The sum over both devices, 1052672 bytes. The Total entries among the twelve must not be added
  // in, or bytes would count twice.
  EXPECT_EQ(io->ReadBytes, 1048576u + 4096u);
  EXPECT_EQ(io->WriteBytes, 2097152u);
}

TEST(CgroupStatsReader, CgroupV1JoinedControllersAndALimit) {
  Result<Stats> s = cgroupStatsReader(tree("v1-podman-joined"))(kBackground, 900, kPodmanID);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->cpu_stats.cpu_usage.total_usage, 46410918u);
  EXPECT_EQ(s->memory_stats.limit, 67108864u);
  // A missing blkio file leaves the list empty and the read still succeeds, unlike a missing CPU
  // or memory file, which fails it.
  EXPECT_TRUE(s->blkio_stats.io_service_bytes_recursive.empty());  // blkio file absent
}

TEST(CgroupStatsReader, CgroupV2) {
  Result<Stats> d = cgroupStatsReader(tree("v2-docker-systemd"))(kBackground, 5150, kSystemdID);
  ASSERT_TRUE(d.ok()) << d.error().text();
  // 1234567 microseconds times 1000.
  EXPECT_EQ(d->cpu_stats.cpu_usage.total_usage, 1234567000u);  // usage_usec in nanoseconds
  EXPECT_TRUE(d->cpu_stats.cpu_usage.percpu_usage.empty());
  EXPECT_EQ(d->cpu_stats.system_cpu_usage, kSystemNanos);
  EXPECT_EQ(d->memory_stats.usage, 10485760u);
  EXPECT_EQ(d->memory_stats.limit, kMemTotal);  // "max"
  // The v2 memory.stat has no "cache" entry, so calculateMemoryUsage has to go by inactive_file
  // there.
  EXPECT_EQ(d->memory_stats.stats.count("cache"), 0u);
  EXPECT_EQ(d->memory_stats.stats.at("inactive_file"), 4194304u);
  std::optional<agents::docker::ContainerBlockIO> io = summarizeBlockIO(*d);
  ASSERT_TRUE(io.has_value());
  EXPECT_EQ(io->ReadBytes, 1310720u + 4096u);
  EXPECT_EQ(io->WriteBytes, 65536u + 8192u);

  // Rootless Podman: the scope's counters, whether the process is in it or in a leaf below.
  for (int64_t pid : {31337, 31338}) {
    // A new reader for each process, so neither read can draw on folders the other one found.
    Result<Stats> p = cgroupStatsReader(tree("v2-podman-rootless"))(kBackground, pid, kPodmanID);
    ASSERT_TRUE(p.ok()) << pid << ": " << p.error().text();
    EXPECT_EQ(p->cpu_stats.cpu_usage.total_usage, 5000000u);
    EXPECT_EQ(p->memory_stats.limit, 134217728u);
    EXPECT_TRUE(p->blkio_stats.io_service_bytes_recursive.empty());  // io not delegated
  }
}

TEST(CgroupStatsReader, CrunLeafLimitAndPodmansMemoryFigure) {
  // Debian 12's Podman 4.3 with crun and the systemd manager: memory.max on the process's
  // leaf, "max" on the scope. The engine's own documents said {usage, limit} =
  // {53248, 67108864} for "lim" and {57344, 3574317056} for "cache" (50 MB of page cache).
  const std::string lim = "8a5529963c1052e4e304651c6fc9952c899d391fabfc144e1cc4ed101fb8b787";
  const std::string cache = "d678eca78a689163945b91d8f88c921ab8c89615ee0b74daa8050a20ef449e80";
  // One reader serves every read below. Its location cache compares the process ID as well as the
  // container ID, so the folders kept for "lim" under 1132 do not answer the last read, which
  // names process 2702.
  kernelStatsFunc read = cgroupStatsReader(tree("v2-bookworm-podman"));
  struct Case {
    const std::string& id;
    int64_t pid;
    uint64_t current, limit, engineUsage;
    int64_t dockerRule;
  };
  // In the second case dockerRule is the usage less the page cache: 54231040 - 52428800 = 1802240.
  // For the first nothing is taken off, so it equals the usage.
  for (const Case& c : {Case{lim, 1132, 241664, 67108864, 53248, 241664},
                        Case{cache, 1096, 54231040, 3574317056, 57344, 54231040 - 52428800}}) {
    Result<Stats> s = read(kBackground, c.pid, c.id);
    ASSERT_TRUE(s.ok()) << c.pid << ": " << s.error().text();
    EXPECT_EQ(s->memory_stats.usage, c.current) << c.pid;  // the scope's, the leaf's included
    // For "lim" the scope itself says "max", so the limit can only come from the leaf, through
    // limitFolders. Without those the container would appear to have no limit.
    EXPECT_EQ(s->memory_stats.limit, c.limit) << c.pid;
    EXPECT_EQ(calculateMemoryUsage(*s).usage, c.dockerRule) << c.pid;
    // As that Podman's own document: memory.stat anon, nothing to subtract.
    Stats podman = *s;
    // Works in place, hence the copy. For "lim" the usage goes from 241664 to 53248, and the
    // entries are emptied so that calculateMemoryUsage does not subtract cache from a figure that
    // never contained it.
    asAnonMemoryDocument(podman);
    EXPECT_TRUE(podman.memory_stats.stats.empty());
    EXPECT_EQ(podman.memory_stats.usage, c.engineUsage) << c.pid;
    EXPECT_EQ(calculateMemoryUsage(podman).usage, static_cast<int64_t>(c.engineUsage)) << c.pid;
    EXPECT_EQ(podman.memory_stats.limit, c.limit) << c.pid;
  }
  // A v1 document has no "anon": left as it is.
  Result<Stats> v1 = cgroupStatsReader(tree("v1-docker"))(kBackground, 4242, kDockerID);
  ASSERT_TRUE(v1.ok());
  Stats v1Podman = *v1;
  asAnonMemoryDocument(v1Podman);
  EXPECT_EQ(v1Podman.memory_stats.usage, v1->memory_stats.usage);

  // The monitor process's cgroup holds the ID but is not the container.
  EXPECT_FALSE(read(kBackground, 2702, lim).ok());
}

// The answer depends on the engine's name and on its version. An empty or unreadable version
// counts as no, which leaves the kernel's figures as they were read.
TEST(CgroupStatsReader, WhichPodmanReportsAnonMemory) {
  EXPECT_TRUE(podmanReportsAnonMemory("podman", "4.3.1"));
  EXPECT_TRUE(podmanReportsAnonMemory("podman", "3.0.1"));
  EXPECT_FALSE(podmanReportsAnonMemory("podman", "5.8.6"));
  EXPECT_FALSE(podmanReportsAnonMemory("podman", ""));
  EXPECT_FALSE(podmanReportsAnonMemory("podman", "dev"));
  EXPECT_FALSE(podmanReportsAnonMemory("docker", "4.3.1"));
}

TEST(CgroupStatsReader, PrivateCgroupNamespace) {
  // The agent in a Podman container of its own cgroup namespace, the host's root mounted: the
  // kernel writes another container's path relative to the agent's namespace root, which is
  // found in the host's tree by its inode.
  const std::string agentID = "5a1e0c7b9d3f4e6a8b2c0d1e3f5a7b9c2d4e6f8a0b1c3d5e7f9a2b4c6d8e0f1a";
  const std::string limID = "8a5529963c1052e4e304651c6fc9952c899d391fabfc144e1cc4ed101fb8b787";
  const std::string root = tree("v2-bookworm-private-ns");
  // The second argument stands for the agent's own cgroup mount. The reader takes that folder's
  // device and inode and searches the host's tree for the same pair, which gives the namespace
  // root /machine.slice/libpod-<agentID>.scope/container.
  kernelStatsFunc read = cgroupStatsReader(
      root, root + "/sys/fs/cgroup/machine.slice/libpod-" + agentID + ".scope/container");
  // From that root the two ".." lead up to /machine.slice, and the rest of the path then names the
  // other container's leaf.
  Result<Stats> other = read(kBackground, 1132, limID);  // "0::/../../libpod-<id>.scope/container"
  ASSERT_TRUE(other.ok()) << other.error().text();
  EXPECT_EQ(other->memory_stats.usage, 241664u);
  EXPECT_EQ(other->memory_stats.limit, 67108864u);
  // The root was found by the read before and is kept, so no second search takes place.
  Result<Stats> self = read(kBackground, 1, agentID);  // "0::/": the agent's own container
  EXPECT_FALSE(self.ok());  // its counter files are not in the fixture, but its folder was found
  // This wording comes from the step after the folders are found. Had the path been placed
  // wrongly, the error would say that the cgroup does not name the container.
  EXPECT_NE(self.error().text().find("not readable"), std::string::npos) << self.error().text();

  // Docker 28.5 on kernel 7.2, a container's default namespace: "0::/../docker-<id>.scope".
  // The engine's document said usage 67821568, limit 3576913920.
  const std::string sid = tree("v2-sid-docker-private-ns");
  // Here the namespace is rooted at the scope itself, with no leaf below it, so a single ".."
  // reaches /system.slice.
  Result<Stats> docker = cgroupStatsReader(
      sid, sid + "/sys/fs/cgroup/system.slice/docker-" +
               "e4c2a0b8d6f4e2c0a8b6d4f2e0c8a6b4d2f0e8c6a4b2d0f8e6c4a2b0d8f6e4c2.scope")(
      kBackground, 1075, "2e31428be47080cc5b4a2063e09835a433ed6d9472915430802bef79be38f6f9");
  ASSERT_TRUE(docker.ok()) << docker.error().text();
  EXPECT_EQ(docker->memory_stats.usage, 67821568u);
  EXPECT_EQ(docker->memory_stats.limit, 3576913920u);

  // Without the host's hierarchy in view (the own mount is no folder of that tree), nothing.
  kernelStatsFunc blind = cgroupStatsReader(root, "/nonexistent");
  Result<Stats> hidden = blind(kBackground, 1132, limID);
  ASSERT_FALSE(hidden.ok());
  // The own mount cannot be looked at, so there is no root to start from, and the path contains
  // "..", so it cannot be taken as it stands either. The cause must still be recognisable inside
  // the error that wraps it.
  EXPECT_TRUE(isError(hidden.error(), errCgroupNamespaceHidden())) << hidden.error().text();
}

// Opening a FIFO for reading normally waits until someone writes to it, so a plain open would hang
// the read here instead of failing it.
TEST(CgroupStatsReader, NothingBlocksAndTheLimitHolds) {
  // A FIFO where a counter file belongs is refused at once, as is one as /proc/<pid>/cgroup.
  testing::TempDir dir;
  const std::string root = dir.path() + "/root";
  const std::string lim = "8a5529963c1052e4e304651c6fc9952c899d391fabfc144e1cc4ed101fb8b787";
  // Works on a copy, since the test replaces files and the fixtures are shared with other tests.
  ASSERT_EQ(std::system(("cp -r " + tree("v2-bookworm-podman") + " " + root).c_str()), 0);
  const std::string scope = root + "/sys/fs/cgroup/machine.slice/libpod-" + lim + ".scope";
  for (const std::string& fifo : {scope + "/memory.stat", root + "/proc/1132/cgroup"}) {
    ASSERT_EQ(::unlink(fifo.c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A new reader for each FIFO, so that the second read has to open the process's cgroup file.
    // The first FIFO is still in place then, but that file is read before any counter.
    Result<Stats> s = cgroupStatsReader(root)(kBackground, 1132, lim);
    ASSERT_FALSE(s.ok()) << fifo;
    EXPECT_NE(s.error().text().find("not"), std::string::npos) << s.error().text();
  }
  // A container whose limit has run out reads nothing more.
  Context done = kBackground.withTimeout(std::chrono::nanoseconds(0));
  // The context is checked before the cache and before any file, so this gives the context's own
  // error although the tree is complete.
  Result<Stats> late = cgroupStatsReader(tree("v2-bookworm-podman"))(done, 1132, lim);
  ASSERT_FALSE(late.ok());
  EXPECT_TRUE(isContextError(late.error())) << late.error().text();
}

// Each failure has to come back as an error and not as a Stats with zeros, which a caller could
// not tell from an idle container.
TEST(CgroupStatsReader, FailuresLeaveItToTheEngine) {
  kernelStatsFunc read = cgroupStatsReader(tree("v1-docker"));
  EXPECT_EQ(read(kBackground, 0, kDockerID).error().text(), "no process ID");
  EXPECT_FALSE(read(kBackground, 5, kDockerID).ok());  // no such process
  // The process exists but lives in a user's slice, as after its number passed to an unrelated
  // program.
  EXPECT_EQ(read(kBackground, 77, kDockerID).error().text(),
            "cgroup \"/user.slice\" does not name the container");
  // The right cgroup of another container's ID, as after a PID was reused.
  EXPECT_FALSE(read(kBackground, 4242, kPodmanID).ok());
  // A cgroup folder that is gone (the container stopped between inspection and read).
  EXPECT_EQ(
      cgroupStatsReader(tree("v2-podman-rootless"))(kBackground, 31337, kSystemdID).error().text(),
      "cgroup \"/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" + kPodmanID +
          ".scope/container\" does not name the container");
}

TEST(CgroupStatsReader, KeepsTheFoldersWhileTheProcessIsTheSame) {
  testing::TempDir dir;
  const std::string root = dir.path() + "/root";
  ASSERT_EQ(std::system(("cp -r " + tree("v1-docker") + " " + root).c_str()), 0);
  // ASSERT_NE needs a function returning void and leaves only this lambda when it fails; the test
  // itself goes on.
  auto write = [](const std::string& path, const std::string& text) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  const std::string procCgroup = root + "/proc/4242/cgroup";
  // The same reader has to serve every read of this test, because the cache under test lives in
  // its state.
  kernelStatsFunc read = cgroupStatsReader(root);
  ASSERT_TRUE(read(kBackground, 4242, kDockerID).ok());
  // The same process: its folders are known, /proc/<pid>/cgroup is not read again.
  write(procCgroup, "garbage\n");
  Result<Stats> again = read(kBackground, 4242, kDockerID);
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(again->cpu_stats.cpu_usage.total_usage, 38706252u);
  // Another process of the same container (a restart) is looked up afresh.
  ASSERT_EQ(std::system(("cp -r " + root + "/proc/4242 " + root + "/proc/4343").c_str()), 0);
  // The copied process folder holds the garbage line too, so this error proves that the file was
  // read. A failed search stores nothing, so the entry for process 4242 stays as it was.
  EXPECT_EQ(read(kBackground, 4343, kDockerID).error().text(),
            "/proc/4343/cgroup: cgroup line \"garbage\": want id:controllers:path");
  // Folders that went away are looked for afresh, with that search's error.
  for (const char* controller : {"cpuacct", "memory", "blkio"}) {
    const std::string docker = root + "/sys/fs/cgroup/" + controller;
    // Renaming the parent takes the container's folder away in each hierarchy, while the mounts
    // the reader holds open stay valid.
    ASSERT_EQ(::rename((docker + "/docker").c_str(), (docker + "/moved").c_str()), 0);
  }
  // The kept folders fail first, then the entry is dropped and the process's cgroup file is read
  // after all. The error is that second search's, not one about missing counters.
  EXPECT_EQ(read(kBackground, 4242, kDockerID).error().text(),
            "/proc/4242/cgroup: cgroup line \"garbage\": want id:controllers:path");
  // Names the new place of the same counter files, so the next read finds them and gives the same
  // total as before.
  write(procCgroup, "7:blkio:/moved/" + kDockerID + "\n4:memory:/moved/" + kDockerID +
                        "\n2:cpuacct:/moved/" + kDockerID + "\n");
  Result<Stats> moved = read(kBackground, 4242, kDockerID);
  ASSERT_TRUE(moved.ok()) << moved.error().text();
  EXPECT_EQ(moved->cpu_stats.cpu_usage.total_usage, 38706252u);
}

// Starts from a set of v1 texts that gives valid Stats, then spoils one thing at a time, so each
// message can be traced to one file.
TEST(StatsFromCgroupFiles, MissingAndMalformedFiles) {
  cgroupFiles good;
  good.procStat = "cpu 1 2 3 4 5 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n";
  good.meminfo = "MemTotal: 1000 kB\n";
  good.memoryStat = "cache 1\nswap 5\ncache 3\n";
  good.cpuacctUsage = "5\n";
  good.memoryUsage = "10\n";
  // Larger than the host's memory, so it limits nothing, and the limit becomes the 1000 kB of
  // MemTotal, 1024000 bytes.
  good.memoryLimit = "9223372036854771712\n";
  Result<Stats> ok = statsFromCgroupFiles(good);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // The eight columns add up to 36; less the eighth, steal, that is 28 ticks of 10 ms, or
  // 280000000 ns. The cpu0 line repeats the same time and is not added.
  EXPECT_EQ(ok->cpu_stats.system_cpu_usage, 280000000u);  // 28 ticks at 100 Hz
  EXPECT_EQ(ok->memory_stats.limit, 1024000u);
  // Only the entries the engine passes on, the later line of a key winning.
  EXPECT_EQ(ok->memory_stats.stats, (CounterMap{{"cache", 3}}));

  // The edit changes a copy of the good set in place, and wantError is the full text, so it also
  // checks which file the message names.
  struct Case {
    const char* name;
    std::function<void(cgroupFiles&)> edit;
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"no /proc/stat", [](cgroupFiles& f) { f.procStat.reset(); }, "/proc/stat not readable"},
      {"no cpuacct.usage", [](cgroupFiles& f) { f.cpuacctUsage.reset(); },
       "cpuacct.usage not readable"},
      {"bad memory.usage_in_bytes", [](cgroupFiles& f) { f.memoryUsage = "lots"; },
       "memory.usage_in_bytes: counter: invalid number \"lots\""},
      {"bad memory.stat", [](cgroupFiles& f) { f.memoryStat = "cache -1"; },
       "memory.stat: cache: invalid number \"-1\""},
      {"bad memory.stat line of an entry not passed on",
       [](cgroupFiles& f) { f.memoryStat = "cache 1\nswap 1 2\n"; },
       "memory.stat: line \"swap 1 2\": want key and value"},
      {"bad blkio", [](cgroupFiles& f) { f.blkioServiceBytes = "x"; },
       "blkio.throttle.io_service_bytes_recursive: blkio line \"x\": want major:minor op "
       "value"},
      {"v2 without usage_usec",
       [](cgroupFiles& f) {
         // The v1 texts stay set but are not looked at once v2 is chosen, so the missing
         // usage_usec is what gets reported.
         f.v2 = true;
         f.cpuStat = "user_usec 1\n";
       },
       "cpu.stat: no usage_usec"},
      {"no meminfo", [](cgroupFiles& f) { f.meminfo.reset(); }, "/proc/meminfo not readable"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, or one case's damage would show up in the next.
    cgroupFiles f = good;
    c.edit(f);
    Result<Stats> s = statsFromCgroupFiles(f);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.wantError) << c.name;
  }
}

}  // namespace
}  // namespace movra::dockeragent
