// Both readers of /proc/uptime (host metrics and the container module) on any text: an error
// or a figure, never a crash; the container module's figure is finite and not negative.
#include <cmath>

#include "dockeragent/system_internal.h"
#include "fuzz/fuzz_input.h"
#include "hostmetrics/procfs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = movra::fuzz::asText(data, size);
  (void)movra::hostmetrics::parseUptime(text);
  auto seconds = movra::dockeragent::parseProcUptime(text);
  if (seconds.ok()) MOVRA_FUZZ_CHECK(std::isfinite(*seconds) && *seconds >= 0);
  return 0;
}
