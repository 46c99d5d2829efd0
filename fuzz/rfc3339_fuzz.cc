// parseRFC3339 and parseRFC3339Seconds on any text. What they accept is a valid point that
// writes back to text reading as the same point, and the whole-seconds form accepts a subset.
#include "base/time.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = movra::fuzz::asText(data, size);
  std::optional<movra::Time> t = movra::parseRFC3339(text);
  std::optional<movra::Time> whole = movra::parseRFC3339Seconds(text);
  if (whole) MOVRA_FUZZ_CHECK(t && *t == *whole && whole->nanos == 0);
  if (!t) return 0;
  MOVRA_FUZZ_CHECK(t->nanos >= 0 && t->nanos <= 999'999'999);
  auto written = movra::formatRFC3339Nano(*t);
  MOVRA_FUZZ_CHECK(written.ok());
  std::optional<movra::Time> back = movra::parseRFC3339(*written);
  MOVRA_FUZZ_CHECK(back && *back == *t);
  // Log lines drop the fraction; what is left must still read.
  std::optional<movra::Time> seconds = movra::parseRFC3339Seconds(movra::formatRFC3339Seconds(*t));
  MOVRA_FUZZ_CHECK(seconds && seconds->unixSeconds == t->unixSeconds);
  return 0;
}
