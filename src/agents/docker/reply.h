// The server's side of a container-host report: the reply to an accepted report with its
// control commands, the error reply of a refused one, the acknowledgement of a command, and the
// version reply of the self-update check.
//
// Decoders ignore unknown keys, read a missing or null member as its zero value, and fail on a
// member of the wrong JSON type or on text that is not one JSON value. They never throw.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace movra::agents::docker {

struct Command {
  std::string ID;
  std::string Type;  // compared without regard to letter case by the handler
  // Carried, read by no command: a JSON object, or null when the reply had none.
  nlohmann::json Payload;
};

struct ReportResponse {
  bool Success = false;
  std::optional<std::vector<Command>> Commands;  // absent when the reply had none (or null)
};

// The body of a refused report; only these keys are read.
struct ErrorReply {
  std::string Error;
  std::string Code;
};

struct CommandAck {
  std::string HostID;
  std::string Status;   // "completed" or "failed"
  std::string Message;  // left out when empty
};

// The version endpoint's reply.
struct VersionReply {
  std::string Version;
};

Result<ReportResponse> DecodeReportResponse(std::string_view body);
Result<ErrorReply> DecodeErrorReply(std::string_view body);
Result<VersionReply> DecodeVersionReply(std::string_view body);

// {"hostId":...,"status":...[,"message":...]}.
Result<std::string> EncodeCommandAck(const CommandAck& ack);

}  // namespace movra::agents::docker
