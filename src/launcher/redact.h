// Keeps the API token out of the log. A server may echo the token back (in a body, a reason
// phrase, a refusal text) and such texts reach log lines through errors, so the launcher's
// logger passes every line through redactSecret on its way out, whatever module wrote it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace movra::launcher {

inline constexpr std::string_view kRedacted = "[REDACTED]";
// Shorter secrets are left alone: replacing every "t" would wreck the log and hide nothing.
inline constexpr size_t kMinRedactedLength = 8;

// line is one JSON text (a log line). Every occurrence of secret, as the JSON escaping of it,
// that lies inside a string is replaced by kRedacted; matches start and end on whole escape
// sequences, so the line stays valid JSON. So is the start of the secret (4 characters or
// more) where a quoted text was cut just after it (clipText's marker follows). Pure.
std::string redactSecret(std::string_view line, std::string_view secret);

// The logger's sink: each line to file descriptor fd in one write, with every secret redacted.
LogSink redactingSink(int fd, std::vector<std::string> secrets);

// What the log must never show: the token, and the user information of the server URL
// ("user:password" of https://user:password@host), which reaches texts the log quotes.
std::vector<std::string> loggedSecrets(std::string_view token, std::string_view serverURL);

}  // namespace movra::launcher
