/*
 * Checks the cgroup statistics source from the setting's text up to a finished Stats document. The
 * lower tests feed short texts to the locating and parsing functions; the reader tests run
 * cgroupStatsReader over fixture trees that stand in for the host's root, so process ID, cgroup
 * path and counter files are followed as on a live host. Some results then go through
 * calculateMemoryUsage and summarizeBlockIO, to show that the figures come out right from this
 * source too. Error texts are mostly compared whole, so rewording one means changing it here as
 * well.
 */
#include "dockeragent/cgroup_stats.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dockeragent/usage_internal.h"

namespace movra::dockeragent {
namespace {

const std::string kDockerID = "9f52644f74205bc4e007a12f01919570c3696e39cf785d49b4f6fc02bb1558c9";
const std::string kSystemdID = "5d3b1c2a8e9f4a7b6c1d0e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f1a2b";
const std::string kPodmanID = "0b68e4ee679fe2d678c2b2396e19e0731e1d62a458df4d12e1c8e737403c84f9";

// The root of one fixture tree, with its own proc and sys/fs/cgroup below it; cgroupStatsReader
// takes it in place of "/".
std::string tree(const std::string& name) {
  return std::string(MOVRA_TESTDATA_DIR) + "/dockeragent/cgroup/" + name;
}

// The host files of every fixture tree: 1889501 ticks without steal, two CPUs, 24680664 kB.
constexpr uint64_t kSystemNanos = 18895010000000;
// 25272999936 bytes. Fixtures without a memory limit must report exactly this figure as their
// limit. The system counter above is likewise derived: 1889501 ticks of 10000000 ns each, at 100
// ticks a second.
constexpr uint64_t kMemTotal = 24680664ull * 1024;

TEST(StatsSource, Setting) {
  EXPECT_EQ(*parseStatsSource(""), statsSource::kAuto);
  EXPECT_EQ(*parseStatsSource(" Auto "), statsSource::kAuto);
  EXPECT_EQ(*parseStatsSource("CGROUP"), statsSource::kCgroup);
  EXPECT_EQ(*parseStatsSource("engine"), statsSource::kEngine);
  Result<statsSource> bad = parseStatsSource("kernel");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(),
            "unsupported stats source \"kernel\": must be auto, cgroup, or engine");
  EXPECT_TRUE(isLocalEngine("unix:///run/docker.sock"));
  EXPECT_FALSE(isLocalEngine("tcp://10.0.0.5:2376"));
  EXPECT_FALSE(isLocalEngine("ssh://host"));
}

// A v1 folder is the line's controller list exactly as written, followed by the path:
// "cpu,cpuacct" and "/system.slice/..." give "cpu,cpuacct/system.slice/...". A v2 folder has no
// such prefix and keeps its leading slash, and the one folder serves CPU, memory and block I/O
// alike.
TEST(LocateContainerCgroup, FindsTheContainersFolders) {
  const std::string id = "abc123";
  struct Case {
    const char* name;
    std::string procCgroup;
    cgroupLocation want;
  };
  std::vector<Case> cases = {
      {"v1 cgroupfs, controllers mounted apart, the hybrid v2 line ignored",
       "4:memory:/docker/abc123\n2:cpuacct:/docker/abc123\n1:cpu:/docker/abc123\n"
       "7:blkio:/docker/abc123\n0::/docker/abc123\n",
       {false, "cpuacct/docker/abc123", "memory/docker/abc123", "blkio/docker/abc123"}},
      {"v1 systemd driver, cpu and cpuacct together, no blkio",
       "6:memory:/system.slice/docker-abc123.scope\n"
       "3:cpu,cpuacct:/system.slice/docker-abc123.scope\n0::/\n",
       {false, "cpu,cpuacct/system.slice/docker-abc123.scope",
        "memory/system.slice/docker-abc123.scope", ""}},
      {"v2 rootless podman, process in a leaf below the container's scope",
       "0::/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-abc123.scope/"
       "container\n",
       {true, "/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-abc123.scope",
        "/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-abc123.scope",
        "/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-abc123.scope"}},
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
  }
}

// The container's ID must be in the path of each hierarchy that is used: in the second case the
// CPU path is right, and the memory path alone makes the whole lookup fail. A named hierarchy such
// as name=systemd does not count, even when its path holds the ID.
TEST(LocateContainerCgroup, RefusesWhatIsNotTheContainer) {
  struct Case {
    const char* name;
    std::string procCgroup;
    std::string wantError;
  };
  std::vector<Case> cases = {
      {"a process of another PID namespace with the same number",
       "4:memory:/user.slice\n2:cpuacct:/user.slice\n0::/user.slice\n",
       "cgroup \"/user.slice\" does not name the container"},
      {"memory elsewhere than CPU", "4:memory:/other\n2:cpuacct:/docker/abc123\n",
       "cgroup \"/other\" does not name the container"},
      {"v2 at the root", "0::/\n", "cgroup \"/\" does not name the container"},
      {"v1 without memory", "2:cpuacct:/docker/abc123\n",
       "cgroup v1 without both the cpuacct and the memory controller"},
      {"only named hierarchies", "1:name=systemd:/docker/abc123\n",
       "no cgroup v1 cpuacct or cgroup v2 line"},
  };
  for (const Case& c : cases) {
    Result<std::vector<cgroupEntry>> entries = parseProcCgroup(c.procCgroup);
    ASSERT_TRUE(entries.ok()) << c.name;
    Result<cgroupLocation> loc = locateContainerCgroup(*entries, "abc123");
    ASSERT_FALSE(loc.ok()) << c.name;
    EXPECT_EQ(loc.error().text(), c.wantError) << c.name;
  }
  // Empty text is an error, not an empty list of entries.
  EXPECT_FALSE(parseProcCgroup("").ok());
  EXPECT_EQ(parseProcCgroup("garbage\n").error().text(),
            "cgroup line \"garbage\": want id:controllers:path");
}

TEST(CgroupParsers, NumbersListsAndTables) {
  EXPECT_EQ(*parseCgroupUint("323584\n"), 323584u);
  // A minus sign is refused; it must not wrap round to a huge unsigned counter.
  EXPECT_EQ(parseCgroupUint("-1\n").error().text(), "counter: invalid number \"-1\"");
  EXPECT_EQ(parseCgroupUint("").error().text(), "counter: invalid number \"\"");
  // Two layers: the Result is ok, and the optional inside it is empty because there is no limit. A
  // failed parse would be an error in the Result instead.
  EXPECT_EQ(*parseCgroupLimit("max\n"), std::nullopt);
  EXPECT_EQ(*parseCgroupLimit("67108864\n"), std::optional<uint64_t>(67108864));
  EXPECT_EQ(*parseCgroupUintList("1 2  3 \n"), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_FALSE(parseCgroupUintList("1 x").ok());
  // Blank lines between entries are skipped, but a key without a value is an error, as the next
  // check shows.
  EXPECT_EQ(*parseCgroupFlatKeyed("cache 8\n\nrss 9\n"),
            (std::map<std::string, uint64_t>{{"cache", 8}, {"rss", 9}}));
  EXPECT_EQ(parseCgroupFlatKeyed("cache\n").error().text(), "line \"cache\": want key and value");
  EXPECT_EQ(parseCgroupFlatKeyed("cache 1.5\n").error().text(), "cache: invalid number \"1.5\"");
  // Lines before MemTotal are passed over, and kB counts 1024 bytes: 2 kB is 2048. Another unit is
  // refused, not guessed at.
  EXPECT_EQ(*parseMemTotal("MemFree: 1 kB\nMemTotal:  2 kB\n"), 2048u);
  EXPECT_FALSE(parseMemTotal("MemTotal: 2 MB\n").ok());
}

TEST(CgroupParsers, BlockIO) {
  Result<std::vector<BlkioStatEntry>> v1 =
      parseBlkioServiceBytes("8:0 Read 10\n8:0 Write 20\n8:0 Total 30\nTotal 30\n");
  ASSERT_TRUE(v1.ok());
  // Read, Write and the device's own "8:0 Total" make three. The last line, which names no device,
  // is the one left out.
  ASSERT_EQ(v1->size(), 3u);
  EXPECT_EQ((*v1)[1].op, "Write");
  EXPECT_EQ((*v1)[1].value, 20u);
  EXPECT_EQ(parseBlkioServiceBytes("8:0 Read\n").error().text(),
            "blkio line \"8:0 Read\": want major:minor op value");
  EXPECT_TRUE(parseBlkioServiceBytes("").ok());

  Result<std::vector<BlkioStatEntry>> v2 =
      parseIoStat("8:0 rbytes=5 wbytes=6 rios=1 wios=1 dbytes=0 dios=0\n253:1 wbytes=7\n");
  ASSERT_TRUE(v2.ok());
  // Each device yields a read and a write entry, in that order, even when its line lacks one of
  // the keys: entries 0 and 1 belong to 8:0, entries 2 and 3 to 253:1. The other keys (rios,
  // dbytes and so on) add nothing.
  ASSERT_EQ(v2->size(), 4u);
  EXPECT_EQ((*v2)[0].major, 8u);
  EXPECT_EQ((*v2)[0].op, "read");
  EXPECT_EQ((*v2)[0].value, 5u);
  EXPECT_EQ((*v2)[3].minor, 1u);
  EXPECT_EQ((*v2)[3].value, 7u);
  EXPECT_EQ((*v2)[2].value, 0u);  // no rbytes: nothing read
  EXPECT_EQ(parseIoStat("8:0 rbytes=x\n").error().text(), "rbytes: invalid number \"x\"");
  EXPECT_FALSE(parseIoStat("sda rbytes=1\n").ok());
}

TEST(CgroupStatsReader, CgroupV1Docker) {
  Result<Stats> s = cgroupStatsReader(tree("v1-docker"))(4242, kDockerID);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_FALSE(s->read.isZero());
  EXPECT_EQ(s->cpu_stats.cpu_usage.total_usage, 38706252u);
  // The per-CPU list may be longer than the number of online CPUs, so the online count below has
  // to come from the "cpuN" lines of /proc/stat and not from this size.
  EXPECT_EQ(s->cpu_stats.cpu_usage.percpu_usage.size(), 15u);
  EXPECT_EQ(s->cpu_stats.system_cpu_usage, kSystemNanos);
  EXPECT_EQ(s->cpu_stats.online_cpus, 2u);
  EXPECT_EQ(s->precpu_stats.system_cpu_usage, 0u);  // one-shot: no previous sample
  EXPECT_EQ(s->memory_stats.usage, 323584u);
  EXPECT_EQ(s->memory_stats.limit, kMemTotal);  // unlimited: the host's memory
  // This entry is what the usage check further down takes off: 323584 - 8192 = 315392.
  EXPECT_EQ(s->memory_stats.stats.at("cache"), 8192u);
  EXPECT_EQ(s->memory_stats.stats.size(), 7u);
  EXPECT_EQ(s->blkio_stats.io_service_bytes_recursive.size(), 12u);  // 6 ops, 2 devices
  // Through the unchanged figures: usage less the cache; reads and writes of both devices.
  EXPECT_EQ(calculateMemoryUsage(*s).usage, 323584 - 8192);
  std::optional<agents::docker::ContainerBlockIO> io = summarizeBlockIO(*s);
  ASSERT_TRUE(io.has_value());
  EXPECT_EQ(io->ReadBytes, 1048576u + 4096u);
  EXPECT_EQ(io->WriteBytes, 2097152u);
}

// Here a limit of 64 MiB is set. It is below the host's memory, so it is reported as it stands.
// The missing blkio file leaves the list empty and does not fail the read.
TEST(CgroupStatsReader, CgroupV1JoinedControllersAndALimit) {
  Result<Stats> s = cgroupStatsReader(tree("v1-podman-joined"))(900, kPodmanID);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->cpu_stats.cpu_usage.total_usage, 46410918u);
  EXPECT_EQ(s->memory_stats.limit, 67108864u);
  EXPECT_TRUE(s->blkio_stats.io_service_bytes_recursive.empty());  // blkio file absent
}

TEST(CgroupStatsReader, CgroupV2) {
  Result<Stats> d = cgroupStatsReader(tree("v2-docker-systemd"))(5150, kSystemdID);
  ASSERT_TRUE(d.ok()) << d.error().text();
  // cpu.stat counts microseconds: 1234567 of them times 1000. There is no per-CPU counter to read
  // on v2, hence the empty list below.
  EXPECT_EQ(d->cpu_stats.cpu_usage.total_usage, 1234567000u);  // usage_usec in nanoseconds
  EXPECT_TRUE(d->cpu_stats.cpu_usage.percpu_usage.empty());
  EXPECT_EQ(d->cpu_stats.system_cpu_usage, kSystemNanos);
  EXPECT_EQ(d->memory_stats.usage, 10485760u);
  EXPECT_EQ(d->memory_stats.limit, kMemTotal);  // "max"
  // The v2 memory.stat has no "cache" key, and none is made up for it; inactive_file is passed on
  // under its own name.
  EXPECT_EQ(d->memory_stats.stats.count("cache"), 0u);
  EXPECT_EQ(d->memory_stats.stats.at("inactive_file"), 4194304u);
  std::optional<agents::docker::ContainerBlockIO> io = summarizeBlockIO(*d);
  ASSERT_TRUE(io.has_value());
  EXPECT_EQ(io->ReadBytes, 1310720u + 4096u);
  EXPECT_EQ(io->WriteBytes, 65536u + 8192u);

  // Rootless Podman: the scope's counters, whether the process is in it or in a leaf below.
  for (int64_t pid : {31337, 31338}) {
    Result<Stats> p = cgroupStatsReader(tree("v2-podman-rootless"))(pid, kPodmanID);
    ASSERT_TRUE(p.ok()) << pid << ": " << p.error().text();
    // Both process IDs must give the same total. 31337 sits in the "container" leaf, so its path
    // has to be cut back to the scope before any counter is read.
    EXPECT_EQ(p->cpu_stats.cpu_usage.total_usage, 5000000u);
    EXPECT_EQ(p->memory_stats.limit, 134217728u);
    EXPECT_TRUE(p->blkio_stats.io_service_bytes_recursive.empty());  // io not delegated
  }
}

// Each failure comes back as an error in the Result. The collector keeps it as kernelErr and
// leaves the statistics empty, which is what makes it ask the engine for them.
TEST(CgroupStatsReader, FailuresLeaveItToTheEngine) {
  kernelStatsFunc read = cgroupStatsReader(tree("v1-docker"));
  // Zero is turned down before any path is built from it.
  EXPECT_EQ(read(0, kDockerID).error().text(), "no process ID");
  EXPECT_FALSE(read(5, kDockerID).ok());  // no such process
  EXPECT_EQ(read(77, kDockerID).error().text(),
            "cgroup \"/user.slice\" does not name the container");
  // The right cgroup of another container's ID, as after a PID was reused.
  EXPECT_FALSE(read(4242, kPodmanID).ok());
  // A cgroup folder that is gone (the container stopped between inspection and read).
  EXPECT_EQ(cgroupStatsReader(tree("v2-podman-rootless"))(31337, kSystemdID).error().text(),
            "cgroup \"/user.slice/user-1000.slice/user@1000.service/user.slice/libpod-" +
                kPodmanID + ".scope/container\" does not name the container");
}

TEST(StatsFromCgroupFiles, MissingAndMalformedFiles) {
  // The least that v1 needs: cpuacct.usage_percpu and the blkio file stay absent, and the document
  // is still complete. Each case below spoils one thing in a copy of this.
  cgroupFiles good;
  good.procStat = "cpu 1 2 3 4 5 6 7 8 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\n";
  good.meminfo = "MemTotal: 1000 kB\n";
  good.memoryStat = "cache 1\n";
  good.cpuacctUsage = "5\n";
  good.memoryUsage = "10\n";
  // This is 2^63 - 4096, how v1 writes "no limit". It is a plain number, so only the cap at the
  // host's memory brings it down, here to 1000 * 1024 = 1024000.
  good.memoryLimit = "9223372036854771712\n";
  Result<Stats> ok = statsFromCgroupFiles(good);
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  // 1+2+3+4+5+6+7 = 28 ticks of 10 ms. The eighth field is left out, and the cpu0 line is not
  // added on top.
  EXPECT_EQ(ok->cpu_stats.system_cpu_usage, 280000000u);  // 28 ticks at 100 Hz
  EXPECT_EQ(ok->memory_stats.limit, 1024000u);

  struct Case {
    const char* name;
    std::function<void(cgroupFiles&)> edit;
    std::string wantError;
  };
  // A parser's error gets the file's name in front, so the message tells which file was bad:
  // "memory.stat: " and then the parser's "cache: invalid number".
  std::vector<Case> cases = {
      {"no /proc/stat", [](cgroupFiles& f) { f.procStat.reset(); }, "/proc/stat not readable"},
      {"no cpuacct.usage", [](cgroupFiles& f) { f.cpuacctUsage.reset(); },
       "cpuacct.usage not readable"},
      {"bad memory.usage_in_bytes", [](cgroupFiles& f) { f.memoryUsage = "lots"; },
       "memory.usage_in_bytes: counter: invalid number \"lots\""},
      {"bad memory.stat", [](cgroupFiles& f) { f.memoryStat = "cache -1"; },
       "memory.stat: cache: invalid number \"-1\""},
      {"bad blkio", [](cgroupFiles& f) { f.blkioServiceBytes = "x"; },
       "blkio.throttle.io_service_bytes_recursive: blkio line \"x\": want major:minor op "
       "value"},
      {"v2 without usage_usec",
       [](cgroupFiles& f) {
         // The copy still holds the v1 files, which must not be used once v2 is set.
         // memory.current is absent too, so the expected text also relies on cpu.stat being
         // examined before it.
         f.v2 = true;
         f.cpuStat = "user_usec 1\n";
       },
       "cpu.stat: no usage_usec"},
      {"no meminfo", [](cgroupFiles& f) { f.meminfo.reset(); }, "/proc/meminfo not readable"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one edit does not carry over into the next.
    cgroupFiles f = good;
    c.edit(f);
    Result<Stats> s = statsFromCgroupFiles(f);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_EQ(s.error().text(), c.wantError) << c.name;
  }
}

}  // namespace
}  // namespace movra::dockeragent
