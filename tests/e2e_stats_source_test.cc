// The kernel-counter statistics source against the engines of scripts/testbed: for every
// running container, the engine's one-shot statistics and the cgroup files read right after,
// compared member by member. Counters that move may differ by what the time between the two
// reads explains; limits, CPU counts and memory.stat keys must be equal. The busy, idle,
// memory-limited and file-writing containers are the test bed's scenario (CPU, RUNNING,
// MEMORY_LIMITED, FILES): the test makes none of its own, so the other end-to-end tests running
// beside it see one fixed container list.
//
//   scripts/testbed up /tmp/tb && . /tmp/tb/env && movra_process_tests
//   --gtest_filter='StatsSource*'
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "base/strings.h"
#include "dockeragent/agent_test_support.h"
#include "dockeragent/cgroup_stats.h"
#include "dockeragent/engine/engine_client.h"
#include "hostmetrics/procfs_internal.h"
#include "hostmetrics/source_linux.h"

namespace movra::dockeragent {
namespace {

std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// The host's CPU counter the way Docker computes it, in nanoseconds.
uint64_t systemNanos() {
  Result<std::string> text = hostmetrics::readFileCapped("/proc/stat");
  if (!text.ok()) return 0;
  Result<hostmetrics::ProcStat> st = hostmetrics::parseProcStat(*text);
  if (!st.ok()) return 0;
  const hostmetrics::CPUTimes& t = st->Total;
  uint64_t ticks = t.User + t.Nice + t.System + t.Idle + t.Iowait + t.Irq + t.Softirq;
  return ticks * (1'000'000'000 / 100);
}

uint64_t ioBytes(const Stats& s, const std::string& op) {
  uint64_t n = 0;
  for (const BlkioStatEntry& e : s.blkio_stats.io_service_bytes_recursive) {
    if (toLower(e.op) == op) n += e.value;
  }
  return n;
}

class StatsSourceEndToEnd : public ::testing::Test {
 protected:
  void check(const std::string& prefix) {
    const std::string host = env(prefix + "HOST");
    if (host.empty()) {
      std::cerr << "SKIPPED LOUDLY: " << prefix << "HOST is not set (engine not in the test bed)\n";
      GTEST_SKIP() << prefix << "HOST is not set: start the test bed with "
                   << "`scripts/testbed up <dir>` and source <dir>/env";
    }

    testsupport::LogCapture logs;
    testing::TempDir root;
    Config cfg = testsupport::testConfig("http://127.0.0.1:9", logs);
    auto built = newAgent(cfg, testsupport::testEnvironment(host, root.path()));
    ASSERT_TRUE(built.ok()) << built.error().text();
    Agent& agent = **built;
    ASSERT_TRUE(isLocalEngine(agent.daemonHost())) << agent.daemonHost();
    Context ctx = Context::background();
    kernelStatsFunc kernel = cgroupStatsReader("/");

    Result<std::vector<ContainerSummary>> listed = agent.docker().containerList(ctx, true, {});
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    std::set<std::string> seen;
    const std::string limited = "/" + env(prefix + "MEMORY_LIMITED");
    int compared = 0, fellBack = 0;
    for (const ContainerSummary& entry : *listed) {
      Result<ContainerInspect> ins = agent.docker().containerInspect(ctx, entry.Id, false);
      if (!ins.ok() || !ins->State.Running) continue;
      std::string name = entry.Names.empty() ? entry.Id : entry.Names.front();
      SCOPED_TRACE(name);
      auto t0 = std::chrono::steady_clock::now();
      uint64_t sysBefore = systemNanos();
      Result<Stats> engine = agent.docker().containerStatsOneShot(ctx, entry.Id);
      Result<Stats> own = kernel(ctx, ins->State.Pid, entry.Id);
      uint64_t sysAfter = systemNanos();
      auto elapsed = std::chrono::steady_clock::now() - t0;
      ASSERT_TRUE(engine.ok()) << engine.error().text();
      if (!own.ok()) {
        // Every engine of the test bed runs in the host's PID namespace, as on a real host: a
        // running container's counters must be readable; one that ended meanwhile is no fault.
        Result<ContainerInspect> now = agent.docker().containerInspect(ctx, entry.Id, false);
        if (now.ok() && now->State.Running && now->State.Pid == ins->State.Pid) {
          ADD_FAILURE() << "kernel counters not read: " << own.error().text();
        }
        ++fellBack;
        continue;
      }
      ++compared;
      seen.insert(name);
      const Stats& e = *engine;
      const Stats& k = *own;
      const double nanos = std::chrono::duration<double, std::nano>(elapsed).count();
      const uint32_t cpus = e.cpu_stats.online_cpus;

      EXPECT_EQ(k.cpu_stats.online_cpus, e.cpu_stats.online_cpus);
      if (!e.cpu_stats.cpu_usage.percpu_usage.empty()) {
        EXPECT_EQ(k.cpu_stats.cpu_usage.percpu_usage.size(),
                  e.cpu_stats.cpu_usage.percpu_usage.size());
      }
      // Read after the engine's: ahead by at most all CPUs for the time in between.
      EXPECT_GE(k.cpu_stats.cpu_usage.total_usage, e.cpu_stats.cpu_usage.total_usage);
      EXPECT_LE(static_cast<double>(k.cpu_stats.cpu_usage.total_usage -
                                    e.cpu_stats.cpu_usage.total_usage),
                nanos * cpus + 1e7);
      if (e.cpu_stats.system_cpu_usage >= sysBefore && e.cpu_stats.system_cpu_usage <= sysAfter) {
        // The kernel source's host counter is a reading shared for kHostFilesReuse: it may be
        // older than the engine's by what all CPUs count in that time (plus one tick each).
        const double reuse =
            std::chrono::duration<double, std::nano>(kHostFilesReuse).count() * cpus + cpus * 1e7;
        EXPECT_GE(static_cast<double>(k.cpu_stats.system_cpu_usage) + reuse,
                  static_cast<double>(e.cpu_stats.system_cpu_usage));
        EXPECT_LE(k.cpu_stats.system_cpu_usage, sysAfter);
      } else {
        std::cerr << "NOTE " << prefix << " " << name
                  << ": the engine's system CPU counter is not /proc/stat's (engine "
                  << e.cpu_stats.system_cpu_usage << ", /proc/stat " << sysBefore << ".."
                  << sysAfter << ")\n";
      }
      EXPECT_EQ(k.memory_stats.limit, e.memory_stats.limit);
      if (name == limited) {
        EXPECT_EQ(std::to_string(k.memory_stats.limit), env("MOVRA_TEST_MEMORY_LIMIT"));
      }
      const double memDiff =
          static_cast<double>(k.memory_stats.usage) - static_cast<double>(e.memory_stats.usage);
      EXPECT_LE(std::abs(memDiff), 16.0 * 1024 * 1024)
          << "engine " << e.memory_stats.usage << ", kernel " << k.memory_stats.usage;
      if (!e.memory_stats.stats.empty()) {
        std::set<std::string> ek, kk;
        for (const auto& [key, value] : e.memory_stats.stats) ek.insert(key);
        for (const auto& [key, value] : k.memory_stats.stats) kk.insert(key);
        EXPECT_EQ(kk, ek);
      } else {
        std::cerr << "NOTE " << prefix << " " << name
                  << ": the engine sends no memory_stats.stats; the kernel's memory.stat has "
                  << k.memory_stats.stats.size() << " entries\n";
      }
      EXPECT_GE(ioBytes(k, "read"), ioBytes(e, "read"));
      EXPECT_GE(ioBytes(k, "write"), ioBytes(e, "write"));
    }
    std::cerr << prefix << ": " << compared << " containers compared, " << fellBack
              << " from the engine\n";
    // The test bed has already said loudly which items it could not build.
    for (const char* item : {"CPU", "RUNNING", "MEMORY_LIMITED", "FILES"}) {
      const std::string name = env(prefix + item);
      if (name.empty()) {
        std::cerr << "NOTE " << prefix << item << " is not set: not compared\n";
        continue;
      }
      EXPECT_TRUE(seen.count("/" + name)) << item << " " << name << " was not compared";
    }
  }
};

TEST_F(StatsSourceEndToEnd, Docker) { check("MOVRA_TEST_DOCKER_"); }
TEST_F(StatsSourceEndToEnd, Podman) { check("MOVRA_TEST_PODMAN_"); }
TEST_F(StatsSourceEndToEnd, Docker28) { check("MOVRA_TEST_DOCKER28_"); }
TEST_F(StatsSourceEndToEnd, Podman5) { check("MOVRA_TEST_PODMAN5_"); }

}  // namespace
}  // namespace movra::dockeragent
