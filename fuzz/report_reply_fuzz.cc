// DecodeReportResponse on any reply body: an error or a reply, never a crash. Only JSON text
// may decode, and a command's payload is an object or null.
#include "agents/docker/reply.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body = movra::fuzz::asText(data, size);
  auto reply = movra::agents::docker::DecodeReportResponse(body);
  if (!reply.ok()) return 0;
  MOVRA_FUZZ_CHECK(movra::fuzz::isJsonText(body));
  if (reply->Commands) {
    for (const auto& c : *reply->Commands) {
      MOVRA_FUZZ_CHECK(c.Payload.is_object() || c.Payload.is_null());
      (void)c.Payload.dump();
    }
  }
  return 0;
}
