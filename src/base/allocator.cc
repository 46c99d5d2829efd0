#include "base/allocator.h"

#include <cstdlib>  // any C library header says whether this is glibc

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
  // The container pass runs up to a hundred-odd threads that mostly wait on the engine. By
  // default each gets an arena of its own, and 100 arenas keep about 5 MiB resident between
  // passes. Eight cost the pass about as much CPU as 100 (four: a third more, in lock waits).
  mallopt(M_ARENA_MAX, 8);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace movra
