// parseNetDev on any /proc/net/dev text: malformed lines are skipped, never a crash.
#include "fuzz/fuzz_input.h"
#include "hostmetrics/procfs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)movra::hostmetrics::parseNetDev(movra::fuzz::asText(data, size));
  return 0;
}
