// Random damage to a text for tests that compare two readers on what they accept.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace movra::testing {

// text with one to three bytes replaced, inserted or removed; the bytes put in are drawn from
// bytes.
std::string damaged(std::string_view text, std::string_view bytes, std::mt19937& rng);

}  // namespace movra::testing
