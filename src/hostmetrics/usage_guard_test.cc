#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "hostmetrics/source_linux.h"
#include "hostmetrics/usage_guard_internal.h"
#include "testing/eventually.h"

namespace movra::hostmetrics {
namespace {

using namespace std::chrono_literals;

// A statfs that blocks until released, counting its calls. Shared so that a call still blocked
// when the test ends touches nothing freed.
struct Blocker {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> calls{0};
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  static StatfsFunc func(std::shared_ptr<Blocker> b) {
    return [b](const std::string&) -> Result<FsStat> {
      ++b->calls;
      std::unique_lock<std::mutex> lock(b->mu);
      b->cv.wait(lock, [&] { return b->released; });
      return FsStat{10, 5, 5, 1};
    };
  }
};

// Waits until the guard forgets the mount, with a deadline far beyond any scheduling delay.
void waitUntilUnstuck(const std::string& path) {
  ASSERT_TRUE(testing::eventually([&] { return !mountStuck(path); }))
      << "the guard still counts " << path << " as stuck after its call returned";
}

TEST(UsageGuard, StuckMountIsSkippedUntilItsCallReturns) {
  auto b = std::make_shared<Blocker>();
  const std::string path = "/guard-test/stuck";
  auto ctx = Context::background();

  auto first = guardedStatfs(ctx, path, 50ms, Blocker::func(b));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text(), "statfs \"/guard-test/stuck\": no answer within 50ms");
  EXPECT_TRUE(mountStuck(path));

  size_t threads = usageGuardThreads();
  for (int cycle = 0; cycle < 5; ++cycle) {
    auto again = guardedStatfs(ctx, path, 50ms, Blocker::func(b));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().text(),
              "statfs \"/guard-test/stuck\": an earlier query has not returned");
  }
  EXPECT_EQ(b->calls.load(), 1);  // no pile-up of blocked calls
  EXPECT_EQ(usageGuardThreads(), threads);

  // Other mounts still work meanwhile.
  auto other = guardedStatfs(ctx, "/guard-test/fine", 2s, [](const std::string&) {
    return Result<FsStat>(FsStat{4, 1, 1, 2});
  });
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->Blocks, 4u);

  b->release();
  ASSERT_NO_FATAL_FAILURE(waitUntilUnstuck(path));
  auto after = guardedStatfs(ctx, path, 2s, Blocker::func(b));
  ASSERT_TRUE(after.ok()) << after.error().text();
  EXPECT_EQ(b->calls.load(), 2);
}

TEST(UsageGuard, BudgetEndsAtTheContextDeadlineAndCancellation) {
  auto b = std::make_shared<Blocker>();
  auto ctx = Context::background().withTimeout(30ms);
  auto r = guardedStatfs(ctx, "/guard-test/deadline", 1h, Blocker::func(b));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isError(r.error(), DeadlineExceeded())) << r.error().text();

  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  bool called = false;
  auto c = guardedStatfs(cancelled, "/guard-test/cancelled", 1h, [&](const std::string&) {
    called = true;
    return Result<FsStat>(FsStat{});
  });
  EXPECT_TRUE(isError(c.error(), Canceled()));
  EXPECT_FALSE(called);
  b->release();
  ASSERT_NO_FATAL_FAILURE(waitUntilUnstuck("/guard-test/deadline"));
}

TEST(UsageGuard, ErrorsOfTheCallPassThrough) {
  auto r = guardedStatfs(Context::background(), "/guard-test/err", 2s, [](const std::string& p) {
    return Result<FsStat>(Error::New("statfs " + p + ": permission denied"));
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "statfs /guard-test/err: permission denied");
  EXPECT_FALSE(mountStuck("/guard-test/err"));
}

// Through the Linux source: a stuck mount drops out of diskUsage, other mounts answer.
TEST(UsageGuard, LinuxDiskUsage) {
  auto b = std::make_shared<Blocker>();
  LinuxOptions o;
  o.usageBudget = 1h;  // no success depends on speed: the stuck call ends by its deadline
  auto blocking = Blocker::func(b);
  o.statfs = [blocking](const std::string& p) -> Result<FsStat> {
    if (p == "/guard-test/nfs") return blocking(p);
    return FsStat{100, 25, 20, 4096};
  };
  Source s = linuxSource(o);
  auto ctx = Context::background();
  EXPECT_FALSE(s.diskUsage(ctx.withTimeout(20ms), "/guard-test/nfs").ok());
  auto ok = s.diskUsage(ctx, "/guard-test/local");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Total, 409600u);
  EXPECT_FALSE(s.diskUsage(ctx, "/guard-test/nfs").ok());
  EXPECT_EQ(b->calls.load(), 1);
  b->release();
  ASSERT_NO_FATAL_FAILURE(waitUntilUnstuck("/guard-test/nfs"));
}

TEST(UsageGuard, WhichTypesSkipTheGuard) {
  for (const char* t :
       {"ext4", "xfs", "btrfs", "zfs", "tmpfs", "overlay", "proc", "cgroup2", "vfat", "squashfs"}) {
    EXPECT_TRUE(statfsAlwaysReturns(t)) << t;
  }
  for (const char* t : {"nfs", "nfs4", "cifs", "smb3", "ceph", "9p", "fuse.sshfs", "fuse", "autofs",
                        "EXT4", "ext4 ", "", "somethingnew"}) {
    EXPECT_FALSE(statfsAlwaysReturns(t)) << t;
  }

  // Stacked on or beneath a guarded mount, the guard stays; a name that merely starts like a
  // guarded mount point does not inherit it.
  std::vector<Partition> table = {
      {"/dev/sda1", "/", "ext4"},         {"srv:/x", "/mnt/nfs", "nfs4"},
      {"tmpfs", "/mnt/nfs", "tmpfs"},     {"/dev/sdb1", "/mnt/nfs/inner", "ext4"},
      {"/dev/sdc1", "/mnt/nfsx", "ext4"}, {"u@h:", "/srv", "fuse.sshfs"},
      {"/dev/sdd1", "/srv/a/b", "xfs"},   {"x", "/data", "weirdfs"},
      {"/dev/sda2", "/boot/efi", "vfat"}, {"", "", "ext4"},
  };
  auto direct = directStatfsMounts(table);
  EXPECT_EQ(direct.list(), (std::vector<std::string>{"/", "/boot/efi", "/mnt/nfsx"}));
  EXPECT_TRUE(direct.contains("/boot/efi"));
  EXPECT_FALSE(direct.contains("/boot"));
  EXPECT_FALSE(direct.contains("/mnt/nfs"));
  EXPECT_TRUE(directStatfsMounts({{"srv:/", "/", "nfs"}, {"/dev/sda1", "/boot", "ext4"}}).empty());
}

// Through the Linux source on the debian fixture: once the mounts are listed, a local mount is
// queried on the calling thread and the nfs4 one (a tmpfs is stacked on it) through the guard;
// before any listing every mount goes through the guard.
TEST(UsageGuard, LinuxSourceGuardsByType) {
  const std::string root = MOVRA_TESTDATA_DIR "/proc/debian";
  auto b = std::make_shared<Blocker>();
  auto blocking = Blocker::func(b);
  auto threads = std::make_shared<std::map<std::string, std::thread::id>>();
  auto mu = std::make_shared<std::mutex>();
  LinuxOptions o;
  o.paths.root = root;
  o.usageBudget = 1h;
  o.statfs = [=](const std::string& path) -> Result<FsStat> {
    {
      std::lock_guard<std::mutex> lock(*mu);
      (*threads)[path.substr(root.size())] = std::this_thread::get_id();
    }
    if (path == root + "/mnt/nfs") return blocking(path);
    return FsStat{100, 25, 20, 4096};
  };
  Source s = linuxSource(o);
  auto ctx = Context::background();
  auto self = std::this_thread::get_id();
  auto threadOf = [&](const std::string& m) {
    std::lock_guard<std::mutex> lock(*mu);
    return (*threads)[m];
  };

  ASSERT_TRUE(s.diskUsage(ctx, "/boot").ok());
  EXPECT_NE(threadOf("/boot"), self);

  ASSERT_TRUE(s.diskPartitions(ctx, false).ok());
  ASSERT_TRUE(s.diskUsage(ctx, "/boot").ok());
  EXPECT_EQ(threadOf("/boot"), self);
  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  EXPECT_TRUE(isError(s.diskUsage(cancelled, "/").error(), Canceled()));

  auto nfs = s.diskUsage(ctx.withTimeout(20ms), "/mnt/nfs");
  ASSERT_FALSE(nfs.ok());
  EXPECT_TRUE(isError(nfs.error(), DeadlineExceeded())) << nfs.error().text();
  EXPECT_NE(threadOf("/mnt/nfs"), self);
  ASSERT_TRUE(s.diskUsage(ctx, "/mnt/squash").ok());  // fuse.squashfuse
  EXPECT_NE(threadOf("/mnt/squash"), self);
  b->release();
  ASSERT_NO_FATAL_FAILURE(waitUntilUnstuck(root + "/mnt/nfs"));
}

}  // namespace
}  // namespace movra::hostmetrics
