// The byte source behind secureRandomBelow.
#pragma once

#include <cstddef>

namespace movra::randominternal {

// Fills buf completely from the kernel's random source; false on failure.
bool fillRandom(void* buf, size_t len);

}  // namespace movra::randominternal
