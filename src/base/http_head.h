// Reading a response's head (status line, header fields, Content-Length) as the HTTP layer
// receives it, one line at a time. Pure: strings in, values out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"

namespace movra {

// One line of a response head, its line end included or not. The views point into the line.
struct HeadLine {
  enum class Kind {
    kEnd,      // the empty line that ends the head
    kStatus,   // "HTTP/1.1 200 OK": a response starts (after an interim one, a new one)
    kField,    // "Name: value"
    kIgnored,  // anything else (no colon, or an empty name)
  };
  Kind kind = Kind::kIgnored;
  std::string_view reason;  // kStatus: the reason phrase, trimmed ("" when none)
  struct {
    std::string_view name, value;
  } field;  // kField: name and value, trimmed
};

HeadLine parseHeadLine(std::string_view line);

// The status text "CODE Reason": the reason as the peer sent it (clipped, since it ends up in
// error texts), else the standard phrase, else the code alone.
std::string statusText(int code, std::string_view reason);

// A Content-Length value as a byte count; nullopt unless it is a plain decimal number (space
// around it allowed).
std::optional<size_t> parseContentLength(std::string_view value);

}  // namespace movra
