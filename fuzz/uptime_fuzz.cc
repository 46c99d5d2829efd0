// The one reader of /proc/uptime (host metrics and the container module share it) on any text:
// an error or a figure, never a crash.
#include "fuzz/fuzz_input.h"
#include "hostmetrics/procfs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = movra::fuzz::asText(data, size);
  (void)movra::hostmetrics::parseUptime(text);
  return 0;
}
