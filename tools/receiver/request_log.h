// The receiver's request log: one JSON object per line, for tests that check what the agent
// sent. The log holds the request's headers as received, tokens included: it is a test fixture,
// written with owner-only permissions, and never enabled by default.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace movra::receiver {

struct LoggedRequest {
  std::string time;  // RFC 3339, UTC
  std::string remote;
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int status = 0;  // the status the receiver answered with
};

// {"time":…,"remote":…,"method":…,"target":…,"path":…,"status":…,"headers":{…},"body":…}
// without a trailing newline. A header name that occurs more than once keeps its values joined
// by ", ". Bytes that are not UTF-8 become U+FFFD.
std::string RequestLogLine(const LoggedRequest& request);

}  // namespace movra::receiver
