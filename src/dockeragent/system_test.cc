/*
 * Checks the host figures and cycle helpers against small fixtures instead of the machine running
 * the test. Uptime and host name are read through a hostmetrics::Paths, which points at a
 * temporary directory or at checked-in test data, so each case controls the files being read. The
 * last test needs no files and covers the interval and jitter arithmetic.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "dockeragent/cycle_internal.h"
#include "dockeragent/system_internal.h"
#include "testing/temp_dir.h"

namespace movra::dockeragent {
namespace {

TEST(ProcUptime, SystemUptimeTruncatesOrFails) {
  struct Case {
    std::optional<std::string> contents;  // nullopt: no file
    int64_t want;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"90.99 1.0\n", 90, ""},
           {"", 0, "parse /proc/uptime: malformed \"\""},
           {"\n1 2\n", 0, "parse /proc/uptime: malformed \"\""},
           // Fits the parse, not the report's field.
           {"18446744073709549568\n", 0, "uptime 18446744073709549568 out of range"},
           {std::string(70 * 1024, '1'), 0, "larger than"},
           {std::nullopt, 0, "open "},
       }) {
    testing::TempDir dir;
    if (c.contents) dir.write("proc/uptime", *c.contents);
    const hostmetrics::Paths host{dir.path()};
    Result<int64_t> whole = readSystemUptime(host);
    // An empty err marks a case that must succeed. Otherwise err is a fragment searched for in the
    // error text, so the rest of the wording may change freely.
    if (c.err.empty()) {
      ASSERT_TRUE(whole.ok()) << whole.error().text();
      EXPECT_EQ(*whole, c.want);
    } else {
      ASSERT_FALSE(whole.ok());
      EXPECT_NE(whole.error().text().find(c.err), std::string::npos) << whole.error().text();
    }
  }
}

// A host mounted into the agent's container: its uptime and name, not the container's.
TEST(HostRoot, UptimeAndNameComeFromTheHost) {
  const hostmetrics::Paths host = hostmetrics::hostPaths(MOVRA_TESTDATA_DIR "/proc/hostroot");
  EXPECT_EQ(*readSystemUptime(host), 350735);
  EXPECT_EQ(osHostname(host), "node-7");
  // With default paths the name depends on the machine, so only its presence can be checked.
  EXPECT_FALSE(osHostname(hostmetrics::Paths{}).empty());
}

// The host's absolute links lead to its own files, not to the agent's.
TEST(HostRoot, AbsoluteLinksResolveOnTheHost) {
  testing::TempDir dir;
  dir.write("run/fixture/uptime", "4242.5 1.0\n");
  dir.write("run/fixture/hostname", "linked-host\n");
  // symlink() creates no parent directories, so etc and proc must exist before the links are made.
  ASSERT_EQ(::mkdir((dir.path() + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir.path() + "/proc").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/run/fixture/uptime", (dir.path() + "/proc/uptime").c_str()), 0);
  ASSERT_EQ(::symlink("/run/fixture/hostname", (dir.path() + "/etc/hostname").c_str()), 0);
  const hostmetrics::Paths host = hostmetrics::hostPaths(dir.path());
  EXPECT_EQ(*readSystemUptime(host), 4242);
  EXPECT_EQ(osHostname(host), "linked-host");
}

TEST(CycleMath, IntervalSecondsAndRandomDuration) {
  using namespace std::chrono_literals;
  // Zero, negative and sub-second intervals give 30, while 90.9 s is cut to 90, not rounded to 91.
  EXPECT_EQ(intervalSeconds(0s), 30);
  EXPECT_EQ(intervalSeconds(-5s), 30);
  EXPECT_EQ(intervalSeconds(500ms), 30);
  EXPECT_EQ(intervalSeconds(90900ms), 90);
  EXPECT_EQ(randomDuration(0s), 0s);
  EXPECT_EQ(randomDuration(-1s), 0s);
  // The upper bound is exclusive. With only 0, 1 and 2 ns allowed, fifty draws are likely to
  // expose an off-by-one.
  for (int i = 0; i < 50; i++) {
    Duration d = randomDuration(3ns);
    EXPECT_GE(d, 0ns);
    EXPECT_LT(d, 3ns);
  }
}

}  // namespace
}  // namespace movra::dockeragent
