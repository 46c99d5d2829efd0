// Small text helpers shared by every module.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace movra {

// Removes leading and trailing Unicode white space (UTF-8): tab, line feed, vertical tab, form
// feed, carriage return, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000. Bytes that are not valid UTF-8 are never removed.
std::string_view trimSpaceView(std::string_view s);
std::string trimSpace(std::string_view s);

// ASCII lower-casing (engine, server and configuration words are ASCII).
std::string toLower(std::string_view s);
bool equalFold(std::string_view a, std::string_view b);  // ASCII case-insensitive equality
bool containsFold(std::string_view haystack, std::string_view needle);

// Splits on every occurrence of sep (an empty input gives one empty piece).
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// Removes every trailing occurrence of c.
std::string_view trimRight(std::string_view s, char c);

// A text quoted for a message: double quotes, with backslash escapes for quotes, backslashes
// and control characters (\a \b \f \n \r \t \v, else \xNN; invalid UTF-8 bytes as \xNN; DEL as
// \x7f).
std::string quote(std::string_view s);

// Texts quoted from a peer into an error or log line (a server's error reply, an engine's
// message) are kept to this many bytes: a log line stays one readable journal entry.
inline constexpr size_t kMaxQuotedBytes = 2048;
inline constexpr std::string_view kClipMarker = "... [";

// s when it has at most max bytes; else its first max bytes (cut back to a whole UTF-8
// character) followed by "... [N more bytes]".
std::string clipText(std::string_view s, size_t max = kMaxQuotedBytes);

}  // namespace movra
