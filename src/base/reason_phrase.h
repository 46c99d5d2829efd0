// The standard reason phrases of HTTP status codes, for a status line that carries none.
#pragma once

#include <string_view>

namespace movra {

// The standard reason phrase of a status code ("" when unknown).
std::string_view httpReasonPhrase(int code);

}  // namespace movra
