// parseLoadavg on any /proc/loadavg text, never a crash.
#include "fuzz/fuzz_input.h"
#include "hostmetrics/procfs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)movra::hostmetrics::parseLoadavg(movra::fuzz::asText(data, size));
  return 0;
}
