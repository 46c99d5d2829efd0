// Where a host cycle's CPU goes: each part of a collection on the live host, timed as process
// CPU (all threads, so the stuck-mount guard's workers count) and wall time. The CPU window is
// run with a zero window, so "BM_Collect" is a whole collection without its 1 s wait.
//
// "BM_DiskUsageGuarded" and "BM_DiskUsageDirect" query the same mounts, through the guard (as
// the agent does) and with statvfs(2) on the calling thread, to show what the guard's hand-off
// to a worker thread costs per mount. Figures only.
#include <benchmark/benchmark.h>
#include <sys/statvfs.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "hostmetrics/collector.h"
#include "hostmetrics/collector_internal.h"
#include "hostmetrics/procfs_internal.h"
#include "hostmetrics/source.h"

namespace {

using namespace movra;
namespace hm = movra::hostmetrics;

// One background context shared by the benchmarks, so creating it is not part of the timed work.
const Context& bg() {
  static const Context c = Context::background();
  return c;
}

// The live host's source, built once as the launcher builds it.
const hm::Source& platform() {
  static const hm::Source s = hm::platformSource();
  return s;
}

std::vector<std::string> mountpoints() {
  std::vector<std::string> out;
  if (auto parts = platform().diskPartitions(bg(), true); parts.ok()) {
    for (const hm::Partition& p : *parts) out.emplace_back(p.Mountpoint);
  }
  return out;
}

Result<hm::UsageStats> directUsage(const Context&, const std::string& path) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return Error::New("statvfs failed");
  return hm::usageFromFsStat(hm::FsStat{st.f_blocks, st.f_bfree, st.f_bavail, st.f_frsize});
}

// The platform source with a zero CPU window.
hm::Source zeroWindowSource() {
  hm::Source s = platform();
  auto cpu = s.cpuPercent;
  s.cpuPercent = [cpu](const Context& ctx, std::chrono::nanoseconds, bool perCPU) {
    return cpu(ctx, std::chrono::nanoseconds(0), perCPU);
  };
  return s;
}

void BM_Collect(benchmark::State& state) {
  const hm::Source source = zeroWindowSource();
  size_t disks = 0;
  for (auto _ : state) {
    Result<hm::Snapshot> s = hm::Collect(source, bg());
    if (!s.ok()) {
      state.SkipWithError("collect failed");
      return;
    }
    disks = s->Disks.size();
  }
  state.counters["disks"] = static_cast<double>(disks);
}
BENCHMARK(BM_Collect)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CollectWithDirectStatfs(benchmark::State& state) {
  hm::Source s = zeroWindowSource();
  s.diskUsage = directUsage;
  for (auto _ : state) {
    Result<hm::Snapshot> snap = hm::Collect(s, bg());
    benchmark::DoNotOptimize(snap.ok());
  }
}
BENCHMARK(BM_CollectWithDirectStatfs)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_CPUPercentZeroWindow(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(platform().cpuPercent(bg(), std::chrono::nanoseconds(0), false).ok());
  }
}
BENCHMARK(BM_CPUPercentZeroWindow)->MeasureProcessCPUTime()->UseRealTime();

void BM_VirtualMemory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform().virtualMemory(bg()).ok());
}
BENCHMARK(BM_VirtualMemory)->MeasureProcessCPUTime()->UseRealTime();

void BM_LoadAvg(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform().loadAvg(bg()).ok());
}
BENCHMARK(BM_LoadAvg)->MeasureProcessCPUTime()->UseRealTime();

void BM_DiskPartitions(benchmark::State& state) {
  size_t n = 0;
  for (auto _ : state) {
    auto p = platform().diskPartitions(bg(), true);
    n = p.ok() ? p->size() : 0;
  }
  state.counters["mounts"] = static_cast<double>(n);
}
BENCHMARK(BM_DiskPartitions)->MeasureProcessCPUTime()->UseRealTime();

void BM_DiskUsageGuarded(benchmark::State& state) {
  std::vector<std::string> mounts = mountpoints();
  for (auto _ : state) {
    for (const std::string& m : mounts)
      benchmark::DoNotOptimize(platform().diskUsage(bg(), m).ok());
  }
  state.counters["mounts"] = static_cast<double>(mounts.size());
  state.counters["per_mount"] = benchmark::Counter(
      static_cast<double>(mounts.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DiskUsageGuarded)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// Same mount list, loop and counters as the guarded version, so the two per_mount values can be
// compared directly.
void BM_DiskUsageDirect(benchmark::State& state) {
  std::vector<std::string> mounts = mountpoints();
  for (auto _ : state) {
    for (const std::string& m : mounts) benchmark::DoNotOptimize(directUsage(bg(), m).ok());
  }
  state.counters["mounts"] = static_cast<double>(mounts.size());
  state.counters["per_mount"] = benchmark::Counter(
      static_cast<double>(mounts.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DiskUsageDirect)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_CollectDisks(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hm::collectDisks(platform(), bg()).size());
}
BENCHMARK(BM_CollectDisks)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_CollectNetwork(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(hm::collectNetwork(platform(), bg()).size());
}
BENCHMARK(BM_CollectNetwork)->MeasureProcessCPUTime()->UseRealTime();

void BM_Uptime(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(platform().uptime(bg()).ok());
}
BENCHMARK(BM_Uptime)->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

// Supplies main, which handles the library's flags; --benchmark_filter=DiskUsage, for instance,
// runs just the guarded and direct pair.
BENCHMARK_MAIN();
