// DecodeVersionReply on any body from the version endpoint, never a crash.
#include <nlohmann/json.hpp>

#include "agents/docker/reply.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = movra::fuzz::asText(data, size);
  auto reply = movra::agents::docker::DecodeVersionReply(body);
  if (reply.ok()) MOVRA_FUZZ_CHECK(nlohmann::json::accept(body));
  return 0;
}
