// UTF-8 decoding shared by the string helpers and the JSON writer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace movra::utf8 {

// One decoded code point: code is -1 for an invalid byte (size 1); size 0 only for empty input.
struct Rune {
  int32_t code;
  int size;
};

// Decodes the first code point of s, rejecting overlong forms, surrogates and values past
// U+10FFFF.
Rune decode(std::string_view s);
// Decodes the last code point of s under the same rules.
Rune decodeLast(std::string_view s);
// Appends the UTF-8 form of a valid code point.
void append(std::string& out, int32_t code);

}  // namespace movra::utf8
