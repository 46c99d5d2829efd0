// The property "only JSON text may decode", for the decoder targets.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace movra::fuzz {

// The parser takes a NUL byte for the end of its input and accepts what comes before it, so
// accept() alone would pass "null\0garbage".
inline bool isJsonText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
}

}  // namespace movra::fuzz
