// parseMountinfo on any /proc/self/mountinfo text, and the escape decoding of one field:
// decoding never makes a field longer.
#include "fuzz/fuzz_input.h"
#include "hostmetrics/procfs_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = movra::fuzz::asText(data, size);
  auto mounts = movra::hostmetrics::parseMountinfo(text);
  (void)mounts;
  MOVRA_FUZZ_CHECK(movra::hostmetrics::unescapeMountField(text).size() <= text.size());
  return 0;
}
