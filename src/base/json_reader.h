// Reading JSON from outside (server replies, engine documents) into nlohmann values.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace movra {

// Deeper than any document the agent reads by far; a reply nested beyond it is refused before
// a tree is built (a megabyte of "[" would otherwise cost tens of megabytes of nodes).
inline constexpr size_t kMaxJsonDepth = 256;

// Parses text as one JSON value. The error text is the parser's explanation, or "nesting
// deeper than 256 levels".
Result<nlohmann::json> parseJson(std::string_view text, size_t maxDepth = kMaxJsonDepth);

}  // namespace movra
