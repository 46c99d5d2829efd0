/*
 * Turns one LoggedRequest into a single line of JSON.
 */
#include "request_log.h"

#include <nlohmann/json.hpp>

namespace movra::receiver {

std::string RequestLogLine(const LoggedRequest& request) {
  // ordered_json keeps the keys in the order written.
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  // Names are matched exactly, so spellings that differ in case stay separate keys.
  for (const auto& [name, value] : request.headers) {
    auto it = headers.find(name);
    if (it == headers.end()) {
      headers[name] = value;
    } else {
      *it = it->get<std::string>() + ", " + value;
    }
  }
  nlohmann::ordered_json line = {
      {"time", request.time},     {"remote", request.remote}, {"method", request.method},
      {"target", request.target}, {"path", request.path},     {"status", request.status},
      {"headers", headers},       {"body", request.body},
  };
  // Indent -1 gives compact output, and line breaks inside the body are escaped, so one request
  // stays on one line.
  return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace movra::receiver
