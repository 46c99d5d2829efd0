// Report delivery helpers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "dockeragent/agent.h"

namespace movra::dockeragent {

// The server's `error` text when a refusal body says the host was removed (code
// "invalid_report", error containing "was removed", any letter case); otherwise empty.
std::string detectHostRemovedError(std::string_view body);

// Content-Type, X-API-Token, Authorization and User-Agent of report and acknowledgement
// requests.
std::vector<HttpHeader> serverHeaders(const TargetConfig& target);

}  // namespace movra::dockeragent
