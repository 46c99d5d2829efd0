#include <gtest/gtest.h>

#include "dockeragent/cycle_internal.h"
#include "dockeragent/system_internal.h"
#include "testing/temp_dir.h"

namespace movra::dockeragent {
namespace {

TEST(ProcUptime, ParsesFirstFieldOfFirstLine) {
  struct Case {
    std::string contents;
    double want;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"350735.47 234388.90\n", 350735.47, ""},
           {"  12.9\n99 99\n", 12.9, ""},
           {"", 0, "empty /proc/uptime"},
           {"   \n", 0, "invalid /proc/uptime contents"},
           {"abc 1\n", 0, "parse uptime \"abc\": invalid syntax"},
       }) {
    Result<double> got = parseProcUptime(c.contents);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.contents << got.error().text();
      EXPECT_DOUBLE_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().text(), c.err) << c.contents;
    }
  }
}

TEST(ProcUptime, SystemUptimeTruncatesAndIsZeroOnError) {
  testing::TempDir dir;
  EXPECT_EQ(readSystemUptime(dir.write("uptime", "90.99 1.0\n")), 90);
  EXPECT_EQ(readSystemUptime(dir.write("empty", "")), 0);
  EXPECT_EQ(readSystemUptime(dir.path() + "/missing"), 0);
  EXPECT_FALSE(readProcUptime(dir.path() + "/missing").ok());
  EXPECT_EQ(readProcUptime(dir.write("blank", "\n1 2\n")).error().text(),
            "invalid /proc/uptime contents");
  EXPECT_EQ(readProcUptime(dir.write("none", "")).error().text(), "empty /proc/uptime");
}

TEST(CycleMath, IntervalSecondsAndRandomDuration) {
  using namespace std::chrono_literals;
  EXPECT_EQ(intervalSeconds(0s), 30);
  EXPECT_EQ(intervalSeconds(-5s), 30);
  EXPECT_EQ(intervalSeconds(500ms), 30);
  EXPECT_EQ(intervalSeconds(90900ms), 90);
  EXPECT_EQ(randomDuration(0s), 0s);
  EXPECT_EQ(randomDuration(-1s), 0s);
  for (int i = 0; i < 50; i++) {
    Duration d = randomDuration(3ns);
    EXPECT_GE(d, 0ns);
    EXPECT_LT(d, 3ns);
  }
}

}  // namespace
}  // namespace movra::dockeragent
