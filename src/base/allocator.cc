#include "base/allocator.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace movra {

void tuneAllocatorForLongRun() {
#if defined(__GLIBC__)
  // A fixed threshold: glibc otherwise raises it to the size of the largest block freed, after
  // which such blocks come from the heap and stay resident after they are freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
  // The container pass runs up to a hundred-odd threads that mostly wait on the engine; two
  // arenas are plenty for them.
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace movra
