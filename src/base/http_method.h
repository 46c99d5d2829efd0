// How the HTTP layer names a request in its error texts: `Get "<url>": <reason>`.
//
// Shared so that a caller that reports an exchange's failure in its own words (the engine
// client) takes the layer's prefix off instead of spelling it again.
#pragma once

#include <string>
#include <string_view>

namespace movra {

// "Get", "Post": the method with only its first letter in capitals ("Get" for an empty one).
std::string httpOpWord(std::string_view method);

// `Get "<url>": `, the beginning of every exchange error text of a request.
std::string httpErrorPrefix(std::string_view method, std::string_view url);

}  // namespace movra
