// parseDuration on any text; a parsed duration's short text reads back to the same duration.
#include "base/duration.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = movra::parseDuration(movra::fuzz::asText(data, size));
  if (!d.ok()) {
    MOVRA_FUZZ_CHECK(!d.error().text().empty());
    return 0;
  }
  std::string text = movra::formatDuration(*d);
  auto again = movra::parseDuration(text);
  MOVRA_FUZZ_CHECK(again.ok() && *again == *d);
  return 0;
}
