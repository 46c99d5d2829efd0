#pragma once

namespace movra {

// Sets the C allocator up for a process that runs for months: large buffers (a reply read up
// to its cap) go back to the system when freed instead of raising the heap's high-water mark
// for good, and a burst of worker threads does not leave an arena of freed memory per thread.
// Call once, before any thread starts. A no-op where the allocator has no such settings.
void tuneAllocatorForLongRun();

// Hands memory that is free but still resident back to the system, for a caller that has just
// dropped a large working set and will not need it for a while. A no-op where unsupported.
void releaseFreeMemory();

}  // namespace movra
