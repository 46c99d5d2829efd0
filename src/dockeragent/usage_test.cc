/*
 * Tests the usage figures in two layers. The Usage tests feed hand-built or recorded documents to
 * the pure functions and compare exact results. The CpuSamples tests drive cpuSampleTable with
 * successive documents and also check its log lines, because the message tells which calculation
 * method was chosen. sample() builds a document without an engine-provided previous reading, and
 * withPrevious() adds one, so a case picks its path through the table by the helper it uses.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dockeragent/agent_test_support.h"
#include "dockeragent/cpu_samples.h"
#include "dockeragent/engine/engine_decode.h"
#include "dockeragent/usage_internal.h"
#include "testing/files.h"
#include "testing/log_capture.h"

namespace movra::dockeragent {
namespace {

using testing::LogCapture;

// Longer than 12 characters, so the log checks below can tell the shortened ID from the full one.
const std::string kID = "43d2c2a02bd7c1b4e6b1b4f6b1d8e7e2b9a7f1c0d3e4f5a6b7c8d9e0f1a2b3c4";

// A decoding failure is recorded but does not stop the test; the caller goes on with an empty
// document, so later mismatches may only be consequences of it. The file name is relative to the
// collect folder and may climb out of it with "..".
Stats statsDoc(const std::string& file) {
  Result<Stats> s = decodeStats(
      testing::readFile(std::string(MOVRA_TESTDATA_DIR) + "/dockeragent/collect/" + file));
  EXPECT_TRUE(s.ok()) << file << ": " << s.error().text();
  return s.ok() ? *s : Stats{};
}

// A one-shot document: no previous sample of the engine's own.
Stats sample(uint64_t total, uint64_t system, uint32_t cpus, Time read = {}) {
  Stats s;
  s.cpu_stats.cpu_usage.total_usage = total;
  s.cpu_stats.system_cpu_usage = system;
  s.cpu_stats.online_cpus = cpus;
  s.read = read;
  return s;
}

// Takes the document by value, so the caller's copy stays as it was and calls can be nested around
// sample().
Stats withPrevious(Stats s, uint64_t total, uint64_t system) {
  s.precpu_stats.cpu_usage.total_usage = total;
  s.precpu_stats.system_cpu_usage = system;
  return s;
}

TEST(Usage, SafeFloat) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(safeFloat(std::nan("")), 0);
  EXPECT_EQ(safeFloat(inf), 0);
  EXPECT_EQ(safeFloat(-inf), 0);
  // The limit itself is finite and must pass through; only values beyond it become 0.
  EXPECT_EQ(safeFloat(std::numeric_limits<double>::max()), std::numeric_limits<double>::max());
  EXPECT_EQ(safeFloat(-12.5), -12.5);
}

TEST(Usage, CPUPercentFromTheDocumentAlone) {
  struct Case {
    std::string name;
    Stats stats;
    int64_t hostCPUs;
    double want;
  };
  // No online_cpus here, but three per-CPU entries: 200 / 1000 * 3 * 100 = 60. The case passes 8
  // host CPUs, which would give 160 if the list were ignored.
  Stats percpu = withPrevious(sample(300, 2000, 0), 100, 1000);
  percpu.cpu_stats.cpu_usage.percpu_usage = {1, 2, 3};
  // Most cases vary one input of the same base: usage 100 to 300 and system 1000 to 2000 on 2
  // CPUs, which is 200 / 1000 * 2 * 100 = 40. With a previous usage of 0 the delta is 300 and the
  // result 60; with 4 host CPUs as the only count it is 80.
  for (const Case& c : std::vector<Case>{
           {"ratio of deltas times CPUs", withPrevious(sample(300, 2000, 2), 100, 1000), 8, 40},
           {"all-zero previous sample is none", sample(300, 2000, 2), 8, 0},
           {"zero previous usage alone still counts", withPrevious(sample(300, 2000, 2), 0, 1000),
            8, 60},
           {"unchanged usage", withPrevious(sample(300, 2000, 2), 300, 1000), 8, 0},
           {"system counter went down", withPrevious(sample(300, 900, 2), 100, 1000), 8, 0},
           {"per-CPU list as CPU count", percpu, 8, 60},
           {"host CPUs as last resort", withPrevious(sample(300, 2000, 0), 100, 1000), 4, 80},
           {"no CPU count at all", withPrevious(sample(300, 2000, 0), 100, 1000), 0, 0},
       }) {
    EXPECT_DOUBLE_EQ(calculateCPUPercent(c.stats, c.hostCPUs), c.want) << c.name;
  }
}

TEST(Usage, MemoryUsage) {
  struct Case {
    std::string name;
    uint64_t usage, limit;
    // An absent value leaves the key out of the map, which is not the same as a 0: the presence of
    // "cache" alone decides whether "inactive_file" is looked at.
    std::optional<uint64_t> cache, inactiveFile;
    int64_t wantUsage, wantLimit;
    double wantPercent;
  };
  const std::nullopt_t none = std::nullopt;
  // The first case gives 1000 - 200 = 800, which is 20 percent of 4000. When the subtraction would
  // go below 0 the full 1000 stays, hence 25 percent.
  for (const Case& c : std::vector<Case>{
           {"cache subtracted", 1000, 4000, 200, none, 800, 4000, 20},
           {"no cache entry", 1000, 4000, none, none, 1000, 4000, 25},
           {"cache above usage leaves it", 1000, 4000, 1500, none, 1000, 4000, 25},
           {"cgroup v2: inactive file pages subtracted", 1000, 4000, none, 600, 400, 4000, 10},
           {"cgroup v2: inactive file above usage leaves it", 1000, 4000, none, 1001, 1000, 4000,
            25},
           {"cache wins over inactive file", 1000, 4000, 200, 600, 800, 4000, 20},
           {"no limit: no percentage", 1000, 0, none, none, 1000, 0, 0},
           {"above the limit: not capped", 3000, 1000, none, none, 3000, 1000, 300},
           {"beyond the signed range saturates", std::numeric_limits<uint64_t>::max(), 0, none,
            none, std::numeric_limits<int64_t>::max(), 0, 0},
       }) {
    Stats s;
    s.memory_stats.usage = c.usage;
    s.memory_stats.limit = c.limit;
    if (c.cache) s.memory_stats.stats["cache"] = *c.cache;
    if (c.inactiveFile) s.memory_stats.stats["inactive_file"] = *c.inactiveFile;
    memoryUsage m = calculateMemoryUsage(s);
    EXPECT_EQ(m.usage, c.wantUsage) << c.name;
    EXPECT_EQ(m.limit, c.wantLimit) << c.name;
    EXPECT_DOUBLE_EQ(m.percent, c.wantPercent) << c.name;
  }
  // A real document: usage 2244608 less cache 16384 under a 256 MiB limit.
  memoryUsage real = calculateMemoryUsage(statsDoc("docker/stats-fx-running-1.json"));
  EXPECT_EQ(real.usage, 2228224);
  EXPECT_EQ(real.limit, 268435456);
  EXPECT_NEAR(real.percent, 0.830078, 1e-6);
}

TEST(Usage, CgroupV2DocumentGivesTheFiguresOfTheEnginesCLI) {
  Stats s = statsDoc("cgroupv2/stats-fx-files.json");
  memoryUsage mem = calculateMemoryUsage(s);
  EXPECT_EQ(mem.usage, 40 << 20);  // 100 MiB less 60 MiB of inactive file pages
  // The 64-bit operand is needed because 8 << 30 does not fit an int.
  EXPECT_EQ(mem.limit, int64_t{8} << 30);
  // Both sides of the ratio are in MiB: 8 << 10 is 8192, so the result is 40 / 8192 * 100 =
  // 0.48828125.
  EXPECT_DOUBLE_EQ(mem.percent, 40.0 / (8 << 10) * 100);
  std::optional<agents::docker::ContainerBlockIO> io = summarizeBlockIO(s);
  ASSERT_TRUE(io.has_value());
  EXPECT_EQ(io->ReadBytes, (70u << 20) + 4096u);
  EXPECT_EQ(io->WriteBytes, 10u << 20);
  // No per-CPU list: the CPU count is online_cpus. 0.1 s of CPU in 4 s of host time, 4 CPUs.
  EXPECT_TRUE(s.cpu_stats.cpu_usage.percpu_usage.empty());
  // Passing 0 host CPUs proves that the count comes from the document: 0.1 / 4 * 4 * 100 = 10.
  EXPECT_DOUBLE_EQ(calculateCPUPercent(s, 0), 10);
}

TEST(Usage, BlockIO) {
  struct Case {
    std::string name;
    std::vector<BlkioStatEntry> entries;
    std::optional<std::pair<uint64_t, uint64_t>> want;
  };
  // In the first case the reads of two devices add up to 100 + 5 = 105, and the 999 under "Total"
  // must not show up anywhere. Entries that sum to 0 are reported like missing ones, as no value
  // at all.
  for (const Case& c : std::vector<Case>{
           {"any case, all devices summed",
            {{254, 0, "Read", 100}, {254, 0, "WRITE", 7}, {8, 0, "read", 5}, {8, 0, "Total", 999}},
            std::make_pair(uint64_t{105}, uint64_t{7})},
           {"only sync and total", {{254, 0, "Sync", 10}, {254, 0, "Total", 10}}, std::nullopt},
           {"zero-value entries", {{0, 254, "Read", 0}, {0, 254, "Write", 0}}, std::nullopt},
           {"empty", {}, std::nullopt},
       }) {
    Stats s;
    s.blkio_stats.io_service_bytes_recursive = c.entries;
    auto io = summarizeBlockIO(s);
    // Has to stop the test on a mismatch, since c.want is dereferenced below whenever io holds a
    // value.
    ASSERT_EQ(io.has_value(), c.want.has_value()) << c.name;
    if (io) {
      EXPECT_EQ(io->ReadBytes, c.want->first) << c.name;
      EXPECT_EQ(io->WriteBytes, c.want->second) << c.name;
    }
  }
  auto real = summarizeBlockIO(statsDoc("../../engine/docker-20.10/stats-fx-blkio.json"));
  ASSERT_TRUE(real.has_value());
  EXPECT_GT(real->ReadBytes, 0u);
  EXPECT_GT(real->WriteBytes, 0u);
}

// Captures the table's log at trace level so that debug lines are seen as well. logs_ must stay
// declared before table_: members are initialised in that order, and table_ takes its logger from
// logs_.
class CpuSamples : public ::testing::Test {
 protected:
  size_t lineCount() const { return logs_.lines().size(); }

  LogCapture logs_;
  cpuSampleTable table_{logs_.logger(LogLevel::kTrace)};
};

// Each case runs up to two documents of one container through a new table, then checks the
// returned percentage, the sample left behind and the single log line, if one is expected.
TEST_F(CpuSamples, PairsOfDocuments) {
  const Time t0 = Time::fromUnix(1'800'000'000, 250'000'000);
  // Exactly 2 s after t0, so a usage delta of 2000000000 ns works out at 100 percent.
  const Time t2 = Time::fromUnix(1'800'000'002, 250'000'000);
  struct Case {
    std::string name;
    std::string runtime;
    int64_t cpuCount;
    std::optional<Stats> first;  // an earlier report's document
    Stats second;
    double want;
    std::string message;  // the last line's message; "" for no line
    // Expected fields of that line. A null means that the field must be absent, a floating-point
    // number is compared with a tolerance, and other values must match exactly.
    nlohmann::json fields;
  };
  // Restarted counters count from 0: usage falling from 5000000000 to 1000 gives a delta of 1000,
  // and 1000 / 10000 * 4 * 100 = 40. A system counter falling from 50000 to 2000 gives 2000, so
  // 200 / 2000 * 4 * 100 = 40 again. Where the current document lacks a CPU count, the previous
  // sample's 3 CPUs give 200 / 1000 * 3 * 100 = 60, and the host's 6 give 120.
  const std::vector<Case> cases = {
      {"engine's own previous sample",
       "docker",
       15,
       std::nullopt,
       withPrevious(sample(300, 2000, 2), 100, 1000),
       40,
       "CPU calculated from PreCPUStats",
       {{"cpu_percent", 40.0}}},
      {"first sample",
       "docker",
       15,
       std::nullopt,
       sample(300, 2000, 2),
       0,
       "First CPU sample collected, no previous data for delta calculation",
       {{"total_usage", 300}, {"system_usage", 2000}}},
      {"all-zero previous sample runs the own tracking",
       "docker",
       15,
       statsDoc("docker/stats-fx-running-1.json"),
       statsDoc("docker/stats-fx-running-2.json"),
       115'268'766.0 / 30'180'000'000.0 * 15 * 100,
       "CPU calculated from system delta",
       {{"total_delta", 115268766.0}, {"system_delta", 30180000000.0}, {"online_cpus", 15}}},
      {"podman: time-based despite a moving system counter",
       "podman",
       15,
       statsDoc("podman/stats-fx-running-1.json"),
       statsDoc("podman/stats-fx-running-2.json"),
       104'749'087.0 / 2.01492262 / 1e9 * 100,
       "CPU calculated from time-based delta",
       {{"total_delta", 104749087.0}, {"online_cpus", 15}}},
      // 2 s of CPU time in 2 s is one CPU fully busy, however many CPUs there are.
      {"unchanged system counter with read times",
       "docker",
       15,
       sample(1'000'000'000, 5000, 2, t0),
       sample(3'000'000'000, 5000, 2, t2),
       100,
       "CPU calculated from time-based delta",
       {{"elapsed_seconds", 2.0}, {"online_cpus", 2}, {"system_delta", nullptr}}},
      {"usage counter restarted",
       "docker",
       15,
       sample(5'000'000'000, 10'000, 4),
       sample(1'000, 20'000, 4),
       1'000.0 / 10'000 * 4 * 100,
       "CPU calculated from system delta",
       {{"total_delta", 1000.0}}},
      {"system counter restarted",
       "docker",
       15,
       sample(100, 50'000, 4),
       sample(300, 2'000, 4),
       200.0 / 2'000 * 4 * 100,
       "CPU calculated from system delta",
       {{"system_delta", 2000.0}}},
      {"CPUs from the previous sample",
       "docker",
       0,
       sample(100, 1000, 3),
       sample(300, 2000, 0),
       60,
       "CPU calculated from system delta",
       {{"online_cpus", 3}}},
      {"CPUs from the engine",
       "docker",
       6,
       sample(100, 1000, 0),
       sample(300, 2000, 0),
       120,
       "CPU calculated from system delta",
       {{"online_cpus", 6}}},
      {"unchanged usage: 0, no line",
       "docker",
       15,
       sample(300, 1000, 2),
       sample(300, 2000, 2),
       0,
       "",
       {}},
      {"no CPUs anywhere: 0, no line",
       "docker",
       0,
       sample(100, 1000, 0),
       sample(300, 2000, 0),
       0,
       "",
       {}},
      {"no method",
       "docker",
       15,
       sample(100, 1000, 2, t0),
       sample(300, 1000, 2),
       0,
       "CPU calculation failed: no valid delta method available",
       {{"total_delta", 200.0},
        {"system_delta", 0.0},
        {"prev_read_zero", false},
        {"current_read_zero", true}}},
      {"podman without read times",
       "podman",
       15,
       sample(100, 1000, 2),
       sample(300, 2000, 2),
       0,
       "CPU calculation failed: no valid delta method available",
       {{"system_delta", 1000.0}, {"prev_read_zero", true}, {"current_read_zero", true}}},
      {"same read time twice",
       "docker",
       15,
       sample(100, 1000, 2, t0),
       sample(300, 1000, 2, t0),
       0,
       "CPU calculation failed: no valid delta method available",
       {}},
  };
  for (const Case& c : cases) {
    // A new table per case, because all cases share kID and a leftover sample would act as an
    // earlier document. The log capture is shared, which is why lines are counted from an offset.
    cpuSampleTable table(logs_.logger(LogLevel::kTrace));
    const cpuSampleContext pass{c.runtime, c.cpuCount};
    // Only primes the table; its result and its log line are not part of the check.
    if (c.first) table.percent(kID, *c.first, pass);
    // Taken after the priming call, so that just the second call's lines are compared.
    size_t before = lineCount();
    double got = table.percent(kID, c.second, pass);
    EXPECT_NEAR(got, c.want, 1e-6) << c.name;
    // Whatever the outcome, the document just read is the sample the next report starts from.
    ASSERT_TRUE(table.sample(kID).has_value()) << c.name;
    const cpuSample s = *table.sample(kID);
    EXPECT_EQ(s.totalUsage, c.second.cpu_stats.cpu_usage.total_usage) << c.name;
    EXPECT_EQ(s.systemUsage, c.second.cpu_stats.system_cpu_usage) << c.name;
    EXPECT_EQ(s.onlineCPUs, c.second.cpu_stats.online_cpus) << c.name;
    EXPECT_EQ(s.read, c.second.read) << c.name;

    std::vector<nlohmann::json> lines = logs_.lines();
    std::vector<nlohmann::json> added(lines.begin() + static_cast<long>(before), lines.end());
    if (c.message.empty()) {
      // front() is evaluated only when the expectation fails, and then the list has at least one
      // element.
      EXPECT_TRUE(added.empty()) << c.name << ": " << added.front().dump();
      continue;
    }
    ASSERT_EQ(added.size(), 1u) << c.name;
    const nlohmann::json& line = added.front();
    EXPECT_EQ(line["level"], "debug") << c.name;
    EXPECT_EQ(line["message"], c.message) << c.name;
    EXPECT_EQ(line["container_id"], "43d2c2a02bd7") << c.name;
    for (const auto& [key, value] : c.fields.items()) {
      if (value.is_null()) {
        // For instance, the time-based line carries no system_delta, which shows that the system
        // counter was not what the figure came from.
        EXPECT_FALSE(line.contains(key)) << c.name << ": " << key;
      } else if (value.is_number_float()) {
        EXPECT_NEAR(line[key].get<double>(), value.get<double>(), 1e-6) << c.name << ": " << key;
      } else {
        EXPECT_EQ(line[key], value) << c.name << ": " << key;
      }
    }
    // The logged percentage must agree with the returned one. Lines for a first sample or a failed
    // calculation have no such field.
    if (line.contains("cpu_percent")) {
      EXPECT_NEAR(line["cpu_percent"].get<double>(), c.want, 1e-6) << c.name;
    }
  }
}

TEST_F(CpuSamples, ShortIDLoggedWhole) {
  // The ID is shorter than the 12 characters kept for logs, so it must appear unchanged and not
  // fail or be padded.
  table_.percent("abc", sample(1, 1, 1), {"docker", 4});
  auto lines = logs_.find("First CPU sample collected, no previous data for delta calculation");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["container_id"], "abc");
}

TEST_F(CpuSamples, WarnsOnceOnTheTenthFailedCall) {
  const std::string kWarn =
      "PreCPUStats consistently unavailable from Docker API - using manual CPU tracking (this "
      "is normal for one-shot stats)";
  // engineSample is left at its default; the count of 25 expected below relies on that default
  // being true.
  const cpuSampleContext docker{"docker", 4};
  for (int i = 1; i <= 25; ++i) {
    // Calls for different containers all count; a usable engine sample does not.
    table_.percent("c" + std::to_string(i % 3), sample(100u * i, 1000u * i, 2), docker);
    // This call takes its figure from the document's own pair and must leave the failure count
    // alone. If it counted, the warning would come after i = 9 and the total would be 26.
    if (i == 5) table_.percent("c9", withPrevious(sample(300, 2000, 2), 100, 1000), docker);
    // Checked after every call, which pins both the moment of the warning and the fact that it is
    // not repeated up to call 25.
    EXPECT_EQ(logs_.find(kWarn).size(), i < 10 ? 0u : 1u) << "after call " << i;
  }
  EXPECT_EQ(table_.preCPUStatsFailures(), 25);
  auto warn = logs_.find(kWarn);
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0]["level"], "warn");
  EXPECT_EQ(warn[0]["runtime"], "docker");
}

// Kernel counters and Podman's one-shot documents never carry a previous sample: nothing to
// warn about, however many calls.
TEST_F(CpuSamples, NoWarningWhereNoPreviousSampleIsExpected) {
  for (const char* runtime : {"docker", "podman"}) {
    // Each runtime meets one of the two exemptions: docker runs with engineSample false, as for
    // kernel counters, and podman with true, so that only its name keeps it from being counted.
    const bool engineSample = std::string_view(runtime) != "docker";
    for (int i = 1; i <= 25; ++i) {
      table_.percent("c", sample(100u * i, 1000u * i, 2), {runtime, 4, engineSample});
    }
  }
  EXPECT_TRUE(logs_
                  .find("PreCPUStats consistently unavailable from Docker API - using manual "
                        "CPU tracking (this is normal for one-shot stats)")
                  .empty());
  // The warning alone could be missing for other reasons; a count of 0 shows that exempt calls are
  // not tallied at all.
  EXPECT_EQ(table_.preCPUStatsFailures(), 0);
}

}  // namespace
}  // namespace movra::dockeragent
