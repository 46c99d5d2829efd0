// A refusal body: DecodeErrorReply and the removed-host check of delivery, never a crash.
#include "agents/docker/reply.h"
#include "dockeragent/delivery_internal.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = movra::fuzz::asText(data, size);
  auto reply = movra::agents::docker::DecodeErrorReply(body);
  if (reply.ok()) MOVRA_FUZZ_CHECK(movra::fuzz::isJsonText(body));
  std::string removed = movra::dockeragent::detectHostRemovedError(body);
  // Only a decodable refusal can say the host was removed, and it says so in its error text.
  if (!removed.empty()) MOVRA_FUZZ_CHECK(reply.ok() && reply->Error == removed);
  return 0;
}
