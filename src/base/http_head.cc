/*
 * Classifies response head lines one at a time and turns status codes and Content-Length values
 * into text and numbers. The parser keeps no state between lines, so its caller has to track which
 * response a field belongs to.
 */
#include "base/http_head.h"

#include <algorithm>
#include <charconv>

#include "base/reason_phrase.h"
#include "base/strings.h"

namespace movra {

HeadLine parseHeadLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  HeadLine out;
  if (line.empty()) {
    out.kind = HeadLine::Kind::kEnd;
    return out;
  }
  // Tested before the colon search, since a reason may hold a colon: "HTTP/1.1 500 a: b" is a
  // status line, not a field.
  if (line.rfind("HTTP/", 0) == 0) {
    out.kind = HeadLine::Kind::kStatus;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      // The second space ends the code, so "HTTP/1.1 500" leaves the reason empty.
      size_t sp2 = rest.find(' ');
      if (sp2 != std::string_view::npos) out.reason = trimSpaceView(rest.substr(sp2 + 1));
    }
    return out;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    out.kind = HeadLine::Kind::kField;
    out.field = {trimSpaceView(line.substr(0, colon)), trimSpaceView(line.substr(colon + 1))};
  }
  return out;
}

std::string statusText(int code, std::string_view reason) {
  // Owns the shortened text that phrase views, so it must live until the append below.
  std::string clipped;
  std::string_view phrase = reason;
  if (reason.empty()) {
    phrase = httpReasonPhrase(code);
  } else if (reason.size() > kMaxQuotedBytes) {
    clipped = clipText(reason);
    phrase = clipped;
  }
  std::string out = std::to_string(code);
  if (!phrase.empty()) {
    out += ' ';
    out += phrase;
  }
  return out;
}

std::optional<size_t> parseContentLength(std::string_view value) {
  std::string_view v = trimSpaceView(value);
  size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first non-digit, so "12x" fails the end check; overflow shows in ec.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return "";
}

bool HttpResponse::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return equalFold(h.name, name); });
}

}  // namespace movra
