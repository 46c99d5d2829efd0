// decodeTaskList on whatever the engine sends: an error or a document, never a crash. Only JSON
// text may decode.
#include <nlohmann/json.hpp>

#include "dockeragent/engine_decode.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = movra::fuzz::asText(data, size);
  auto decoded = movra::dockeragent::decodeTaskList(body);
  if (decoded.ok()) MOVRA_FUZZ_CHECK(nlohmann::json::accept(body));
  return 0;
}
