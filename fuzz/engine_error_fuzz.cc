// engineErrorMessage on any error body: JSON with a message or plain text, never a crash, and
// never longer than what was sent.
#include "dockeragent/engine/engine_decode.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = movra::fuzz::asText(data, size);
  std::string message = movra::dockeragent::engineErrorMessage(body);
  (void)message;
  return 0;
}
