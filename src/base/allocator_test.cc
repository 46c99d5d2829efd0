#include "base/allocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MOVRA_OWN_MALLOC 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MOVRA_OWN_MALLOC 1
#endif

namespace movra {
namespace {

// Left to itself glibc serves a large block from the heap once a block of that size has been
// freed, and the heap keeps it resident; after the tuning such a block is mapped on its own each
// time, so freeing it hands it back.
TEST(Allocator, LargeBlocksStayMappedAfterOneWasFreed) {
#if !defined(__GLIBC__) || defined(MOVRA_OWN_MALLOC)
  GTEST_SKIP() << "not glibc's allocator";
#else
  tuneAllocatorForLongRun();
  const size_t size = 1 << 20;
  void* first = std::malloc(size);
  ASSERT_NE(first, nullptr);
  std::memset(first, 1, size);
  std::free(first);
  void* second = std::malloc(size);
  ASSERT_NE(second, nullptr);
  EXPECT_GE(mallinfo2().hblkhd, size);  // bytes in blocks mapped on their own
  std::free(second);
  releaseFreeMemory();
#endif
}

}  // namespace
}  // namespace movra
