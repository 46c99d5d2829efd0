// parseMeminfo on any /proc/meminfo text: used never exceeds total and the percentage is a
// finite 0-100 (a non-finite one would make every report fail to encode).
#include <cmath>

#include "fuzz/fuzz_input.h"
#include "hostmetrics/procfs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto mem = movra::hostmetrics::parseMeminfo(movra::fuzz::asText(data, size));
  if (!mem.ok()) return 0;
  MOVRA_FUZZ_CHECK(mem->Used <= mem->Total);
  MOVRA_FUZZ_CHECK(std::isfinite(mem->UsedPercent));
  MOVRA_FUZZ_CHECK(mem->UsedPercent >= 0 && mem->UsedPercent <= 100);
  return 0;
}
