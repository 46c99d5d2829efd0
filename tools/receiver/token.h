// The receiver's check of a request's API token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movra::receiver {

// Compares in time that depends only on the lengths, not on where the texts differ.
// An empty expected token matches nothing.
bool TokensEqual(std::string_view expected, std::string_view given);

// A request is authorised when it presents the token in at least one of `X-API-Token` and
// `Authorization: Bearer <token>`, and every one of the two it presents is correct.
bool Authorized(std::string_view expected, const std::optional<std::string>& apiTokenHeader,
                const std::optional<std::string>& authorizationHeader);

}  // namespace movra::receiver
