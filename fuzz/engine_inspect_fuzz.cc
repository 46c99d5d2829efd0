// decodeContainerInspect on whatever the engine sends: an error or a document, never a crash. Only
// JSON text may decode, and the decoder that reads members as it meets them gives what the full
// tree gives: the same document or the same error.
#include "dockeragent/engine/engine_decode.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = movra::fuzz::asText(data, size);
  auto decoded = movra::dockeragent::decodeContainerInspect(body);
  if (decoded.ok()) MOVRA_FUZZ_CHECK(movra::fuzz::isJsonText(body));
  auto tree = movra::dockeragent::decodeContainerInspectTree(body);
  MOVRA_FUZZ_CHECK(decoded.ok() == tree.ok());
  if (tree.ok()) {
    MOVRA_FUZZ_CHECK(*decoded == *tree);
  } else {
    MOVRA_FUZZ_CHECK(decoded.error().text() == tree.error().text());
  }
  return 0;
}
