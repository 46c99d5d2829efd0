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

// One exchange with a server whose body is collected as it arrives (up to the client's
// maxBodyBytes), so that a failure after the status line is told apart from a failed send:
// then `response` holds the status, the headers and the part of the body that was read, and
// `readError` the failure. A failure before any response leaves `response` an error.
struct serverExchange {
  Result<HttpResponse> response;
  Error readError;
};
serverExchange exchangeWithServer(const HttpClient& client, const Context& ctx,
                                  const HttpRequest& req);

}  // namespace movra::dockeragent
