/*
 * Fills a buffer from getrandom(2), retrying calls interrupted by a signal and continuing after
 * short reads until no byte is missing.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "base/random_internal.h"

namespace movra::randominternal {

bool fillRandom(void* buf, size_t len) {
  auto* p = static_cast<uint8_t*>(buf);
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace movra::randominternal
