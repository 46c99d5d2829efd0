/*
 * Checks the pool summary and its helpers without running any command. The worked examples put a
 * canned answer in the source's queryZpoolStats and compare the resulting disks whole. The other
 * tests call the helpers directly with device texts, mount points, pool names and raw command
 * output, mostly at the edges of what each accepts.
 */
#include <gtest/gtest.h>

#include "hostmetrics/fake_source_test.h"
#include "hostmetrics/zfs_internal.h"

namespace movra::hostmetrics {
namespace {

using agents::host::Disk;

// The figures are total, used, free. The root dataset is not the largest, so a fallback must take
// its figures from tank/home but its mount point from tank.
const std::vector<zfsDatasetUsage> kTankDatasets = {
    {"tank", "tank", "/tank", 900, 100, 800},
    {"tank", "tank/home", "/home", 950, 300, 650},
    {"tank", "tank/home/alice", "/home/alice", 950, 400, 550},  // tie: tank/home stays best
};

// One case: zpool is what the replaced query answers, a table or an error, and want is the exact
// list of disks in order.
struct Summary {
  const char* name;
  std::vector<zfsDatasetUsage> datasets;
  Result<ZpoolTable> zpool;
  std::vector<Disk> want;
};

TEST(SummarizeZFSPools, WorkedExamples) {
  Summary cases[] = {
      {"zpool answers",
       kTankDatasets,
       ZpoolTable{{"tank", {1000, 250, 750}}},
       {{"tank", "/tank", "zfs", "zfs", 1000, 250, 750, 25}}},
      {"no zpool: largest dataset, root dataset's mount point",
       kTankDatasets,
       Error::New("exec: \"zpool\": executable file not found in $PATH"),
       {{"tank", "/tank", "zfs", "zfs", 950, 300, 650, 300.0 / 950 * 100}}},
      {"one component beats two",
       {{"tank", "tank/var", "/var/lib", 10, 1, 9}, {"tank", "tank/home", "/home", 10, 1, 9}},
       Error::New("x"),
       {{"tank", "/home", "zfs", "zfs", 10, 1, 9, 10}}},
      {"no mount point at all",
       {{"tank", "tank/a", "", 10, 5, 5}},
       Error::New("x"),
       {{"tank", "zpool:tank", "zfs", "zfs", 10, 5, 5, 50}}},
      {"allocated above size clamps",
       {{"tank", "tank", "/tank", 10, 5, 5}},
       ZpoolTable{{"tank", {100, 150, 0}}},
       {{"tank", "/tank", "zfs", "zfs", 100, 150, 0, 100}}},
      {"two pools, one answered, sorted by pool",
       {{"zeta", "zeta/x", "/z", 20, 20, 0}, {"alpha", "alpha", "/a", 40, 10, 30}},
       ZpoolTable{{"alpha", {400, 100, 300}}, {"other", {1, 1, 0}}},
       {{"alpha", "/a", "zfs", "zfs", 400, 100, 300, 25},
        {"zeta", "/z", "zfs", "zfs", 20, 20, 0, 100}}},
      {"zpool size 0 uses the dataset; a dataset of size 0 gives nothing",
       {{"a", "a", "/a", 8, 2, 6}, {"b", "b", "/b", 0, 0, 0}},
       ZpoolTable{{"a", {0, 0, 0}}, {"b", {0, 0, 0}}},
       {{"a", "/a", "zfs", "zfs", 8, 2, 6, 25}}},
      {"empty zpool table falls back",
       {{"a", "a", "/a", 8, 2, 6}},
       ZpoolTable{},
       {{"a", "/a", "zfs", "zfs", 8, 2, 6, 25}}},
      {"no datasets", {}, ZpoolTable{{"a", {1, 1, 0}}}, {}},
      {"only datasets without a pool",
       {{"", "x", "/x", 1, 1, 0}},
       ZpoolTable{{"a", {1, 1, 0}}},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // queryZpoolStats is the one member of the source that summarizeZFSPools calls, so it is the
    // one replaced.
    Source s = unfakedSource();
    std::vector<std::string> asked;
    // Captures by reference: the lambda records the names it was given and answers with the case's
    // table or error, both alive until the call below returns.
    s.queryZpoolStats = [&](const Context&, const std::vector<std::string>& pools) {
      asked = pools;
      return c.zpool;
    };
    EXPECT_EQ(summarizeZFSPools(s, Context::background(), c.datasets), c.want);
    // The cases that want no disks have no pool name, so the query is not reached and asked stays
    // empty.
    if (!c.want.empty()) {
      EXPECT_EQ(asked, uniqueZFSPools(c.datasets));
    }
  }
}

TEST(ZfsHelpers, PoolFromDeviceAndScore) {
  EXPECT_EQ(zfsPoolFromDevice("  tank/data \t"), "tank");
  EXPECT_EQ(zfsPoolFromDevice("tank/home/alice"), "tank");
  EXPECT_EQ(zfsPoolFromDevice("tank"), "tank");
  EXPECT_EQ(zfsPoolFromDevice("/dev/zd0"), "");
  EXPECT_EQ(zfsPoolFromDevice("   "), "");

  auto score = [](const char* dataset, const char* mount) {
    return zfsMountpointScore({"p", dataset, mount, 0, 0, 0});
  };
  // A root dataset scores 0 even at a mount point three levels deep.
  EXPECT_EQ(score("tank", "/deep/down/here"), 0);
  EXPECT_EQ(score("tank/a", "/"), 1);
  // Slashes at both ends are stripped before counting, leaving "data", one component.
  EXPECT_EQ(score("tank/a", "//data//"), 1);
  EXPECT_EQ(score("tank/a", "/var/lib"), 2);
  EXPECT_EQ(score("", "/a/b/c"), 3);

  // One call covers the repeat, the empty name and the ordering.
  EXPECT_EQ(uniqueZFSPools({{"b", "", "", 0, 0, 0},
                            {"", "", "", 0, 0, 0},
                            {"a", "", "", 0, 0, 0},
                            {"b", "", "", 0, 0, 0}}),
            (std::vector<std::string>{"a", "b"}));
  // Both mount points score 2. The third dataset has none and must not win with a low score.
  auto mounts = bestZFSMountpoints({{"t", "t/x", "/a/b", 0, 0, 0},
                                    {"t", "t/y", "/c/d", 0, 0, 0},  // tie: first stays
                                    {"t", "t/z", "", 0, 0, 0}});
  EXPECT_EQ(mounts.at("t"), "/a/b");
}

TEST(IsValidZpoolName, Table) {
  // "logs" passes because only the exact word "log" is reserved, and "cache" because its c is not
  // followed by a digit.
  for (const char* ok : {"tank", "Tank_2", "a.b-c:d", "my pool", "logs", "cache"}) {
    EXPECT_TRUE(isValidZpoolName(ok)) << ok;
  }
  // A tab is refused although a space is allowed, and the bytes of a non-ASCII letter are refused
  // too.
  for (const char* bad : {"", "1", "-v", "_x", "tank/home", "t\tx", "mirror", "mirror1", "raidz2",
                          "draid", "spare", "log", "c0", "c1t0d0", "tänk"}) {
    EXPECT_FALSE(isValidZpoolName(bad)) << bad;
  }
  EXPECT_TRUE(isValidZpoolName(std::string(255, 'p')));
  EXPECT_FALSE(isValidZpoolName(std::string(256, 'p')));
}

TEST(ParseZpoolList, Lines) {
  // Two names survive. The header, unit suffixes and signs fail the number check, the spaced line
  // has no tabs and the short one has three fields. The extra line loses its leading blanks, and
  // its fifth field is ignored.
  auto t = parseZpoolList(
      "NAME\tSIZE\tALLOC\tFREE\n"
      "tank\t1000\t250\t750\r\n"
      "\n"
      "spaced 1 2 3\n"
      "units\t1T\t200G\t800G\n"
      "short\t1\t2\n"
      "neg\t-1\t2\t3\n"
      "plus\t+1\t2\t3\n"
      "  extra\t10\t2\t8\tONLINE\n"
      "tank\t2000\t500\t1500");  // later line replaces; final line without newline counts
  ASSERT_TRUE(t.ok()) << t.error().text();
  ASSERT_EQ(t->size(), 2u);
  EXPECT_EQ(t->at("tank").Size, 2000u);
  EXPECT_EQ(t->at("tank").Free, 1500u);
  EXPECT_EQ(t->at("extra").Alloc, 2u);

  // Empty output and output with only unusable lines must give the same error.
  for (const char* unusable :
       {"", "NAME\tSIZE\tALLOC\tFREE\n", "tank 1 2 3\n", "tank\t1T\t1\t1\n"}) {
    auto r = parseZpoolList(unusable);
    ASSERT_FALSE(r.ok()) << unusable;
    EXPECT_EQ(r.error().text(), "zpool list returned no usable data");
  }

  // One byte over the limit fails the whole parse despite the good row before it. At exactly 65536
  // bytes the line is merely skipped for having too few fields, and the good row counts.
  std::string longLine = "tank\t1\t1\t1\n" + std::string(64 * 1024 + 1, 'x') + "\n";
  EXPECT_FALSE(parseZpoolList(longLine).ok());
  EXPECT_TRUE(parseZpoolList("tank\t1\t1\t1\n" + std::string(64 * 1024, 'x') + "\n").ok());
}

}  // namespace
}  // namespace movra::hostmetrics
