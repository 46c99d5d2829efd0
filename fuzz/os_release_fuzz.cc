// parseOsRelease and the platform taken from it, on any os-release text, never a crash.
#include "fuzz/fuzz_input.h"
#include "hostmetrics/procfs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto fields = movra::hostmetrics::parseOsRelease(movra::fuzz::asText(data, size));
  auto platform = movra::hostmetrics::platformFromOsRelease(fields);
  (void)platform;
  return 0;
}
