#include "launcher/redact.h"

#include <algorithm>
#include <memory>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/strings.h"
#include "base/url_policy.h"

namespace movra::launcher {
namespace {

// Length of the escape sequence at line[i] (a backslash): "\uXXXX" or two characters.
size_t escapeLength(std::string_view line, size_t i) {
  if (i + 1 < line.size() && line[i + 1] == 'u') return 6;
  return 2;
}

// A text quoted from a peer is cut after a fixed length; when the cut falls inside an echo of
// the secret, its first part stands right before the marker.
void redactCutSecret(std::string& line, std::string_view escaped) {
  constexpr size_t kMinPart = 4;
  for (size_t at = line.find(kClipMarker); at != std::string::npos;
       at = line.find(kClipMarker, at + 1)) {
    for (size_t n = std::min(escaped.size() - 1, at); n >= kMinPart; --n) {
      if (line.compare(at - n, n, escaped, 0, n) == 0) {
        line.replace(at - n, n, kRedacted);
        at = at - n + kRedacted.size();
        break;
      }
    }
  }
}

}  // namespace

std::string redactSecret(std::string_view line, std::string_view secret) {
  if (secret.size() < kMinRedactedLength) return std::string(line);
  std::string quoted = jsonQuote(secret);
  std::string_view escaped = std::string_view(quoted).substr(1, quoted.size() - 2);

  std::string out;
  out.reserve(line.size());
  bool inString = false;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    // The escaping of the secret holds no bare quote, so a match cannot leave the string.
    if (line.compare(i, escaped.size(), escaped) == 0) {
      out.append(kRedacted);
      i += escaped.size();
      continue;
    }
    size_t n = 1;
    if (c == '\\') {
      n = escapeLength(line, i);
    } else if (c == '"') {
      inString = false;
    }
    out.append(line.substr(i, n));
    i += n;
  }
  redactCutSecret(out, escaped);
  return out;
}

LogSink redactingSink(int fd, std::vector<std::string> secrets) {
  return [fd, secrets = std::move(secrets)](std::string_view line) {
    std::string out(line);
    for (const std::string& secret : secrets) out = redactSecret(out, secret);
    (void)writeAll(fd, out);
  };
}

std::vector<std::string> loggedSecrets(std::string_view token, std::string_view serverURL) {
  std::vector<std::string> secrets;
  if (!token.empty()) secrets.emplace_back(token);
  std::string shown = redactUrl(serverURL);
  if (shown != serverURL) {
    // redactUrl put kRedacted where the user information was: what it replaced is the secret.
    size_t at = shown.find(kRedacted);
    size_t len = serverURL.size() - (shown.size() - kRedacted.size());
    secrets.emplace_back(serverURL.substr(at, len));
  }
  return secrets;
}

}  // namespace movra::launcher
