// parseTime on engine time texts: unreadable text is the zero point, and a point it returns
// can always be written back and read again as the same point.
#include "base/time.h"
#include "dockeragent/collect_internal.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  movra::Time t = movra::dockeragent::parseTime(movra::fuzz::asText(data, size));
  MOVRA_FUZZ_CHECK(t.nanos >= 0 && t.nanos <= 999'999'999);
  if (t.isZero()) return 0;
  auto text = movra::formatRFC3339Nano(t);
  MOVRA_FUZZ_CHECK(text.ok());
  MOVRA_FUZZ_CHECK(movra::dockeragent::parseTime(*text) == t);
  return 0;
}
