// Both readers of /proc/uptime (host metrics and the container module) on any text: an error
// or a figure, never a crash. (Both take the number as written, "nan" and "-4" too; their
// callers decide what a usable uptime is.)
#include "dockeragent/system_internal.h"
#include "fuzz/fuzz_input.h"
#include "hostmetrics/procfs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = movra::fuzz::asText(data, size);
  (void)movra::hostmetrics::parseUptime(text);
  (void)movra::dockeragent::parseProcUptime(text);
  return 0;
}
