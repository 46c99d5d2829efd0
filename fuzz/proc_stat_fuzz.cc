// parseProcStat on any /proc/stat text; the busy share between any two readings stays 0-100.
#include <cmath>

#include "fuzz/fuzz_input.h"
#include "hostmetrics/procfs_internal.h"

// Compares the parsed total with itself and then with each per-CPU reading in both orders, so
// cpuBusyPercent meets a zero-length interval and can meet counters that run backwards. Text that
// does not parse ends the run early.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using movra::hostmetrics::cpuBusyPercent;
  auto stat = movra::hostmetrics::parseProcStat(movra::fuzz::asText(data, size));
  if (!stat.ok()) return 0;
  auto inRange = [](double p) { return std::isfinite(p) && p >= 0 && p <= 100; };
  MOVRA_FUZZ_CHECK(inRange(cpuBusyPercent(stat->Total, stat->Total)));
  for (const auto& cpu : stat->PerCPU) {
    MOVRA_FUZZ_CHECK(inRange(cpuBusyPercent(stat->Total, cpu)));
    MOVRA_FUZZ_CHECK(inRange(cpuBusyPercent(cpu, stat->Total)));
  }
  return 0;
}
