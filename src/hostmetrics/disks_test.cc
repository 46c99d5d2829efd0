/*
 * Runs collectDisks on sources with controlled partition lists, usage figures and zpool tables,
 * and compares the result as text or as mount points. The first two tests read a recorded
 * mountinfo through linuxSource with statfs replaced; the other two supply literal partition
 * lists. Each starts from unfakedSource, so an operation the test did not set returns an error.
 * Several fakes capture locals by reference, which lets a test see what was asked or change the
 * answer between calls.
 */
#include <gtest/gtest.h>

#include <map>

#include "hostmetrics/collector_internal.h"
#include "hostmetrics/fake_source_test.h"
#include "hostmetrics/source_linux.h"

namespace movra::hostmetrics {
namespace {

// std::to_string prints a double with six decimals, so the expected tables can hold percentages as
// fixed text.
std::string render(const std::vector<agents::host::Disk>& disks) {
  std::string out;
  for (const auto& d : disks) {
    out += d.Mountpoint + " | " + d.Device + " | " + d.Filesystem + " | " + d.Type + " | " +
           std::to_string(d.TotalBytes) + " " + std::to_string(d.UsedBytes) + " " +
           std::to_string(d.FreeBytes) + " " + std::to_string(d.Usage) + "\n";
  }
  return out;
}

// The debian fixture's mountinfo, read by the Linux source, with statvfs faked per mount point
// in 1 KiB blocks {blocks, bfree, bavail}.
TEST(CollectDisks, FixtureMountinfo) {
  const std::string root = MOVRA_TESTDATA_DIR "/proc/debian";
  // Used is blocks minus bfree and free is bavail, so "/" has 600 used and 350 free; the 50 blocks
  // between bfree and bavail count only in the total. Its percentage is 600 / (600 + 350) =
  // 63.157895, not 600 / 1000.
  const std::map<std::string, FsStat> sizes = {
      {"/", {1000, 400, 350, 1024}},
      {"/proc", {0, 0, 0, 4096}},
      {"/sys", {0, 0, 0, 4096}},
      {"/dev", {100, 100, 100, 1024}},
      {"/run", {200, 190, 190, 1024}},
      {"/boot", {500, 250, 250, 1024}},
      {"/mnt/bind", {1000, 400, 350, 1024}},
      {"/snap/core/16202", {100, 0, 0, 1024}},
      {"/mnt/squash", {100, 0, 0, 1024}},
      {"/var/lib/docker/overlay2/abc/merged", {1000, 500, 500, 1024}},
      {"/var/lib/docker/overlay2/full/merged", {1000, 0, 0, 1024}},
      {"/tank", {900, 800, 800, 1}},
      {"/home", {950, 650, 650, 1}},
      {"/home/alice", {950, 550, 550, 1}},
      {"/mnt/data", {2000, 1500, 1500, 1024}},
      {"/media/My Disk", {100, 50, 50, 1024}},
      {"/mnt/iso", {100, 0, 0, 1024}},
      {"/mnt/zvol", {100, 50, 50, 1024}},
      // /mnt/nfs fails; the tmpfs stacked on it later is not asked.
  };
  std::vector<std::string> statted;
  LinuxOptions o;
  o.paths.root = root;
  o.statfs = [&](const std::string& path) -> Result<FsStat> {
    // The source asks for paths under the fixture root, so the prefix is cut to get the host's
    // mount point; substr throws if a path is shorter than the root.
    std::string m = path.substr(root.size());
    statted.push_back(m);
    auto it = sizes.find(m);
    if (it == sizes.end()) return Error::New("statfs " + m + ": no such device");
    return it->second;
  };
  Source linux = linuxSource(o);
  Source s = unfakedSource();
  s.diskPartitions = linux.diskPartitions;
  s.diskUsage = linux.diskUsage;
  std::vector<std::string> pools;
  s.queryZpoolStats = [&](const Context&, const std::vector<std::string>& p) -> Result<ZpoolTable> {
    pools = p;
    // There is no row for backup, so /mnt/data keeps its statfs figures (500 of 2000 blocks used),
    // while tank's total of 900 gives way to the pool's 1000.
    return ZpoolTable{{"tank", {1000, 250, 750}}};
  };

  std::vector<PartFailure> failures;
  auto disks = collectDisks(s, Context::background(), &failures);
  // Lines are ordered by mount point. The full fuse.squashfuse mount stays listed at 100 percent,
  // while the overlay mounts, /home and /home/alice have sizes above but no line here.
  EXPECT_EQ(render(disks),
            "/ | /dev/sda1 | ext4 | ext4 | 1024000 614400 358400 63.157895\n"
            "/boot | /dev/sda2 | ext4 | ext4 | 512000 256000 256000 50.000000\n"
            "/dev | udev | devtmpfs | devtmpfs | 102400 0 102400 0.000000\n"
            "/media/My Disk | /dev/sdb1 | ext4 | ext4 | 102400 51200 51200 50.000000\n"
            "/mnt/data | backup | zfs | zfs | 2048000 512000 1536000 25.000000\n"
            "/mnt/squash | squashfuse | fuse.squashfuse | fuse.squashfuse | 102400 102400 0 "
            "100.000000\n"
            "/run | tmpfs | tmpfs | tmpfs | 204800 10240 194560 5.000000\n"
            "/tank | tank | zfs | zfs | 1000 250 750 25.000000\n");
  EXPECT_EQ(pools, (std::vector<std::string>{"backup", "tank"}));
  // A bind mount of a disk already listed is not even asked.
  EXPECT_EQ(std::count(statted.begin(), statted.end(), "/mnt/bind"), 0);
  // Nor is an image filesystem, which is left out whatever its size, or a kernel one that
  // counts no blocks.
  for (const char* m : {"/snap/core/16202", "/mnt/iso", "/proc", "/sys"}) {
    EXPECT_EQ(std::count(statted.begin(), statted.end(), m), 0) << m;
  }
  EXPECT_EQ(std::count(statted.begin(), statted.end(), "/mnt/nfs"), 1);
  // The failed mount is the one entry: backup's absence from the zpool table is not reported as a
  // failure. ASSERT stops the test before failures[0] could be read from an empty vector.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].part, "disk usage /mnt/nfs");
  EXPECT_EQ(failures[0].cause.text(), "statfs /mnt/nfs: no such device");
}

// A systemd host running both engines: each real disk once, none of the engines' per-container
// mounts, binds of a listed device, or systemd's credential mounts.
TEST(CollectDisks, SystemdHostWithEngines) {
  const std::string root = MOVRA_TESTDATA_DIR "/proc/systemd-guest";
  LinuxOptions o;
  o.paths.root = root;
  std::vector<std::string> statted;
  o.statfs = [&](const std::string& path) -> Result<FsStat> {
    std::string m = path.substr(root.size());
    statted.push_back(m);
    // The size-less ones, as the kernel reports them: cgroup2 and nsfs.
    if (m == "/sys/fs/cgroup" || m.rfind("/run/docker/netns/", 0) == 0) return FsStat{};
    // The remaining mounts all get the same nonzero size, so one missing from the list below was
    // not left out for being empty.
    return FsStat{1000, 500, 500, 1024};
  };
  Source linux = linuxSource(o);
  Source s = unfakedSource();
  s.diskPartitions = linux.diskPartitions;
  s.diskUsage = linux.diskUsage;
  std::vector<std::string> mounts;
  for (const auto& d : collectDisks(s, Context::background())) mounts.push_back(d.Mountpoint);
  EXPECT_EQ(mounts, (std::vector<std::string>{"/", "/dev", "/dev/shm", "/run", "/srv/backup",
                                              "/srv/data", "/tmp", "/var/lib/docker"}));
  for (const std::string& m : statted) {
    EXPECT_EQ(m.find("/var/lib/containers/"), std::string::npos) << m;
    EXPECT_EQ(m.find("/run/credentials/"), std::string::npos) << m;
  }
}

TEST(CollectDisks, TypeTextKeptAndListingFailure) {
  Source s = unfakedSource();
  s.diskPartitions = [](const Context&, bool) -> Result<PartitionList> {
    // Three entries give two disks: the one with an empty mount point is dropped, and /a sorts
    // before /x.
    return PartitionList{
        {"/dev/x", "/x", " Ext4 "}, {"tank/a", "/a", "ZFS"}, {"/dev/y", "", "ext4"}};
  };
  s.diskUsage = [](const Context&, const std::string&) -> Result<UsageStats> {
    return UsageStats{10, 5, 5, 50};
  };
  bool zpoolAsked = false;
  s.queryZpoolStats = [&](const Context&, const std::vector<std::string>&) -> Result<ZpoolTable> {
    zpoolAsked = true;
    return Error::New("missing");
  };
  auto disks = collectDisks(s, Context::background());
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].Device, "tank");  // "ZFS" counts as ZFS: a pool entry from the dataset
  EXPECT_EQ(disks[0].Mountpoint, "/a");
  EXPECT_EQ(disks[1].Filesystem, " Ext4 ");
  EXPECT_EQ(disks[1].Type, " Ext4 ");
  EXPECT_TRUE(zpoolAsked);

  zpoolAsked = false;
  Source failing = unfakedSource();
  // The copied fake still refers to the same zpoolAsked, so the flag cleared above shows whether
  // this source's query ran. Its partition listing fails, and no pool may be asked for after that.
  failing.queryZpoolStats = s.queryZpoolStats;
  EXPECT_TRUE(collectDisks(failing, Context::background()).empty());
  EXPECT_FALSE(zpoolAsked);
}

// A zpool failure leaves the pool's dataset figures in place and says why, once per snapshot.
TEST(CollectDisks, ZpoolFailureIsListed) {
  Source s = unfakedSource();
  s.diskPartitions = [](const Context&, bool) -> Result<PartitionList> {
    // Two datasets of one pool collapse into a single disk, tank at /a.
    return PartitionList{{"tank/a", "/a", "zfs"}, {"tank/b", "/b", "zfs"}};
  };
  s.diskUsage = [](const Context&, const std::string&) -> Result<UsageStats> {
    return UsageStats{10, 5, 5, 50};
  };
  Result<ZpoolTable> zpool = Error::New("zpool list: exit status 1");
  // Captured by reference, so assigning to zpool further down changes what the next snapshot gets.
  s.queryZpoolStats = [&](const Context&, const std::vector<std::string>&) { return zpool; };
  // Each call starts with an empty failures list, so no message carries over from the snapshot
  // before.
  auto listed = [&] {
    std::vector<PartFailure> failures;
    std::string disks = render(collectDisks(s, Context::background(), &failures));
    for (const PartFailure& f : failures) disks += f.part + ": " + f.cause.text() + "\n";
    return disks;
  };
  EXPECT_EQ(listed(),
            "/a | tank | zfs | zfs | 10 5 5 50.000000\n"
            "zfs pools: zpool list: exit status 1\n");
  // Once the query works, the pool's 100, 25 and 75 replace the dataset's 10, 5 and 5, and the
  // failure line is gone.
  zpool = ZpoolTable{{"tank", {100, 25, 75}}};
  EXPECT_EQ(listed(), "/a | tank | zfs | zfs | 100 25 75 25.000000\n");
}

}  // namespace
}  // namespace movra::hostmetrics
