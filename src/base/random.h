// The system's cryptographic random source.
#pragma once

#include <cstdint>
#include <optional>

namespace movra {

// A uniformly distributed value in [0, bound) for bound > 0 (rejection sampling over
// getrandom(2)); nullopt when the source fails or bound is 0.
std::optional<uint64_t> secureRandomBelow(uint64_t bound);

}  // namespace movra
