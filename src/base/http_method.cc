/*
 * Builds the words that open an exchange's error text; lower-casing comes before the first
 * capital, so "POST" and "post" both give "Post".
 */
#include "base/http_method.h"

#include <fmt/format.h>

#include <cctype>

#include "base/strings.h"

namespace movra {

std::string httpOpWord(std::string_view method) {
  if (method.empty()) return "Get";
  std::string s = toLower(method);
  s[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
  return s;
}

std::string httpErrorPrefix(std::string_view method, std::string_view url) {
  return fmt::format("{} \"{}\": ", httpOpWord(method), url);
}

}  // namespace movra
