// decodeStats on whatever the engine sends: an error or a document, never a crash. Only JSON text
// may decode.
#include "dockeragent/engine/engine_decode.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = movra::fuzz::asText(data, size);
  auto decoded = movra::dockeragent::decodeStats(body);
  if (decoded.ok()) MOVRA_FUZZ_CHECK(movra::fuzz::isJsonText(body));
  return 0;
}
