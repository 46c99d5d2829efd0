// Decoders of the engine's JSON answers into the typed documents of engine_types.h.
//
// Tolerant of missing and null members (zero values; optional records stay absent), strict
// about the JSON type of every member that is read (a text where a number belongs is an error
// naming the member's path), and unknown members are ignored. Pure; never throw.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "dockeragent/engine_types.h"

namespace movra::dockeragent {

Result<Info> decodeInfo(std::string_view body);
Result<std::vector<ContainerSummary>> decodeContainerList(std::string_view body);
Result<ContainerInspect> decodeContainerInspect(std::string_view body);
Result<Stats> decodeStats(std::string_view body);
Result<std::vector<SwarmService>> decodeServiceList(std::string_view body);
Result<std::vector<SwarmTask>> decodeTaskList(std::string_view body);

// The engine's explanation in an error reply: the `message` of a JSON object when there is
// one, else the body with surrounding white space removed (Podman answers some paths with
// plain text).
std::string engineErrorMessage(std::string_view body);

}  // namespace movra::dockeragent
