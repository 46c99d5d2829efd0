/*
 * Checks the credentials of a request: Authorized() takes the token out of each header present and
 * has TokensEqual() compare it with the expected one.
 */
#include "token.h"

#include <cstddef>

namespace movra::receiver {

bool TokensEqual(std::string_view expected, std::string_view given) {
  // This also keeps the modulo below from dividing by zero.
  if (expected.empty()) return false;
  // A length difference is recorded up front, since the index wraps: "abab" against "ab" matches
  // in every byte and fails only through this bit.
  unsigned diff = expected.size() == given.size() ? 0u : 1u;
  for (std::size_t i = 0; i < given.size(); ++i) {
    diff |= static_cast<unsigned char>(given[i]) ^
            static_cast<unsigned char>(expected[i % expected.size()]);
  }
  return diff == 0;
}

namespace {

// "Bearer <token>": the scheme is case-insensitive, one or more spaces follow it.
std::optional<std::string_view> bearerToken(std::string_view value) {
  constexpr std::string_view kScheme = "bearer";
  if (value.size() <= kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = value.substr(kScheme.size());
  // Refuses "Bearertok". The length check above guarantees a character here.
  if (rest.front() != ' ') return std::nullopt;
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest;
}

}  // namespace

bool Authorized(std::string_view expected, const std::optional<std::string>& apiTokenHeader,
                const std::optional<std::string>& authorizationHeader) {
  if (!apiTokenHeader && !authorizationHeader) return false;
  // One wrong header spoils the result, even when the other is right.
  bool ok = true;
  if (apiTokenHeader) ok = TokensEqual(expected, *apiTokenHeader) && ok;
  if (authorizationHeader) {
    auto token = bearerToken(*authorizationHeader);
    ok = token && TokensEqual(expected, *token) && ok;
  }
  return ok;
}

}  // namespace movra::receiver
