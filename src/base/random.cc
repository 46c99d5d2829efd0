#include "base/random.h"

#include "base/random_internal.h"

namespace movra {

std::optional<uint64_t> secureRandomBelow(uint64_t bound) {
  if (bound == 0) return std::nullopt;
  // Values at or above the largest multiple of bound would favour small results: draw again.
  const uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
  while (true) {
    uint64_t v = 0;
    if (!randominternal::fillRandom(&v, sizeof v)) return std::nullopt;
    if (v <= limit) return v % bound;
  }
}

}  // namespace movra
