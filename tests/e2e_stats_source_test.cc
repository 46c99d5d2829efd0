// The kernel-counter statistics source against the engines of scripts/testbed: for every
// running container, the engine's one-shot statistics and the cgroup files read right after,
// compared member by member. Counters that move may differ by what the time between the two
// reads explains; limits, CPU counts and memory.stat keys must be equal. A busy, an idle, a
// memory-limited and a file-writing container are made by the test where the scenario has none.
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
#include "base/subprocess.h"
#include "dockeragent/agent_test_support.h"
#include "dockeragent/cgroup_stats.h"
#include "dockeragent/engine_client.h"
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
  ~StatsSourceEndToEnd() override {
    for (const std::string& name : made_) cli("rm -f " + name + " >/dev/null 2>&1");
  }

  // The engine's CLI on the test bed's socket, through the shell (the Podman CLI is a command
  // line with its global flags).
  bool cli(const std::string& args) {
    std::string line = podman_ ? "CONTAINERS_CONF='" + env(prefix_ + "CONTAINERS_CONF") + "' " +
                                     env(prefix_ + "CLI") + " " + args
                               : env(prefix_ + "CLI") + " --host " + host_ + " " + args;
    Result<CommandResult> r = runCommand(Context::background(), "sh", {"-c", line});
    return r.ok() && r->success();
  }

  void make(const std::string& name, const std::string& flags, const std::string& command) {
    cli("rm -f " + name + " >/dev/null 2>&1");
    std::string image = env(prefix_ + "IMAGE");
    std::string ulimits = podman_ ? " --ulimit nofile=1024:1024 --ulimit nproc=1024:1024" : "";
    ASSERT_TRUE(cli("run -d --network none" + ulimits + " --name " + name + " " + flags + " " +
                    image + " " + command + " >/dev/null"))
        << "could not start " << name;
    made_.push_back(name);
  }

  void check(const std::string& prefix) {
    prefix_ = prefix;
    host_ = env(prefix + "HOST");
    if (host_.empty()) {
      std::cerr << "SKIPPED LOUDLY: " << prefix << "HOST is not set (engine not in the test bed)\n";
      GTEST_SKIP() << prefix << "HOST is not set: start the test bed with "
                   << "`scripts/testbed up <dir>` and source <dir>/env";
    }
    podman_ = prefix.find("PODMAN") != std::string::npos;
    ASSERT_FALSE(env(prefix + "CLI").empty()) << prefix << "CLI is not set";

    // What the scenario may lack.
    make("movra-cg-busy", "",
         "/busybox sh -c 'while :; do /busybox md5sum /busybox >/dev/null; done'");
    make("movra-cg-idle", "", "/busybox sleep 100000");
    make("movra-cg-limit", "--memory 64m", "/busybox sleep 100000");
    make("movra-cg-files", "",
         "/busybox sh -c 'while :; do /busybox dd if=/dev/zero of=/f bs=64k count=64 "
         "2>/dev/null; /busybox cat /f >/dev/null; /busybox sync; /busybox sleep 1; done'");

    testsupport::LogCapture logs;
    testing::TempDir root;
    Config cfg = testsupport::testConfig("http://127.0.0.1:9", logs);
    auto built = newAgent(cfg, testsupport::testEnvironment(host_, root.path()));
    ASSERT_TRUE(built.ok()) << built.error().text();
    Agent& agent = **built;
    ASSERT_TRUE(isLocalEngine(agent.daemonHost)) << agent.daemonHost;
    Context ctx = Context::background();
    kernelStatsFunc kernel = cgroupStatsReader("/");

    Result<std::vector<ContainerSummary>> listed = agent.docker->containerList(ctx, true, {});
    ASSERT_TRUE(listed.ok()) << listed.error().text();
    std::set<std::string> seen;
    int compared = 0, fellBack = 0;
    for (const ContainerSummary& entry : *listed) {
      Result<ContainerInspect> ins = agent.docker->containerInspect(ctx, entry.Id, false);
      if (!ins.ok() || !ins->State.Running) continue;
      std::string name = entry.Names.empty() ? entry.Id : entry.Names.front();
      SCOPED_TRACE(name);
      auto t0 = std::chrono::steady_clock::now();
      uint64_t sysBefore = systemNanos();
      Result<Stats> engine = agent.docker->containerStatsOneShot(ctx, entry.Id);
      Result<Stats> own = kernel(ins->State.Pid, entry.Id);
      uint64_t sysAfter = systemNanos();
      auto elapsed = std::chrono::steady_clock::now() - t0;
      ASSERT_TRUE(engine.ok()) << engine.error().text();
      if (!own.ok()) {
        // An engine in a PID namespace of its own hands out PIDs this host does not have, or
        // reads as other processes: the engine is then the source, never another cgroup.
        std::cerr << "FALLBACK " << prefix << " " << name << ": " << own.error().text() << "\n";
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
        EXPECT_GE(k.cpu_stats.system_cpu_usage, e.cpu_stats.system_cpu_usage);
        EXPECT_LE(k.cpu_stats.system_cpu_usage, sysAfter);
      } else {
        std::cerr << "NOTE " << prefix << " " << name
                  << ": the engine's system CPU counter is not /proc/stat's (engine "
                  << e.cpu_stats.system_cpu_usage << ", /proc/stat " << sysBefore << ".."
                  << sysAfter << ")\n";
      }
      EXPECT_EQ(k.memory_stats.limit, e.memory_stats.limit);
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
    if (compared == 0 && fellBack > 0) {
      GTEST_SKIP() << prefix << ": no container's cgroup was readable through its PID (engine "
                   << "in a PID namespace of its own); every container fell back to the engine";
    }
    for (const char* want :
         {"/movra-cg-busy", "/movra-cg-idle", "/movra-cg-limit", "/movra-cg-files"}) {
      EXPECT_TRUE(seen.count(want)) << want << " was not compared";
    }
  }

  std::string prefix_, host_;
  bool podman_ = false;
  std::vector<std::string> made_;
};

TEST_F(StatsSourceEndToEnd, Docker) { check("MOVRA_TEST_DOCKER_"); }
TEST_F(StatsSourceEndToEnd, Podman) { check("MOVRA_TEST_PODMAN_"); }
TEST_F(StatsSourceEndToEnd, Docker28) { check("MOVRA_TEST_DOCKER28_"); }
TEST_F(StatsSourceEndToEnd, Podman5) { check("MOVRA_TEST_PODMAN5_"); }

}  // namespace
}  // namespace movra::dockeragent
