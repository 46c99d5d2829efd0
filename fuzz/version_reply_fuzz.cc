// DecodeVersionReply on any body from the version endpoint, never a crash.
#include "agents/docker/reply.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = movra::fuzz::asText(data, size);
  auto reply = movra::agents::docker::DecodeVersionReply(body);
  if (reply.ok()) MOVRA_FUZZ_CHECK(movra::fuzz::isJsonText(body));
  return 0;
}
