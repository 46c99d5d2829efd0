// parseZpoolList on any output of `zpool list`: an error or a non-empty table, never a crash.
#include "fuzz/fuzz_input.h"
#include "hostmetrics/zfs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto table = movra::hostmetrics::parseZpoolList(movra::fuzz::asText(data, size));
  if (table.ok()) MOVRA_FUZZ_CHECK(!table->empty());
  return 0;
}
