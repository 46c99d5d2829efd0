#include "base/json_reader.h"

#include <fmt/format.h>

#include <exception>

#include "base/strings.h"

namespace movra {
namespace {

// Deepest bracket nesting outside strings, stopping as soon as it passes limit. Malformed text
// is left to the parser, which explains it better.
bool nestsDeeperThan(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > limit) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> parseJson(std::string_view text, size_t maxDepth) {
  if (nestsDeeperThan(text, maxDepth)) {
    return Error::New(fmt::format("nesting deeper than {} levels", maxDepth));
  }
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error::New(clipText(e.what()));
  }
}

}  // namespace movra
