/*
 * Checks the collection helpers, Collect and FailureLog against a Source whose members are
 * replaced by lambdas. Tests of a single helper start from unfakedSource and set just the members
 * that helper calls; a network member left unset answers with an error, which some tests use as
 * their failure case. Tests of Collect start from healthySource and then override the members
 * whose failure they study. Some fakes also check the arguments they receive, so part of the
 * expectations sit inside the lambdas.
 */
#include "hostmetrics/collector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "hostmetrics/collector_internal.h"
#include "hostmetrics/fake_source_test.h"
#include "testing/log_capture.h"

namespace movra::hostmetrics {
namespace {

using namespace std::chrono_literals;

TEST(Percent, CalculateAndClamp) {
  EXPECT_EQ(calculatePercent(0, 5), 0);
  EXPECT_EQ(calculatePercent(4, 1), 25);
  // More used than total is not capped here: 6 of 4 gives 150, and limiting the result is left to
  // clampPercent.
  EXPECT_EQ(calculatePercent(4, 6), 150);
  // The largest counts still give exactly 100; multiplying by 100 in 64-bit integers before
  // dividing would overflow.
  EXPECT_EQ(calculatePercent(UINT64_MAX, UINT64_MAX), 100);
  EXPECT_EQ(clampPercent(100.4), 100);
  EXPECT_EQ(clampPercent(-0.1), 0);
  EXPECT_EQ(clampPercent(42.5), 42.5);
  // NaN compares unequal even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(clampPercent(std::nan(""))));
}

TEST(CollectCPUUsage, AsksOneWindowAndClamps) {
  struct Case {
    Result<std::vector<double>> reply;
    bool ok;
    // Compared only when ok is true; the error row's 0 is a filler.
    double want;
  };
  Case cases[] = {
      {Error::New("boom"), false, 0},
      {std::vector<double>{}, true, 0},
      {std::vector<double>{100.4, 3}, true, 100},
      {std::vector<double>{-2}, true, 0},
      {std::vector<double>{37.5}, true, 37.5},
  };
  for (auto& c : cases) {
    Source s = unfakedSource();
    s.cpuPercent = [&](const Context&, std::chrono::nanoseconds window, bool perCPU) {
      EXPECT_EQ(window, 1s);
      EXPECT_FALSE(perCPU);
      return c.reply;
    };
    auto got = collectCPUUsage(s, Context::background());
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // The source's text comes back with no prefix added.
      EXPECT_EQ(got.error().text(), "boom");
    }
  }
}

TEST(CollectNetwork, FiltersJoinsCountersAndSorts) {
  Source s = unfakedSource();
  s.netInterfaces = [](const Context&) -> Result<std::vector<Interface>> {
    // Listed out of name order so that the sort shows. blank0 has addresses, but they are all
    // empty strings, so it passes the first check in collectNetwork and is dropped by the one
    // after the address loop; eth0 loses its empty address and keeps the other.
    return std::vector<Interface>{
        {"wlan0", "aa:bb:cc:00:00:01", {"up"}, {"192.168.1.20/24", "fe80::1/64"}},
        {"lo", "", {"up", "loopback"}, {"127.0.0.1/8", "::1/128"}},
        {"lo2", "", {"LoopBack"}, {"127.0.0.2/8"}},
        {"dummy0", "aa:bb:cc:00:00:02", {"up"}, {}},  // has counters, no address
        {"blank0", "", {"up"}, {"", ""}},
        {"eth0", "aa:bb:cc:00:00:03", {"up", "broadcast"}, {"", "10.0.0.2/8"}},
        {"br0", "", {"up"}, {"172.17.0.1/16"}},  // no counters
    };
  };
  s.netIOCounters = [](const Context&, bool perInterface) {
    EXPECT_TRUE(perInterface);
    return Result<std::vector<InterfaceCounters>>(std::vector<InterfaceCounters>{
        {"eth0", 1, 2}, {"dummy0", 5, 5}, {"wlan0", 30, 40}, {"eth0", 10, 20}});
  };
  auto got = collectNetwork(s, Context::background());
  using agents::host::NetworkInterface;
  // The two byte counts stand in the opposite order to the counter entries, because the two
  // structs declare received and sent the other way round: {"eth0", 10, 20} becomes 20, 10 here.
  std::vector<NetworkInterface> want = {
      {"br0", "", {"172.17.0.1/16"}, 0, 0, std::nullopt},
      {"eth0", "aa:bb:cc:00:00:03", {"10.0.0.2/8"}, 20, 10, std::nullopt},  // later entry wins
      {"wlan0", "aa:bb:cc:00:00:01", {"192.168.1.20/24", "fe80::1/64"}, 40, 30, std::nullopt},
  };
  EXPECT_EQ(got, want);
}

TEST(CollectNetwork, SourceFailures) {
  Source s = unfakedSource();
  // No failure list is passed, so this also runs noteFailure with a null pointer: the error is
  // dropped and the result is just empty.
  EXPECT_TRUE(collectNetwork(s, Context::background()).empty());

  Source withIfaces = unfakedSource();  // counters still fail
  withIfaces.netInterfaces = [](const Context&) -> Result<std::vector<Interface>> {
    return std::vector<Interface>{{"eth0", "aa:bb:cc:dd:ee:ff", {"up"}, {"10.0.0.1/8"}}};
  };
  auto got = collectNetwork(withIfaces, Context::background());
  ASSERT_EQ(got.size(), 1u);
  // Without counters the interface is still reported, with its byte count at the default.
  EXPECT_EQ(got[0].RXBytes, 0u);
  EXPECT_EQ(got[0].MAC, "aa:bb:cc:dd:ee:ff");
  EXPECT_TRUE(isLoopback({"up", "LOOPBACK"}));
  // The whole flag has to match; a flag that merely begins with the word does not count.
  EXPECT_FALSE(isLoopback({"up", "loopback0"}));
}

// Answers all that Collect asks for except netIOCounters, so a snapshot from it lists a "network
// counters" failure unless a test fakes that member too. seen is kept as a pointer and must
// outlive the Source; it receives a copy of the context at each cpuCounts call.
Source healthySource(std::vector<Context>* seen) {
  Source s = unfakedSource();
  s.cpuCounts = [seen](const Context& ctx, bool logical) -> Result<int> {
    seen->push_back(ctx);
    EXPECT_TRUE(logical);
    return 8;
  };
  s.cpuPercent = [](const Context&, std::chrono::nanoseconds, bool) {
    return Result<std::vector<double>>(std::vector<double>{12.5});
  };
  s.loadAvg = [](const Context&) -> Result<std::optional<LoadAverages>> {
    return std::optional<LoadAverages>(LoadAverages{0.5, 1.25, 2});
  };
  s.virtualMemory = [](const Context&) -> Result<MemoryStats> {
    MemoryStats m;
    m.Total = 1000;
    m.Used = 400;
    m.Free = 100;
    m.UsedPercent = 100.7;  // reported as the source gives it
    // Gives the 30 of used swap expected by the test below: 50 - 20.
    m.SwapTotal = 50;
    m.SwapFree = 20;
    return m;
  };
  s.diskPartitions = [](const Context&, bool all) -> Result<PartitionList> {
    EXPECT_TRUE(all);
    return PartitionList{{"/dev/sda1", "/", "ext4"}};
  };
  s.diskUsage = [](const Context&, const std::string&) -> Result<UsageStats> {
    return UsageStats{100, 60, 40, 40};
  };
  s.netInterfaces = [](const Context&) -> Result<std::vector<Interface>> {
    return std::vector<Interface>{{"eth0", "", {"up"}, {"10.0.0.1/8"}}};
  };
  return s;
}

TEST(Collect, FillsEveryPartUnderItsOwnDeadline) {
  std::vector<Context> seen;
  const Source s = healthySource(&seen);
  auto snap = Collect(s, Context::background());
  ASSERT_TRUE(snap.ok()) << snap.error().text();
  EXPECT_EQ(snap->CPUCount, 8);
  EXPECT_EQ(snap->CPUUsagePercent, 12.5);
  EXPECT_EQ(snap->LoadAverage, (std::vector<double>{0.5, 1.25, 2}));
  EXPECT_EQ(snap->Memory, (agents::host::MemoryMetric{1000, 400, 100, 100.7, 50, 30}));
  ASSERT_EQ(snap->Disks.size(), 1u);
  // The file system type fills both Filesystem and Type. Used and free change places against the
  // faked usage, 60, 40 becoming 40, 60, as the two structs declare them in opposite order.
  EXPECT_EQ(snap->Disks[0],
            (agents::host::Disk{"/dev/sda1", "/", "ext4", "ext4", 100, 40, 60, 40}));
  ASSERT_EQ(snap->Network.size(), 1u);

  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].deadline().has_value());
  // The clock is read after Collect has returned, so a deadline set 10 s from its start can't lie
  // beyond this bound.
  EXPECT_LE(*seen[0].deadline(), Context::Clock::now() + 10s);
  EXPECT_TRUE(seen[0].done());  // released on return
}

TEST(Collect, PartialFailuresAndSwap) {
  std::vector<Context> seen;
  Source s = healthySource(&seen);
  s.cpuCounts = [](const Context&, bool) -> Result<int> { return Error::New("x"); };
  s.cpuPercent = [](const Context&, std::chrono::nanoseconds, bool) {
    return Result<std::vector<double>>(Error::New("x"));
  };
  // Success without a value: LoadAverage stays empty, yet no "load average" entry appears in the
  // failures checked at the end.
  s.loadAvg = [](const Context&) -> Result<std::optional<LoadAverages>> {
    return std::optional<LoadAverages>();
  };
  s.virtualMemory = [](const Context&) -> Result<MemoryStats> {
    MemoryStats m;
    m.Total = 10;
    m.SwapTotal = 5;
    m.SwapFree = 9;  // more free than total
    return m;
  };
  s.diskPartitions = [](const Context&, bool) -> Result<PartitionList> { return Error::New("x"); };
  auto snap = Collect(s, Context::background());
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->CPUCount, 0);
  EXPECT_EQ(snap->CPUUsagePercent, 0);
  EXPECT_TRUE(snap->LoadAverage.empty());
  EXPECT_EQ(snap->Memory.SwapTotal, 5);
  EXPECT_EQ(snap->Memory.SwapUsed, 0);
  EXPECT_TRUE(snap->Disks.empty());
  EXPECT_EQ(snap->Network.size(), 1u);
  std::vector<std::string> parts;
  for (const PartFailure& f : snap->Failures) parts.push_back(f.part + ": " + f.cause.text());
  // The order is that of the calls in Collect, so moving a step there changes this list. The last
  // entry comes from the member healthySource leaves unset.
  EXPECT_EQ(parts, (std::vector<std::string>{"cpu count: x", "cpu usage: x", "disk partitions: x",
                                             "network counters: not faked"}));
}

// A failing member leaves its part empty and is logged at debug once per cause: again only when
// the cause changes or after the part recovered.
TEST(FailureLog, OneDebugLinePerCause) {
  std::vector<Context> seen;
  Source s = healthySource(&seen);
  // Captured by reference below, so assigning to it changes what cpuCounts answers in the next
  // cycle.
  std::string cause = "open /proc/stat: permission denied";
  s.cpuCounts = [&cause](const Context&, bool) -> Result<int> {
    if (cause.empty()) return 8;
    return Error::New(cause);
  };
  // Faked so that the CPU count is the one part that can fail; otherwise the missing counters
  // would add a log line of their own and upset the line counts.
  s.netIOCounters = [](const Context&, bool) -> Result<std::vector<InterfaceCounters>> {
    return std::vector<InterfaceCounters>{};
  };
  testing::LogCapture logs;
  const Logger log = logs.logger(LogLevel::kDebug);
  // One object serves all cycles, since the notes it keeps between calls are what silence a
  // repeated cause.
  FailureLog failures;
  auto cycle = [&] {
    auto snap = Collect(s, Context::background());
    // A fatal assertion leaves only this lambda, not the test, and needs a function returning
    // void.
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap->CPUCount, cause.empty() ? 8 : 0);
    failures.note(log, snap->Failures);
  };
  cycle();
  cycle();
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0]["level"], "debug");
  EXPECT_EQ(logs.lines()[0]["part"], "cpu count");
  EXPECT_EQ(logs.lines()[0]["error"], "open /proc/stat: permission denied");
  EXPECT_EQ(logs.lines()[0]["message"], "host metric left out");

  cause = "open /proc/stat: no such file or directory";
  cycle();
  cycle();
  // The new cause adds one line in the first of these two cycles, and its repeat adds none.
  EXPECT_EQ(logs.lines().size(), 2u);
  cause = "";
  cycle();
  cause = "open /proc/stat: no such file or directory";
  cycle();
  // The cause is the same as in the last failure, but the successful cycle between them erased the
  // note, so it is written again: 2 + 1 = 3.
  EXPECT_EQ(logs.lines().size(), 3u);
}

TEST(Collect, MemoryFailureFailsTheWholeCollection) {
  std::vector<Context> seen;
  Source s = healthySource(&seen);
  s.virtualMemory = [](const Context&) -> Result<MemoryStats> {
    return Error::New("open /proc/meminfo: permission denied");
  };
  // Shows that Collect returned at the memory error, before it reached collectDisks.
  bool disksAsked = false;
  s.diskPartitions = [&](const Context&, bool) -> Result<PartitionList> {
    disksAsked = true;
    return PartitionList();
  };
  auto snap = Collect(s, Context::background());
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().text(), "memory stats: open /proc/meminfo: permission denied");
  EXPECT_FALSE(disksAsked);
}

}  // namespace
}  // namespace movra::hostmetrics
