// fetchZpoolStats against a stand-in zpool script on PATH (testdata/zpool/zpool).
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "hostmetrics/fake_source_test.h"
#include "hostmetrics/zfs_internal.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

namespace movra::hostmetrics {
namespace {

using namespace std::chrono_literals;

// Each test gets a new fixture object, hence its own temporary directory for the argument and pid
// files. The script's directory goes in front of PATH so that it is found before an installed
// zpool.
class FakeZpool : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // PATH may be unset, and a string must not be built from null. The copy is taken before
    // setenv, which may invalidate the pointer getenv gave.
    oldPath_ = path ? path : "";
    setenv("PATH", (std::string(MOVRA_TESTDATA_DIR "/zpool:") + oldPath_).c_str(), 1);
    setenv("FAKE_ZPOOL_ARGS", (dir_.path() + "/args").c_str(), 1);
    setenv("FAKE_ZPOOL_PID", (dir_.path() + "/pid").c_str(), 1);
  }
  // The environment belongs to the whole process, so what is left set here would reach later
  // tests.
  void TearDown() override {
    setenv("PATH", oldPath_.c_str(), 1);
    unsetenv("FAKE_ZPOOL_MODE");
    unsetenv("FAKE_ZPOOL_ARGS");
    unsetenv("FAKE_ZPOOL_PID");
  }
  static void mode(const char* m) { setenv("FAKE_ZPOOL_MODE", m, 1); }
  std::string slurp(const char* name) { return testing::readFile(dir_.path() + "/" + name); }

  testing::TempDir dir_;
  std::string oldPath_;
};

TEST_F(FakeZpool, GoodOutputAndArguments) {
  mode("good");
  // "-v" and "1" are not valid pool names, so the recorded arguments must hold only the other two,
  // after "--".
  auto t = fetchZpoolStats(Context::background(), {"-v", "1", "backup", "tank"});
  ASSERT_TRUE(t.ok()) << t.error().text();
  EXPECT_EQ(t->at("tank").Alloc, 250u);
  EXPECT_EQ(t->at("backup").Size, 4000u);
  EXPECT_EQ(slurp("args"), "list\n-Hp\n-o\nname,size,allocated,free\n--\nbackup\ntank\n");

  // With the old record gone, an empty read below shows that the script did not run again.
  std::remove((dir_.path() + "/args").c_str());
  for (std::vector<std::string> pools : {std::vector<std::string>{}, {"1", "-h"}}) {
    auto none = fetchZpoolStats(Context::background(), pools);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
  }
  EXPECT_EQ(slurp("args"), "") << "no command for no valid pool name";
}

TEST_F(FakeZpool, UnusableOutputFailureAndMissingCommand) {
  mode("header");
  EXPECT_TRUE(fetchZpoolStats(Context::background(), {"tank"}).ok());
  mode("units");
  auto u = fetchZpoolStats(Context::background(), {"tank"});
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error().text(), "zpool list returned no usable data");
  mode("fail");
  EXPECT_FALSE(fetchZpoolStats(Context::background(), {"tank"}).ok());
  // PATH now holds only the temporary directory, so an installed zpool cannot be found either.
  setenv("PATH", dir_.path().c_str(), 1);
  auto missing = fetchZpoolStats(Context::background(), {"tank"});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("not found"), std::string::npos);
}

TEST_F(FakeZpool, KilledAtTheDeadline) {
  mode("sleep");
  auto ctx = Context::background().withTimeout(300ms);
  auto t = fetchZpoolStats(ctx, {"tank"});
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(isError(t.error(), DeadlineExceeded())) << t.error().text();
  int pid = std::atoi(slurp("pid").c_str());
  // Must come before kill: atoi gives 0 for an empty file, and pid 0 would address the test's own
  // process group.
  ASSERT_GT(pid, 0);
  // Signal 0 only probes. A killed child that nobody had waited for would still exist, and the
  // call would return 0.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(FakeZpool, SummaryFallsBackWhenTheCommandFails) {
  const std::vector<zfsDatasetUsage> datasets = {{"tank", "tank/home", "/home", 100, 40, 60}};
  Source s = unfakedSource();
  s.queryZpoolStats = fetchZpoolStats;
  mode("good");
  // The totals differ on purpose: 1000 can come only from the script, 100 only from the dataset.
  EXPECT_EQ(summarizeZFSPools(s, Context::background(), datasets).at(0).TotalBytes, 1000);
  for (const char* m : {"units", "fail"}) {
    mode(m);
    auto disks = summarizeZFSPools(s, Context::background(), datasets);
    ASSERT_EQ(disks.size(), 1u) << m;
    EXPECT_EQ(disks[0].TotalBytes, 100) << m;
    EXPECT_EQ(disks[0].Usage, 40) << m;
  }
}

}  // namespace
}  // namespace movra::hostmetrics
